// The start-up sequence: information options, port settings, log lines,
// command line, game configuration, user settings, disc, BIOS, power-on,
// guest entry and shutdown, in that fixed order.
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "app/entry_env.h"
#include "app/exit_trace.h"
#include "app/frame_hook.h"
#include "app/host_access.h"
#include "app/host_keymap.h"
#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/host_video.h"
#include "app/host_window.h"
#include "app/machine_units.h"
#include "app/netplay_admission.h"
#include "app/port_settings.h"
#include "app/power_on.h"
#include "app/runtime_shutdown.h"
#include "app/startup_settings.h"
#include "app/version.h"
#include "bios/bios_layout.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "core/bios_hle_tiers.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/exec_links.h"
#include "core/precise_slice.h"
#include "core/sched.h"
#include "devices/cdrom.h"
#include "devices/irq.h"
#include "diag/dbg_paths.h"
#include "diag/dbg_server.h"
#include "core/hooks/diagnostics.h"
#include "diag/freeze.h"
#include "gl/gl_renderer.h"
#include "gl/pass.h"
#include "gpu/gpu.h"
#include "mods/mod_audit.h"
#include "overlay/biosmod.h"
#include "overlay/overlay.h"
#include "overlay/setup.h"
#include "mods/hooks/launch_spans.h"
#include "platform/fiber.h"
#include "platform/host_paths.h"
#include "platform/sdl_layer.h"
#include "platform/user_file.h"
#include "psx_runtime.h"
#include "state/host_ui.h"
#include "state/netplay.h"
#include "core/hooks/safepoint_services.h"
#include "state/savestate.h"
#include "platform/thread_start.h"

#ifndef QR_BUILD_DIGEST
#define QR_BUILD_DIGEST "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef QR_BUILD_IDENTITY
#define QR_BUILD_IDENTITY "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace fs = std::filesystem;

std::string g_game_display_name = "Quillrune";
const char* g_game_config_path = nullptr;
const char* const g_default_bios_path = "bios/openbios.bin";

const char* runtime_build_digest() {
  return QR_BUILD_DIGEST;
}
const char* runtime_build_identity() {
  return QR_BUILD_IDENTITY;
}

namespace {

StartupFrameProbe g_frame_probe = nullptr;
char g_stdout_buffer[512];
char g_stderr_buffer[512];

bool has_arg(int argc, char** argv, const char* word) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], word) == 0) return true;
  return false;
}

// On when set, not empty and not starting with '0'.
bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' && v[0] != '0';
}

int audit_mod_plugins(int argc, char** argv) {
  int k = 1;
  while (k < argc && std::strcmp(argv[k], "--audit-mod-plugins") != 0) ++k;
  std::vector<std::string> folders;
  for (int i = k + 1; i < argc && std::strncmp(argv[i], "--", 2) != 0; ++i) folders.emplace_back(argv[i]);
  // A folder that is not there is an error of its own, whatever the mod
  // subsystem makes of it: an audit of nothing must not pass.
  size_t bad_folders = 0;
  std::vector<std::string> walked;  // each bad folder is reported once, here
  for (const std::string& f : folders) {
    std::error_code ec;
    const fs::file_status st = fs::status(f, ec);
    if (fs::is_directory(st)) {
      walked.push_back(f);
      continue;
    }
    std::printf("  folder error: %s: %s\n", f.c_str(), fs::exists(st) ? "not a folder" : "no such folder");
    ++bad_folders;
  }
  const ModAuditResult result = mod_audit_plugins(walked);
  const std::vector<std::string> registered = mod_plugin_registered_ids();
  std::printf("mod plugin audit: %zu manifest(s), %zu declared id(s), %zu registered id(s)\n", result.manifests,
              result.declared_ids.size(), registered.size());
  for (const std::string& e : result.errors) std::printf("  manifest error: %s\n", e.c_str());
  size_t undeclared = 0;
  for (const std::string& id : registered) {
    bool declared = false;
    for (const std::string& d : result.declared_ids) declared = declared || d == id;
    if (!declared) {
      std::printf("  UNDECLARED (can never run): %s\n", id.c_str());
      ++undeclared;
    }
  }
  const bool pass = !folders.empty() && bad_folders == 0 && result.errors.empty() && undeclared == 0;
  std::printf("mod plugin audit: %s\n", pass ? "PASS" : "FAIL");
  std::fflush(stdout);
  return pass ? 0 : 1;
}

// The stock BIOS records how far its boot got; a boot that found nothing to
// start is told at once (the window shows the BIOS's no-disc screen), not
// only in the closing lines of the run.
bool g_boot_outcome_known = false;
bool g_boot_reached_game = false;

void report_failed_boot() {
  if (g_boot_reached_game || !g_active_bios_image.bundled) return;
  uint32_t stage = 0;
  std::memcpy(&stage, bus_ram_base() + BIOS_BOOT_STAGE, sizeof stage);
  if (stage == BIOS_STAGE_GAME_ENTRY) g_boot_outcome_known = g_boot_reached_game = true;
  // The no-disc screen counts frames and polls the drive, nothing else: no
  // freeze. Once the game runs, that word of RAM is no longer the BIOS's.
  freeze_guest_waiting(!g_boot_reached_game && stage == BIOS_STAGE_NO_DISC ? 1 : 0);
  if (g_boot_outcome_known || stage != BIOS_STAGE_NO_DISC) return;
  g_boot_outcome_known = true;
  std::printf("quillrune: the disc did not boot: the BIOS shows its no-disc screen until the run is stopped\n");
  std::fflush(stdout);
}

// The host's frame, with the test probe (when one is set) after it.
void startup_frame_hook() {
  report_failed_boot();
  host_frame_hook();
  // Saved game options go in once the game's own code runs: earlier, its
  // start-up would overwrite them with its defaults.
  if (g_game_entry_pc == 0 || game_entry_reached()) game_options_apply_loaded();
  if (g_frame_probe && g_frame_probe()) sched_request_stop();
}

// config.ini beside the executable, else in the working folder, else none.
std::string keymap_path(const StartupRun& run) {
  std::error_code ec;
  const fs::path beside = run.exe_dir / "config.ini";
  if (fs::exists(beside, ec)) return beside.string();
  if (fs::exists("config.ini", ec)) return "config.ini";
  return {};
}

// The first run leaves the hotkeys it used beside the program, so the player
// finds them to edit; a folder that cannot be written keeps the defaults
// unwritten, as a missing file always has.
void keymap_write_defaults(const StartupRun& run) {
  const fs::path beside = run.exe_dir / "config.ini";
  const std::string text = host_keymap_file_text();
  if (!user_file_publish(beside, beside.string() + ".tmp", text.data(), text.size()))
    std::printf("quillrune: wrote the default hotkeys to %s\n", beside.string().c_str());
}

// Builds the one context of the run as the guest sees it at reset.
void build_context(CpuContext& ctx) {
  std::memset(&ctx, 0, sizeof ctx);
  ctx.pending_load_reg = CPU_NO_REG;
  icache_reset();
  ctx.read32 = bus_read32;
  ctx.write32 = bus_write32;
  ctx.read16 = bus_read16;
  ctx.write16 = bus_write16;
  ctx.read8 = bus_read8;
  ctx.write8 = bus_write8;
}

FnTraceEntry read_fntrace(uint64_t seq) {
  const FnTraceRecord r = fntrace_entry(seq);
  return {r.frame, r.target, r.ra, r.sp, r.a0, r.a1};
}

// The identity word of the first BIOS backend built from a console image; 0
// when the run has none.
uint32_t module_bios_identity() {
  for (int i = 0; i < biosmod_backend_count(); ++i) {
    const BiosModule* m = biosmod_backend_at(i);
    const BiosImageDescriptor* b = m ? m->descriptor : nullptr;
    if (b && !b->bundled) return b->crc32;
  }
  return 0;
}

}  // namespace

int startup_enter_guest(const StartupRun& run) {
  g_boot_outcome_known = false;
  set_frame_callback(startup_frame_hook);
  NetplayConfig net = run.net;
  if (netplay_admission(run, &net) != 0) return 1;
  CpuContext ctx;
  build_context(ctx);
  BiosHleRequest request{};
  request.hle_requested = run.bios_hle;
  request.keep_intro = run.keep_intro;
  if (const char* v = std::getenv("PSX_BIOS_HLE")) request.hle_requested = v[0] != '\0' && v[0] != '0';
  if (const char* v = std::getenv("PSX_BIOS_HLE_KEEP_INTRO")) request.keep_intro = v[0] != '\0' && v[0] != '0';
  request.skip_requested = run.fast_boot;
  request.has_deliver_event_anchor = g_active_bios_image.deliver_event_ret != 0;
  request.has_shell_entry_anchor = g_active_bios_image.shell_entry_phys != 0;
  request.game_entry_known = run.entry_pc != 0;
  BiosHleTiers tiers{};
  bios_hle_tiers_from_config(&tiers, &request);
  bios_hle_tiers_apply(tiers, g_active_bios_image.image_id, stdout);
  ctx.pc = 0xbfc00000u;
  ctx.cop0[COP0_SR] = 0x00400000u;
  const std::string keymap = keymap_path(run);
  host_keymap_load(keymap.empty() ? nullptr : keymap.c_str());
  if (keymap.empty()) keymap_write_defaults(run);
  const uint32_t checksum = bus_bios_checksum();
  if (run.entry_pc != 0) {
    savestate_set_disc_token(run.discs.size() >= 2 ? run.disc_number : 0);
    savestate_isolate_legacy(run.memcard_dir.string().c_str(), checksum, run.entry_pc,
                             g_active_bios_image.bundled ? "openbios" : "scph1001", module_bios_identity());
    rewind_set_enabled(g_rewind_enabled);
    rewind_set_depth(g_rewind_depth);
    rewind_set_interval(g_rewind_interval);
    rewind_set_title(checksum, run.entry_pc);
    startup_stage_load_slot();
  }
  netplay_pre_boot();
  cpu_status_pointer_set(&ctx.cop0[COP0_SR]);
  irq_set_cause_ptr(&ctx.cop0[COP0_CAUSE]);
  dbg_set_cpu_context(&ctx);
  // Only the command line starts the server: a game file cannot open a port.
  if (run.debug_port > 0) {
    dbg_debug_folder_set(run.memcard_dir.string().c_str());
    dbg_server_init(run.debug_port);
  }
  netplay_rollback_configure(&ctx);
  selfcheck_configure(&ctx, checksum, run.entry_pc);
  std::printf("quillrune runtime: executing from PC=0x%08X\n", ctx.pc);
  std::printf("quillrune: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
              sched_hle_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
  std::fflush(stdout);
  startup_arm_traces();
  if (netplay_active() && netplay_lockstep_wait()) return 0;
  fiber_convert_thread();
  sched_run(&ctx);
  dbg_retire_cpu_context();
  exit_trace_write("psx_cps_exit_trace.json", ctx, g_fntrace_seq, read_fntrace);
  if (env_on("PSX_EXIT_HALT"))
    crash_fatal("top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)");
  std::printf("quillrune runtime: execution completed, PC=0x%08X\n", ctx.pc);
  if (startup_boot_pack_held()) {
    std::printf("quillrune: resident boot files served %llu sector reads\n",
                static_cast<unsigned long long>(cdrom_resident_served()));
  }
  const SliceDiagCounters d = slice_diag_counters();
  std::printf(
      "quillrune runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu exit_pc=0x%08X "
      "reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
      static_cast<unsigned long long>(d.slice_fired), static_cast<unsigned long long>(d.slice_irq_taken),
      static_cast<unsigned long long>(d.dirty_insns), d.exit_pc, d.reason, d.iter, d.dispatchable, d.dirty, d.in_text,
      d.want);
  const int status = startup_report_guest_end(run, run.entry_pc == 0 || game_entry_reached() != 0);
  std::fflush(stdout);
  runtime_shutdown();
  if (g_gl_ready) gl_shutdown();
  host_window_destroy_all();
  sdl::Quit();
  set_frame_callback(nullptr);
  cpu_status_pointer_set(nullptr);
  irq_set_cause_ptr(nullptr);
  return status;
}

void startup_set_frame_probe(StartupFrameProbe probe) {
  g_frame_probe = probe;
}

fs::path host_path_beside_exe(const char* argv0, const fs::path& path) {
  if (path.empty()) return {};
  if (path.is_absolute()) return path;
  return host_path_absolute(host_exe_dir(argv0) / path);
}

fs::path host_locate_config(const std::string& name, const char* argv0) {
  if (name.empty()) return {};
  const fs::path p(name);
  if (host_path_exists(p)) return host_path_absolute(p);
  if (p.is_absolute()) return {};
  const fs::path dir = host_exe_dir(argv0);
  if (host_path_exists(dir / p)) return host_path_absolute(dir / p);
  const fs::path ancestor = host_find_ancestor_with(dir, name);
  if (!ancestor.empty()) return host_path_absolute(ancestor / p);
  return {};
}

namespace {

// The overlay set-up thread prepares the capture store, the runtime and the
// autocompile; start-up waits for it at once. False when it failed.
bool startup_overlay_setup(const StartupRun& run) {
  TraceSpan join_span{};
  trace_span_begin(&join_span, 12, "", "");
  std::exception_ptr error;
  std::thread worker = thread_start([&] {
    TraceSpan span{};
    trace_span_begin(&span, 11, "", "");
    try {
      overlay_setup_thread(run.overlay_setup);
      span.ok = 1;
    } catch (...) {
      error = std::current_exception();
    }
    trace_span_end(&span);
  });
  worker.join();
  join_span.ok = error ? 0 : 1;
  trace_span_end(&join_span);
  if (!error) return true;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillrune: overlay cache init failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quillrune: overlay cache init failed: %s\n", "unknown error");
  }
  return false;
}

}  // namespace

int runtime_main(int argc, char** argv) {
  crash_install_stop_handlers();
  // The units and the renderers are known before any stage asks for them.
  machine_units_install();
  switch (cli_info_request(argc, argv)) {
    case CliInfo::help:
      cli_print_help(stdout);
      std::fflush(stdout);
      return 0;
    case CliInfo::version:
      std::printf("%s\nbuild %s\nidentity %s\n", runtime_version(), runtime_build_digest(),
                  runtime_build_identity());
      std::fflush(stdout);
      return 0;
    case CliInfo::none:
      break;
  }
  if (has_arg(argc, argv, "--tolvane-runtime-info")) {
    std::printf("PS1_TOLVANE_BUILD:%s\n", runtime_build_digest());
    std::fflush(stdout);
    return 0;
  }
  std::printf("PS1_TOLVANE_BUILD:%s\n", runtime_build_digest());
  std::printf("PS1_PGXP_HOOKS:1\n");
  std::fflush(stdout);

  StartupRun run;
  run.argv0 = argc > 0 ? argv[0] : nullptr;
  run.exe_dir = host_exe_dir(run.argv0);
  settings_file_load(g_port_settings, run.exe_dir / "tolvane-port.ini");
  port_settings_export_env();
  std::printf("PS1_NATIVE_SETTINGS:1\n");

  if (has_arg(argc, argv, "--tolvane-settings-info")) {
    for (const auto& [key, value] : g_port_settings.values) std::printf("%s=%s\n", key.c_str(), value.c_str());
    const char* fill = std::getenv("PS1_TOLVANE_FILL_SCREEN");
    std::printf("effective_fill=%s\n", fill ? fill : "(null)");
    std::fflush(stdout);
    return 0;
  }

  std::setvbuf(stdout, g_stdout_buffer, _IOLBF, sizeof g_stdout_buffer);
  std::setvbuf(stderr, g_stderr_buffer, _IOLBF, sizeof g_stderr_buffer);
  std::fprintf(stderr, "quillrune: main() entered\n");
  std::fprintf(stderr, "quillrune: execution=%s identity=%s\n", "ENHANCED", runtime_build_identity());
  std::fflush(stderr);

  if (has_arg(argc, argv, "--audit-mod-plugins")) return audit_mod_plugins(argc, argv);

  crash_install_handlers();

  StartupOptions opts;
  opts.arg_values.reserve(static_cast<size_t>(argc));
  netplay_config_defaults(&opts.netplay);
  netplay_config_from_env(&opts.netplay);
  // A command-line error stops the run before anything is opened.
  if (!cli_parse(argc, argv, opts)) return 2;
  host_osd_notice_clear();
  if (env_on("PSX_HEADLESS")) g_headless = 1;

  if (!startup_game_config(opts, run)) return 1;
  if (!run.game_name.empty()) g_game_display_name = run.game_name;
  if (!startup_user_settings(opts, run)) return 1;
  if (run.overlay_cache && !startup_overlay_setup(run)) return 1;
  if (!startup_select_disc(opts, run)) return 1;
  if (!(opts.netplay.enabled ? startup_netplay_mods(run) : startup_resolve_mods(run))) return 1;
  startup_build_mod_hooks();
  startup_apply_mod_requests(run);
  // The command line has the last word over the configuration and the mods.
  if (opts.renderer_choice >= 0) g_renderer_kind = opts.renderer_choice;
  if (opts.window_title) run.window_title = opts.window_title;
  if (!startup_select_bios(opts, run)) return 1;
  run.netplay = opts.netplay.enabled != 0;
  run.net = opts.netplay;
  run.debug_port = opts.debug_port;
  if (!startup_renderer_choice(run.netplay)) return 1;
  gpu_power_on();
  startup_video_options(run.netplay);
  display_aspect_init(static_cast<uint32_t>(g_video_aspect_w), static_cast<uint32_t>(g_video_aspect_h),
                      g_nw_native_wide, g_video_fov_scale);
  if (!startup_power_on(run)) return 1;
  if (startup_host_setup(run) != 0) return 1;
  if (netplay_texture_bank_check(run.net) != 0) return 1;
  pass_session_reset();
  return startup_enter_guest(run);
}
