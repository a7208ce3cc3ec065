#pragma once
// Counts the host dialogs the event pump opens (the dialogs themselves are not built yet).
#include <cstdint>

struct HostDialogCalls {
  int32_t display = 0;
  int32_t controllers = 0;
};
HostDialogCalls& fake_host_dialog_calls();
