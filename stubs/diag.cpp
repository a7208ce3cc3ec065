// Stand-in for the debug server: not listening, no requests to serve.
#include "diag/dbg_hooks.h"
#include "diag/diag_hooks.h"
#include "diag/latency.h"

#define QR_STUB __attribute__((weak))

QR_STUB void dbg_dispatch() {}
QR_STUB void dbg_server_status(int* listening, int* port, int* last_error) {
  if (listening) *listening = 0;
  if (port) *port = 4370;
  if (last_error) *last_error = 0;
}
QR_STUB void dbg_server_shutdown() {}
