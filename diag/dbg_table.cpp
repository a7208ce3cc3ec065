// The debug command table: every row of diag/dbg_rows.h, in its order.
#include "diag/dbg_commands.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"

#define DBG_ROW_S(n) {#n, dbg_cmd_##n},
#define DBG_ROW_A(n, other) {#n, dbg_cmd_##other},
#define DBG_ROW_F(n) {#n, dbg_cmd_fixed},
#define DBG_ROW_U(n) {#n, dbg_cmd_unbuilt},

const DbgCommand DBG_COMMAND_TABLE[] = {
    DBG_ROWS(DBG_ROW_S, DBG_ROW_A, DBG_ROW_F, DBG_ROW_U){nullptr, nullptr},
};

void dbg_cmd_unbuilt(int id, const char*) {
  dbg_reply_error(id, "command not available in this build");
}
