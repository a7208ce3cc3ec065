/*
 * Builds one unit table in layers: inert entries first, then those of the devices and the GPU,
 * then four hooks set directly. It installs the finished table before naming the OpenGL and Vulkan
 * backends to the GPU.
 */
#include "app/machine_units.h"

#include "core/hooks/bios_backend.h"
#include "core/hooks/diagnostics.h"
#include "core/hooks/safepoint_services.h"
#include "core/units.h"
#include "devices/device_units.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gpu/backend.h"
#include "gpu/gpu_units.h"

void machine_units_install() {
  CoreUnitOps ops = core_units_inert();
  devices_units_register(&ops);
  gpu_units_register(&ops);
  ops.biosmod_enter_exception = biosmod_enter_exception;
  ops.savestate_service = savestate_service;
  ops.selfcheck_poll = selfcheck_poll;
  ops.dbg_dispatch = dbg_dispatch;
  core_units_install(ops);
  backend_register_provider(BACKEND_OPENGL, gl_backend_ops);
  backend_register_provider(BACKEND_VULKAN, vk_backend_ops);
}
