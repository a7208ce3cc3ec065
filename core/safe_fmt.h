#pragma once
// Bounded text formatting that is safe inside a signal handler: no heap, no
// stdio, no locale. The subset of printf that the reports use: flags '0' and
// '-', a width, the precision of %s, the length modifiers l, ll and z, and the
// conversions d i u x X p s c and %%.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Formats into out (capacity cap, always NUL-terminated when cap > 0) and
// returns the length the whole text needs, as snprintf does.
size_t safe_vformat(char* out, size_t cap, const char* fmt, va_list ap);
size_t safe_format(char* out, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Appends formatted text at *pos when the whole piece fits below cap - 1;
// otherwise drops the piece and leaves *pos unchanged. Returns whether it fit.
bool safe_append(char* buf, size_t cap, size_t* pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// Escapes text for a JSON string into out (at most max bytes plus a NUL): a
// backslash or double quote gets a backslash in front; bytes below `low` are
// dropped when drop_low, else become `subst`. Returns the length written.
size_t safe_json_escape(char* out, size_t max, const char* text, unsigned low, bool drop_low, char subst);

// UTC calendar text "%Y-%m-%dT%H:%M:%SZ" of epoch seconds (20 bytes with NUL).
void safe_utc_text(int64_t epoch, char out[32]);

// Writes data to path through an exclusively created temporary beside it and a
// rename, so a planted link is never followed and a failed write leaves the old
// file in place. Returns true when the file was published.
bool safe_publish(const char* path, const char* data, size_t len);

size_t safe_strlen(const char* s);
