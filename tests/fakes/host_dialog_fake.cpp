/*
 * Counts dialog requests in one static object, handed out by mutable reference so a test can also
 * zero it.
 */
#include "fakes/host_dialog_fake.h"

#include "app/host_services.h"

HostDialogCalls& fake_host_dialog_calls() {
  static HostDialogCalls calls;
  return calls;
}

void display_settings_dialog() {
  ++fake_host_dialog_calls().display;
}
void controller_settings_dialog() {
  ++fake_host_dialog_calls().controllers;
}
