/*
 * Spells out the debug commands once, as lists that apply one of four caller-supplied macros to
 * each row. DBG_ROWS joins the eight family lists, and whoever expands it decides what a row
 * becomes: here an S row becomes a handler declaration and the other kinds become nothing.
 * Handlers share one signature, the request id and the request text, which is what lets several
 * rows point at the same function. dbg_find_command walks the table from the top and stops at the
 * first matching name, so when a name is listed twice the later row is not reached.
 */
#pragma once
// Every row of the debug command table, in table order, by family:
//   S(name)        its own handler, dbg_cmd_<name>
//   A(name, other) shares the handler of another row, or of a family (dbg_cmd_<other>)
//   F(name)        a row of the fixed-reply family (diag/dbg_cmd_fixed.cpp)
//   U(name)        a row this build does not serve yet: it answers so
// The X-macro keeps the names, the handler declarations and the table in one
// place, so a row cannot be declared and forgotten.

#define DBG_ROWS_SERVER(S, A, F, U)                                                                              \
  S(ping) S(xlate) S(game_options) S(frame) S(get_registers) S(read_ram) A(dump_ram, read_ram) S(write_ram)        \
  S(resident_status) S(netplay_status) S(resident_events) S(capture_mark) S(kernel_bless) S(mem_words) S(watch)    \
  S(unwatch) S(capture_freeze) S(quit)

// Keep // comments out of these lists: the backslash joins the lines before comments are stripped,
// so one would swallow the rows after it. A(fn_exit_dump, fn_entry_dump) leans on the
// S(fn_entry_dump) row for its declaration, so renaming that row means changing both.
#define DBG_ROWS_ENGINE(S, A, F, U)                                                                              \
  S(data_shards) S(vsync_query_hle) S(idle_skip) S(lockstep) S(lockstep_func) S(xprobe) S(xprobe_arm)              \
  S(xprobe_watch) S(qorv_freshfix) S(synth_recurse) S(dirty_ram_stats) S(dirty_ram_unsupported)                    \
  S(dirty_block_log) S(dirty_flow_log) S(dirty_insn_log) S(dirty_insn_dump_file) S(dirty_block_dump_file)          \
  S(fntrace_arm) S(fntrace_arm_clear) S(fntrace_armed) S(fntrace_clear) S(fntrace_dump) S(unknown_dispatch_log)    \
  S(snapshot_status) S(dirty_break_range) S(dirty_break_clear) S(dirty_break_state) S(dispatch_stats)              \
  S(segment_misses) S(dispatch_check) F(dispatch_tail) S(fn_filter) S(fn_disable) S(fn_clear) S(fn_stats)          \
  S(fn_entry_dump) F(fn_entry_tail) A(fn_exit_dump, fn_entry_dump) S(dirty_insn_gate) S(insn_freeze)              \
  S(insn_freeze_status) S(insn_freeze_target) S(s3_smear_watch) S(callret_watch) S(insn_freeze_snapshot)           \
  S(ra_load_watch)

// wtrace_add and wtrace_del are second names for wtrace_arm and wtrace_disarm: the first argument
// is what a client sends, the second the ending of the handler's name. The letter is chosen row by
// row, not by prefix: wtrace_stats has its own handler while wtrace_dump goes to dbg_cmd_fixed.
#define DBG_ROWS_TRACES(S, A, F, U)                                                                              \
  S(phase_profile) F(starv_ring) S(phase_hot) S(gcp_ring) S(devtrace_dump) S(devtrace_ctl) S(latency) F(vk_perf)   \
  S(stack_profile) F(ce_profile) S(frame_fingerprint) S(record_frame) S(record_frame_dump) S(record_reads_dump)    \
  F(host_profile) S(mod_counters) S(host_launch_timings) S(gl_coh_ring) S(gl_present_ring) S(present_ring)         \
  S(gpu_timeline) F(frame_perf) S(batch_sites) S(wtrace_arm) S(wtrace_disarm) S(wtrace_disarm_all)                 \
  F(wtrace_reset) S(wtrace_ranges) F(wtrace_dump) S(wtrace_stats) F(wtrace_boot_dump) F(wtrace_boot_summary)      \
  S(wtrace_boot_stats) F(wtrace_boot_reset) F(wtrace_all_dump) F(wtrace_all_stats) F(wtrace_all_reset)            \
  F(wtrace_trans_dump) S(wtrace_trans_stats) F(wtrace_trans_reset) F(call_focus_dump) F(call_focus_stats)         \
  F(call_focus_reset) S(wtrace_range) A(wtrace_add, wtrace_arm) A(wtrace_del, wtrace_disarm)                       \
  F(wtrace_clear) S(freeze_check) S(cyc_watch) S(cyc_watch_dump) S(cyc_watch_clear) S(pc_probe_arm) \
  S(pc_probe_dump) S(pc_probe_clear) F(mmio_dump) F(mmio_clear) F(rtrace_dump) F(rtrace_clear) S(rtrace_arm)       \
  S(rtrace_ranges) S(rtrace_stats) S(history) S(get_frame) S(frame_range) S(frame_timeseries) S(first_failure)    \
  S(read_frame_ram) S(set_snapshot) S(get_snapshots)

// This family has only S and F rows, yet takes all four macros, because DBG_ROWS hands the same
// four to each list.
#define DBG_ROWS_GEOMETRY(S, A, F, U)                                                                            \
  S(geom_correction) S(pgxp) S(pgxp_tri_ring) S(pgxp_store_ring) S(pgxp_shadow) S(pgxp_miss_ring)                  \
  S(ws_aspect_cone_site) S(ws_margin) S(ws_hud_mode) S(ws_tag_stats) S(ws_aspect) S(display_aspect)               \
  S(window_size) S(ws_nw) S(ws_backdrop_ring) S(ws_ui_groups) S(ws_backdrop_margin) S(ws_backdrop_stretch)         \
  S(ws_dbg_stretch) S(ws_far_threshold) S(ws_dome) S(ws_dome_probe) S(ws_census) S(render_pass_stats)             \
  S(openxr_stats) S(openxr_views) S(openxr_control) S(openxr_input) S(openxr_hands) S(stereo_stats)               \
  S(stereo_dump) S(render_pass_dump) S(render_pass_refuse) S(gte_state) F(gte_ring_dump) F(gte_intpl_dump)         \
  F(gte_frame_stats) F(gte_latch_dump)

// Eight rows here share dbg_cmd_gl_switch, post_aa and dithering among them. gl_switch is only a
// handler ending and not a row, so a client cannot ask for it by that name.
#define DBG_ROWS_GPU(S, A, F, U)                                                                                 \
  S(gpu_state) S(present_image_ring_stats) S(render_thread) S(frame_gen) S(present_image_ring_get) S(debug_key)    \
  S(scanline) S(vram_peek) S(nclip_stats) A(post_aa, gl_switch) A(fmv_chroma, gl_switch) S(texture_lod) A(accurate_blending, gl_switch)             \
  A(texture_filter, gl_switch) S(bloom) A(dithering, gl_switch) A(gl_ws_ablate, gl_switch) S(gl_interp) A(gl_wide_fast, gl_switch) A(gl_texwin_batch, gl_switch)          \
  S(gl_fbo_peek) S(gl_vram_diff) F(gp1_dump) S(screenshot) S(screenshot_file) S(screenshot_hires) S(present_shot) \
  S(present_shot_seq) S(host_osd_shot) S(display_ring_get) S(display_ring_aux) S(display_ring_stats)               \
  S(dump_buffer) S(wide_full) S(video_info) S(hd_textures) S(dynres) S(dynres_force) S(dynres_check)                \
  S(screenshot_wide_hires) S(wide_shot) S(gpu_opcodes) S(gpu_ring_stats) S(gpu_frame_dump) S(capture_quads)        \
  S(get_quads)

// Turning an F row such as mdec_trace_clear into S makes this header declare a dbg_cmd_ function
// for it, which then needs a definition of its own.
#define DBG_ROWS_BIOS(S, A, F, U)                                                                                \
  S(parity_dump) S(parity_ctl) S(irq_state) S(vblank_rate) S(cycles_to_next_event) S(timers_state) S(dma_state)    \
  S(dma_trace_dump) S(dma_trace_clear) F(restore_trace) F(restore_trace_window) F(restore_trace_clear)             \
  F(thread_trace) F(thread_trace_clear) S(thread_ctx_ring) F(sreg_trace_dump) F(sreg_trace_find)                   \
  F(sreg_trace_stats) F(sreg_trace_clear) F(probe_trace) F(probe_clear) S(bioscall_dump) S(guest_tty_dump)         \
  S(bios_info) S(hle_dump) S(evcb_snapshot) F(evcb_walk_dump) F(evcb_walk_stats) S(imask_trace) S(d44_ring)         \
  S(irqctx_ring) S(irq_exc_stats) S(dma_hold_stats) S(dma_hold_ring) S(sp_ring) S(disp_ring) S(mdec_state)         \
  S(mdec_trace) S(fmv_state) F(mdec_trace_clear) S(a0_history) S(c0_history)

// The row named continue works although that is a C++ keyword: to the preprocessor it is a plain
// identifier, and here the F macro drops it. A macro passed in for F must paste it or turn it into
// text, not emit it bare. Names keep to lower case, digits and underscores, at most 63 characters,
// because bare_name accepts no other bare command line.
#define DBG_ROWS_INPUT(S, A, F, U)                                                                               \
  S(sio_state) S(mc_status) S(spu_status) S(spu_voices) S(spu_ram) S(spu_events) S(spu_events_reset)               \
  S(audio_stats) S(audio_wav) S(audio_events) S(card_buffer_dump) S(sio_arm_audit) F(sio_burst_stats)              \
  S(pace_state) F(chain_trace) S(sio_trace) S(sio_trace_window) F(sio_pc_trace) F(sio_pc_window)                   \
  F(sio_ctrl_reg_trace) F(sio_ctrl_reg_window) F(sio_ctrl_reg_clear) S(card_trace_dump) S(card_txn_dump)           \
  S(card_read_summary) S(card_read_summary_reset) S(card_data_writes) S(card_data_writes_reset) S(sio_irq_dump)     \
  S(sio_irq_window) S(card_handoff) S(set_input) S(press) S(pad_status) S(rewind_status) S(clear_input)            \
  S(input_route_clear) S(input_route_append) S(input_route_start) S(input_route_stop) S(input_route_status)         \
  S(savestate) S(savestate_status) S(turbo) S(turbo_state) F(pause) F(continue) F(step) F(run_to_frame)            \
  F(card_mgr_trace) F(card_mgr_clear)

// overlay_diff_on, overlay_diff_off, overlay_native_on and overlay_native_off all land in
// dbg_cmd_overlay_switch, and the row's name is what tells them apart; dbg_current_command returns
// it while the handler runs.
#define DBG_ROWS_DISC(S, A, F, U)                                                                                \
  S(warm_cd_route) S(cdrom_state) S(cdrom_sector_dump) S(cdrom_sector_history) S(cdrom_sector_history_clear)       \
  S(cdrom_command_history) S(cdrom_command_history_clear) S(cdrom_trace_dump) S(cdrom_trace_clear)                 \
  S(dma_cdrom_history) S(cdrom_timing_dump) S(overlay_dump) S(cd_read_log) S(disc_select) S(cd_reinsert)           \
  S(overlay_loader_status) S(overlay_candidates) F(overlay_static_entries) S(overlay_native_ring)                  \
  S(overlay_irq_suppress_on) S(overlay_irq_suppress_off) S(overlay_irq_ratelimit)                                  \
  S(overlay_native_event_granularity) S(event_ring_dump) S(event_ring_tail) S(event_ring_clear) A(overlay_diff_on, overlay_switch) \
  A(overlay_diff_off, overlay_switch) S(overlay_shadow_dump) S(overlay_shadow_detail) S(overlay_fp_dump) A(overlay_native_on, overlay_switch)      \
  A(overlay_native_off, overlay_switch) S(overlay_native_block) S(overlay_cps_probe) S(overlay_capture_dump)                       \
  S(cdrom_instant_rate) F(cd_overwrite) S(cdrom_bursts) S(cdrom_timing) S(turbo_loads) S(turbo_audio_sink)         \
  S(load_transitions) S(autocompile_status) S(autocompile_run) S(overlay_rescan)

// A new family list has to be added here as well, or its rows are not declared below. The order of
// the lists is the order of the rows, so a name that appears in two families belongs to the
// earlier one.
#define DBG_ROWS(S, A, F, U)                                                                                     \
  DBG_ROWS_SERVER(S, A, F, U)                                                                                    \
  DBG_ROWS_ENGINE(S, A, F, U)                                                                                    \
  DBG_ROWS_TRACES(S, A, F, U)                                                                                    \
  DBG_ROWS_GEOMETRY(S, A, F, U)                                                                                  \
  DBG_ROWS_GPU(S, A, F, U)                                                                                       \
  DBG_ROWS_BIOS(S, A, F, U)                                                                                      \
  DBG_ROWS_INPUT(S, A, F, U)                                                                                     \
  DBG_ROWS_DISC(S, A, F, U)

// Handlers of the rows that have their own, and of the two families.
#define DBG_DECLARE_S(n) void dbg_cmd_##n(int id, const char* request);
// Variadic because it stands in for rows of two shapes: A passes two arguments, F and U pass one.
#define DBG_DECLARE_NONE(...)
// S(ping) turns into void dbg_cmd_ping(int id, const char* request); with the semicolon coming
// from the macro, so none is written here. A(dump_ram, read_ram) adds nothing, since S(read_ram)
// already declares its target. A name repeated as S just repeats the declaration, which C++
// accepts, so the compiler does not point out the duplicate here.
DBG_ROWS(DBG_DECLARE_S, DBG_DECLARE_NONE, DBG_DECLARE_NONE, DBG_DECLARE_NONE)
#undef DBG_DECLARE_S
#undef DBG_DECLARE_NONE
void dbg_cmd_fixed(int id, const char* request);
// Declared by hand because no S row is called gl_switch; without this line the A rows that name it
// would refer to an undeclared function.
void dbg_cmd_gl_switch(int id, const char* request);
// Declared by hand for the same reason, for the four overlay rows that name it.
void dbg_cmd_overlay_switch(int id, const char* request);
// The handler for U rows. Changing a row's letter from U to S gives it a declaration of its own
// instead.
void dbg_cmd_unbuilt(int id, const char* request);
