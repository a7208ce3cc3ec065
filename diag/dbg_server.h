#pragma once
// The debug server: a loopback TCP listener whose I/O thread hands each
// request line to the emulation thread, which serves it at its next poll
// (dbg_dispatch) and answers with one JSON object.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// Starts listening on 127.0.0.1 at port (a port of 0 or less keeps the
// current one, 4370 at first). Only the command line starts it.
void dbg_server_init(int port);
void dbg_server_shutdown();
void dbg_server_status(int* listening, int* port, int* last_error);
// Serves at most one pending request on the calling (emulation) thread.
void dbg_dispatch();

// Reply writers of the running command; texts outside a command are dropped.
void dbg_reply(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dbg_reply_append(const char* text);
void dbg_reply_ok(int id);
// The command's whole reply as a JSON object: every text in it is escaped.
void dbg_reply_json(const nlohmann::ordered_json& reply);
void dbg_reply_error(int id, const char* message);
// The start of every successful reply: {"id":id,"ok":true}.
nlohmann::ordered_json dbg_ok(int id);
// A subsystem's reply fragment (JSON members without the braces) spliced
// into reply; false when it is empty or not well-formed, and reply unchanged.
bool dbg_splice_fragment(nlohmann::ordered_json* reply, const char* fragment, int length);
// "0x%08X" of a word.
std::string dbg_hex32(uint32_t value);
// The reply of a rectangle of 16-bit words: x, y, w, h and "hex", four
// lower-case digits a word in row order.
void dbg_reply_words_hex(int id, int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* words);

// Argument readers over a request line (a JSON object; only its top-level
// members count). A bare non-negative integer reads back as "0x..." text so
// that the hexadecimal reader takes it as the decimal number it is, while a
// quoted "1234" is 0x1234 to that reader.
char* dbg_json_get(const char* request, const char* name, char* out, size_t size);
// The whole text of a member (a string with any NUL bytes it holds); false when absent.
bool dbg_json_text(const char* request, const char* name, std::string* out);
int32_t dbg_json_int(const char* request, const char* name, int32_t def);
uint32_t dbg_json_hex(const char* request, const char* name, uint32_t def);
void dbg_json_hex_array(char* buffer, size_t size, size_t* pos, const uint32_t* words, size_t count);

// The request's "id" (an integer literal, quoted or not; 0 when absent).
int32_t dbg_request_id(const char* request);

// What a request line names: its command and id, or why it is refused.
struct DbgRequest {
  bool valid = false;  // false: error holds the refusal
  std::string cmd;
  int32_t id = 0;
  std::string error;
};
DbgRequest dbg_parse_request(const char* line);

uint64_t dbg_send_all(int socket, const char* data, size_t length);
uint64_t dbg_send_stall_ms();
uint64_t dbg_clients_dropped();

struct DbgCommand {
  const char* name;
  void (*handler)(int id, const char* request);
};
// The rows, ended by a row with a null name.
extern const DbgCommand DBG_COMMAND_TABLE[];
const DbgCommand* dbg_find_command(const char* name);
// The name of the command whose handler runs now ("" outside one), so one
// handler can serve a family of rows from the family's own table.
const char* dbg_current_command();

// Test hooks: the reply wait of the I/O thread (30,000 ms by default).
// quit: ends the process once the running command's reply has been sent.
void dbg_request_quit_after_reply();

void dbg_server_set_reply_timeout_ms_for_test(uint32_t ms);
// Rows searched after the table (null to drop them), so tests can run handlers
// that misbehave.
void dbg_set_extra_commands_for_test(const DbgCommand* rows);
// Watch slots and the freeze frame back to their start values.
void dbg_commands_reset();
