// The F2 and F8 entry points. Kept apart from the dialogs so that a test
// program can stand in for the entry points and still drive the dialogs.
#include "app/host_services.h"
#include "app/settings_dialogs.h"

void display_settings_dialog() {
  display_settings_run();
}

void controller_settings_dialog() {
  controller_settings_run();
}
