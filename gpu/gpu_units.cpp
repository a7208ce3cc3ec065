/*
 * Points the core's unit table at the GPU's port functions; the deferred frame callback goes into
 * both the table and g_frame_work_idle_fn, so replace it in both.
 */
#include "gpu/gpu_units.h"

#include "core/units.h"
#include "gpu/gpu.h"
#include "devices/hooks/gpu_ports.h"

void gpu_units_register(CoreUnitOps* ops) {
  ops->gpu_read_status = gpu_read_status;
  ops->gpu_read_data = gpu_read_data;
  ops->gp0_write = gp0_write;
  ops->gp1_write = gp1_write;
  ops->gpu_set_next_source_addr = gpu_set_next_source_addr;
  ops->gpu_frame_callback_reset = gpu_frame_callback_reset;
  g_frame_work_idle_fn = gpu_run_deferred_frame_callback;
  ops->gpu_run_deferred_frame_callback.fn = gpu_run_deferred_frame_callback;
}
