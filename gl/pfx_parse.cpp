// The "pfx 1" effect format: a line-oriented list of passes, each with its
// shader, inputs, uniforms and target settings. Effect files come from the
// user, so every malformed line is answered with a message that names its
// line, and nothing a file says can reach past the fixed limits.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/pfx.h"
#include "platform/user_file.h"

namespace {

// Turns effect text into a filled PfxEffect in one forward walk over its lines, from a file on
// disk or a preset string held here. A loader passed in as a function pointer fetches each shader,
// so presets and user files share the same parser and differ only in where shader text may come
// from. The effect under construction is the shared state: each directive changes the newest pass,
// and inputs are resolved against the passes before it. Checks that need the whole list run after
// the last line. Any failure frees every shader loaded so far.
constexpr size_t kWordLen = 31;
constexpr size_t kKeyLen = 15;
constexpr size_t kPathLen = 511;

// One line of the text, read word by word.
struct LineReader {
  const char* p;
  const char* end;  // the line's end (its LF or the text's end)
  bool done;        // a '#' or the line's end was reached

  // Copies the next word cut to `max` characters; empty when there is none.
  void word(char* out, size_t max) {
    // n counts only the characters kept, while p moves over the whole word. A word longer than max
    // therefore loses its tail, and the next call starts at the following word, not in the middle
    // of this one.
    size_t n = 0;
    out[0] = '\0';
    if (done) return;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // A '#' ends a word even without a space before it, so "0.5#half" reads as "0.5" and the rest
    // of the line is skipped. Shader paths can therefore hold neither '#' nor blanks.
    while (p < end && *p != ' ' && *p != '\t' && *p != '\r' && *p != '#') {
      if (n < max) out[n++] = *p;
      ++p;
    }
    out[n] = '\0';
    if (p >= end || *p == '#') {
      done = true;
    } else if (*p == '\r') {
      // A CR ends this word; only spaces and tabs separate words, so whatever
      // follows a CR inside a line is no further word.
      done = true;
    }
  }
};

// snprintf cuts to cap - 1 characters and still writes the NUL, and a null src becomes an empty
// string.
void copy_cut(char* dst, size_t cap, const char* src) {
  std::snprintf(dst, cap, "%s", src ? src : "");
}

// Uses malloc because free_sources releases every shader with std::free, whichever loader made it.
char* dup_text(const char* s) {
  const size_t n = std::strlen(s);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out) std::memcpy(out, s, n + 1);
  return out;
}

bool full_float(const char* w, float* out) {
  // Needed because strtof on an empty word leaves e at the NUL, which the test below would take
  // for a full match. That test turns down words with a tail, such as "1.5x".
  if (!*w) return false;
  char* e = nullptr;
  *out = std::strtof(w, &e);
  return e && *e == '\0';
}

void free_sources(PfxEffect* fx) {
  // Walks all the slots, not just pass_count of them, so the array must have been zeroed before
  // parsing: unused slots then hold null, which free ignores. Nulling each pointer lets a second
  // call find nothing to free.
  for (PfxPass& pass : fx->passes) {
    std::free(pass.shader);
    pass.shader = nullptr;
  }
  fx->pass_count = 0;
}

// The built-in presets' texts.
constexpr const char kFxaa[] = "pfx 1\npass fxaa\n  shader builtin:fxaa\n  input u_tex source\n  uniform u_quality 0\n";
constexpr const char kFxaaHq[] =
    "pfx 1\npass fxaa\n  shader builtin:fxaa\n  input u_tex source\n  uniform u_quality 1\n";

// Builds one blur pass by joining string literals; #dx and #dy turn the numbers into text, so
// QR_BLUR("h2", 2, 0) ends in "uniform u_dir 2 0". Each pass reads the one before it, so the order
// of uses is the order of the chain.
#define QR_BLUR(name, dx, dy) \
  "pass " name                \
  "\n"                        \
  "  shader builtin:blur\n"   \
  "  input u_tex previous\n"  \
  "  scale 0.25\n"            \
  "  format rgba16f\n"        \
  "  generated reuse\n"       \
  "  uniform u_dir " #dx " " #dy "\n"

// Eight passes: bright, three pairs of horizontal and vertical blur with steps 1, 2 and 3, then
// composite. "previous" in composite means v3, so a pass added between them would become the
// glow's source.
constexpr const char kBloom[] =
    "pfx 1\n"
    "# Bloom: glow from 3D and additive primitives only (the mask).\n"
    "# Generated frames reuse the real frame's bright and blur passes\n"
    "# and run only the masked composite over their own picture.\n"
    "# Nothing copies the full-size image: the bright pass reads it\n"
    "# already scaled down, and the composite blends onto the window.\n"
    "#\n"
    "pass bright\n"
    "  shader builtin:bloom_bright\n"
    "  input u_tex source_down\n"
    "  input u_mask mask\n"
    "  scale 0.25\n"
    "  format rgba16f\n"
    "  uniform u_thr 0.55\n"
    "  generated reuse\n" QR_BLUR("h1", 1, 0) QR_BLUR("v1", 0, 1) QR_BLUR("h2", 2, 0) QR_BLUR("v2", 0, 2)
        QR_BLUR("h3", 3, 0) QR_BLUR("v3", 0, 3)
    "pass composite\n"
    "  shader builtin:bloom_composite\n"
    "  input u_bloom previous\n"
    "  input u_mask mask\n"
    "  blend screen\n"
    "  uniform u_strength 1.0\n";
#undef QR_BLUR

// Reads one directive line of the current pass; 0 with the message set.
struct Parser {
  PfxEffect* fx;
  PfxShaderLoader loader;
  const char* folder;
  char* err;
  size_t err_size;
  int line;

  // fmt takes at most one argument: %s when arg is given, otherwise %d. The finished text goes on
  // through "%s", so a percent sign in a user's word is not read as a format. The 0 it returns
  // lets callers write return fail(...).
  int fail(const char* fmt, const char* arg = nullptr, int num = 0) {
    char msg[200];
    if (arg)
      std::snprintf(msg, sizeof msg, fmt, arg);
    else
      std::snprintf(msg, sizeof msg, fmt, num);
    pfx_error_line(err, err_size, line, "%s", msg);
    return 0;
  }

  int pass_line(LineReader& r) {
    char name[kWordLen + 1];
    // Checked before anything is claimed, since pass_count is the index of the next slot.
    if (fx->pass_count >= PFX_MAX_PASSES) return fail("more than %d passes", nullptr, PFX_MAX_PASSES);
    r.word(name, kWordLen);
    // The name compared here is already cut to 31 characters, so two long names that differ only
    // after that count as duplicates.
    if (!name[0]) return fail("pass needs a name");
    for (int i = 0; i < fx->pass_count; ++i)
      if (std::strcmp(fx->passes[i].name, name) == 0) return fail("duplicate pass '%s'", name);
    PfxPass& p = fx->passes[fx->pass_count++];
    std::memset(&p, 0, sizeof p);
    copy_cut(p.name, sizeof p.name, name);
    // Zero is a valid default for the other settings (rgba8, linear, run, replace) but lies
    // outside the range allowed for scale, so this one is set by hand.
    p.scale = 1.0f;
    return 1;
  }

  int shader_line(LineReader& r, PfxPass& p) {
    char word[kPathLen + 1];
    r.word(word, kPathLen);
    if (!word[0]) return fail("shader needs an argument");
    // A second shader line in a pass replaces the first. The pointer is cleared before the loader
    // runs, so a failed load leaves null and not a freed pointer for free_sources.
    std::free(p.shader);
    p.shader = nullptr;
    char msg[160] = {0};
    p.shader = loader(word, folder, msg, sizeof msg);
    if (!p.shader) return fail("%s", msg);
    return 1;
  }

  // index is the current pass's own position. Only lower indexes can be reached, so a pass never
  // reads itself or a later one, and running the passes in order has each input ready. The fixed
  // words are tested first, so a pass named "mask" cannot be picked by name.
  int input_line(LineReader& r, PfxPass& p, int index) {
    char sampler[kWordLen + 1], src[kWordLen + 1];
    r.word(sampler, kWordLen);
    r.word(src, kWordLen);
    if (!sampler[0] || !src[0]) return fail("input <sampler> <source>");
    if (p.input_count >= PFX_MAX_INPUTS) return fail("more than %d inputs", nullptr, PFX_MAX_INPUTS);
    int32_t s;
    if (std::strcmp(src, "source") == 0) {
      s = PFX_SRC_SOURCE;
    } else if (std::strcmp(src, "source_down") == 0) {
      s = PFX_SRC_SOURCE_DOWN;
    } else if (std::strcmp(src, "mask") == 0) {
      s = PFX_SRC_MASK;
      fx->uses_mask = 1;
    } else if (std::strcmp(src, "previous") == 0) {
      if (index == 0) return fail("the first pass has no previous");
      s = index - 1;
    } else {
      // A marker outside both the pass indexes and the PFX_SRC_ values -1 to -3, so "not found"
      // cannot be mistaken for a real source.
      s = -100;
      for (int i = 0; i < index; ++i)
        if (std::strcmp(fx->passes[i].name, src) == 0) s = i;
      if (s == -100) return fail("unknown input '%s' (source, mask, previous or an earlier pass)", src);
    }
    PfxInput& in = p.inputs[p.input_count++];
    copy_cut(in.sampler, sizeof in.sampler, sampler);
    in.source = s;
    return 1;
  }

  int uniform_line(LineReader& r, PfxPass& p) {
    if (p.uniform_count >= PFX_MAX_UNIFORMS) return fail("more than %d uniforms", nullptr, PFX_MAX_UNIFORMS);
    char name[kWordLen + 1];
    r.word(name, kWordLen);
    if (!name[0]) return fail("uniform needs a name");
    // Values are gathered here first, and a slot is taken only once the numbers have parsed. For
    // "uniform u_dir 2 0" the loop stops at the empty third word with n = 2, and {2, 0, 0, 0} is
    // stored with count 2.
    float v[4] = {0, 0, 0, 0};
    int n = 0;
    for (; n < 4; ++n) {
      char w[kWordLen + 1];
      r.word(w, kWordLen);
      if (!w[0]) break;
      if (!full_float(w, &v[n])) return fail("bad number '%s'", w);
    }
    if (n == 0) return fail("uniform '%s' needs 1..4 values", name);
    PfxUniform& u = p.uniforms[p.uniform_count++];
    copy_cut(u.name, sizeof u.name, name);
    u.count = n;
    std::memcpy(u.values, v, sizeof v);
    return 1;
  }

  // A word of two choices: 0 for the first, 1 for the second, -1 otherwise.
  static int choice(LineReader& r, const char* a, const char* b) {
    char w[kKeyLen + 1];
    // The 15-character limit is longer than every word offered, so a cut word cannot match one by
    // accident. A missing word reads as empty and gives -1.
    r.word(w, kKeyLen);
    if (std::strcmp(w, a) == 0) return 0;
    if (std::strcmp(w, b) == 0) return 1;
    return -1;
  }

  int directive(const char* word, LineReader& r) {
    if (std::strcmp(word, "pass") == 0) return pass_line(r);
    if (fx->pass_count == 0) return fail("'%s' outside a pass", word);
    const int index = fx->pass_count - 1;
    PfxPass& p = fx->passes[index];
    if (std::strcmp(word, "shader") == 0) return shader_line(r, p);
    if (std::strcmp(word, "input") == 0) return input_line(r, p, index);
    if (std::strcmp(word, "uniform") == 0) return uniform_line(r, p);
    if (std::strcmp(word, "scale") == 0) {
      char w[kWordLen + 1];
      r.word(w, kWordLen);
      const float s = w[0] ? std::strtof(w, nullptr) : 0.0f;
      // Written as a negated range test so that a NaN, for which every comparison is false, is
      // turned down too. A missing number becomes 0 and fails here as well.
      if (!(s > 0.0f && s <= 4.0f)) return fail("scale must be in (0, 4]");
      p.scale = s;
      return 1;
    }
    // The directives that choose one of two words.
    struct Choice {
      const char* directive;
      const char* first;
      const char* second;
      const char* message;
      int32_t PfxPass::*field;
    };
    // The position of a word is the value stored: first is 0, second is 1, matching the codes
    // noted at the PfxPass fields. Swapping two words would silently swap their meaning.
    static constexpr Choice kChoices[] = {
        {"format", "rgba8", "rgba16f", "format must be rgba8 or rgba16f", &PfxPass::format},
        {"filter", "linear", "nearest", "filter must be linear or nearest", &PfxPass::filter},
        {"generated", "run", "reuse", "generated must be reuse or run", &PfxPass::generated},
        {"blend", "replace", "screen", "blend must be replace or screen", &PfxPass::blend},
    };
    for (const Choice& ch : kChoices) {
      if (std::strcmp(word, ch.directive) != 0) continue;
      const int c = choice(r, ch.first, ch.second);
      if (c < 0) return fail(ch.message);
      p.*ch.field = c;
      return 1;
    }
    return fail("unknown directive '%s'", word);
  }

  int run(const char* text) {
    const char* p = text;
    const char* end = text + std::strlen(text);
    bool header = false;
    line = 0;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* line_end = nl ? nl : end;
      ++line;
      LineReader r{p, line_end, false};
      // Moved on before the line is handled, so the continue statements below cannot loop on the
      // same line.
      p = nl ? nl + 1 : end;
      char word[kWordLen + 1];
      r.word(word, kWordLen);
      if (!word[0]) continue;
      if (!header) {
        char version[kKeyLen + 1];
        r.word(version, kKeyLen);
        if (std::strcmp(word, "pfx") != 0 || std::strcmp(version, "1") != 0) return fail("expected 'pfx 1' first");
        header = true;
        continue;
      }
      if (!directive(word, r)) return 0;
    }
    if (!header) return fail("empty preset");
    if (fx->pass_count == 0) return fail("no passes");
    for (int i = 0; i < fx->pass_count; ++i) {
      // This can be judged only after the last line, since a pass's shader line may come anywhere
      // within it. The message names the pass because no single line is at fault.
      if (!fx->passes[i].shader) {
        std::snprintf(err, err_size, "pass '%s' has no shader", fx->passes[i].name);
        return 0;
      }
    }
    PfxPass& last = fx->passes[fx->pass_count - 1];
    // The last pass is forced to full scale and to run, whatever the text said: "scale 0.5" there
    // is accepted but ends as 1.0. Its format, filter and blend stay as written.
    last.scale = 1.0f;
    last.generated = 0;
    for (int i = 0; i + 1 < fx->pass_count; ++i) {
      if (fx->passes[i].blend == 1) {
        std::snprintf(err, err_size, "pass '%s': only the last pass may blend", fx->passes[i].name);
        return 0;
      }
    }
    return 1;
  }
};

}  // namespace

// The message is built in its own buffer first and then joined to the line prefix; both steps cut
// long text and end it with a NUL.
void pfx_error_line(char* buf, size_t size, int line, const char* fmt, ...) {
  if (!buf || size == 0) return;
  char msg[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::snprintf(buf, size, "line %d: %s", line, msg);
}

int pfx_parse(const char* text, const char* effect_name, PfxShaderLoader loader, const char* folder, PfxEffect* out,
              char* err, size_t err_size) {
  if (!out) return 0;
  // Overwrites the effect without freeing it, so one that still holds shaders must go through
  // pfx_effect_free first or they leak. The zeroing is also what free_sources relies on.
  std::memset(out, 0, sizeof *out);
  copy_cut(out->name, sizeof out->name, effect_name);
  char scratch[8];
  // Gives the parser a real buffer to write to when the caller wants no message, since run prints
  // some errors straight into err.
  if (!err || err_size == 0) {
    err = scratch;
    err_size = sizeof scratch;
  }
  err[0] = '\0';
  Parser ps{out, loader ? loader : pfx_builtin_shader, folder, err, err_size, 0};
  if (ps.run(text ? text : "")) return 1;
  // Leaves no passes and no shader pointers, though the name and uses_mask may still be set.
  free_sources(out);
  return 0;
}

char* pfx_builtin_shader(const char* word, const char* /*folder*/, char* msg, size_t msg_size) {
  static constexpr char kPrefix[] = "builtin:";
  if (std::strncmp(word, kPrefix, sizeof kPrefix - 1) != 0) {
    std::snprintf(msg, msg_size, "built-in presets take built-in shaders only: '%s'", word);
    return nullptr;
  }
  const char* name = word + sizeof kPrefix - 1;
  const char* src = pfx_builtin_shader_source(name);
  if (!src) {
    std::snprintf(msg, msg_size, "unknown built-in shader '%s'", name);
    return nullptr;
  }
  // The built-in text is constant data that must not be freed, so each pass gets its own copy.
  char* copy = dup_text(src);
  if (!copy) std::snprintf(msg, msg_size, "out of memory");
  return copy;
}

char* pfx_resolve_shader(const char* word, const char* folder, char* msg, size_t msg_size) {
  if (std::strncmp(word, "builtin:", 8) == 0) return pfx_builtin_shader(word, folder, msg, msg_size);
  char path[1024];
  // With folder "fx", the word "glow.glsl" opens "fx/glow.glsl". A word starting with '/' is used
  // as it is, as is any word when the folder is empty.
  if (folder && folder[0] && word[0] != '/')
    std::snprintf(path, sizeof path, "%s/%s", folder, word);
  else
    std::snprintf(path, sizeof path, "%s", word);
  return pfx_read_file(path, msg, msg_size);
}

char* pfx_read_file(const char* path, char* msg, size_t msg_size) {
  // A FIFO would block the open; folders, FIFOs and devices are no shader file.
  const UserFile check = user_file_check(path, UINT64_MAX);
  // The type is tested again on the open handle below, because the path could come to name
  // something else between the check and the open.
  FILE* f = check.status == UserFileStatus::ok ? std::fopen(path, "rb") : nullptr;
  struct stat st {};
  // A folder opens for reading here but is no file.
  if (f && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
    std::fclose(f);
    f = nullptr;
  }
  if (!f) {
    std::snprintf(msg, msg_size, "cannot open '%s'", path);
    return nullptr;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // Exactly 1048576 bytes still passes. A failed ftell gives -1, which slips by here and is caught
  // by the next size test.
  if (size > PFX_MAX_FILE_BYTES) {
    std::fclose(f);
    std::snprintf(msg, msg_size, "'%s' too large", path);
    return nullptr;
  }
  // A size that cannot be taken, or a read that falls short of it (a file cut
  // while reading), is no usable file.
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    std::snprintf(msg, msg_size, "cannot open '%s'", path);
    return nullptr;
  }
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!buf) {
    std::fclose(f);
    std::snprintf(msg, msg_size, "out of memory");
    return nullptr;
  }
  const size_t got = size ? std::fread(buf, 1, static_cast<size_t>(size), f) : 0;
  std::fclose(f);
  if (got != static_cast<size_t>(size)) {
    std::free(buf);
    std::snprintf(msg, msg_size, "cannot open '%s'", path);
    return nullptr;
  }
  // The allocation has one byte more than the file for this NUL. An empty file gives an empty
  // string, not null, so callers can tell it from a failure.
  buf[size] = '\0';
  return buf;
}

int pfx_load_file(const char* path, PfxEffect* out, char* msg, size_t msg_size) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  if (!path) path = "";
  char* text = pfx_read_file(path, msg, msg_size);
  if (!text) return 0;
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  // The later of the two separators wins. "fx/glow.pfx" is cut at offset 2 and gives folder "fx";
  // a bare file name leaves the folder empty.
  const char* cut = slash && back ? (slash > back ? slash : back) : (slash ? slash : back);
  char folder[1024] = {0};
  if (cut) std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(cut - path), path);
  const int ok = pfx_parse(text, path, pfx_resolve_shader, folder, out, msg, msg_size);
  // The effect keeps nothing that points into the text: names are copied into its arrays and
  // shaders have their own heap blocks.
  std::free(text);
  return ok;
}

const char* pfx_builtin_preset_text(const char* name) {
  if (!name) return nullptr;
  if (std::strcmp(name, "bloom") == 0) return kBloom;
  if (std::strcmp(name, "fxaa") == 0) return kFxaa;
  if (std::strcmp(name, "fxaa_hq") == 0) return kFxaaHq;
  return nullptr;
}

int pfx_load_builtin_preset(const char* name, PfxEffect* out, char* msg, size_t msg_size) {
  const char* text = pfx_builtin_preset_text(name);
  if (!text) {
    // An unknown name still leaves a zeroed effect, so passing it to pfx_effect_free does nothing
    // harmful.
    if (out) std::memset(out, 0, sizeof *out);
    std::snprintf(msg, msg_size, "unknown preset '%s'", name ? name : "");
    return 0;
  }
  return pfx_parse(text, name, pfx_builtin_shader, nullptr, out, msg, msg_size);
}

// Frees the shader texts but not the PfxEffect itself, which stays the caller's.
void pfx_effect_free(PfxEffect* effect) {
  if (effect) free_sources(effect);
}

// Counts matches, not actual differences: setting u_dir on the bloom preset returns 6, one for
// each blur pass, even if the values were the same already.
int pfx_set_uniform(PfxEffect* effect, const char* name, int n, const float* values) {
  if (!effect || !name) return 0;
  int changed = 0;
  for (int i = 0; i < effect->pass_count; ++i) {
    PfxPass& p = effect->passes[i];
    for (int j = 0; j < p.uniform_count; ++j) {
      PfxUniform& u = p.uniforms[j];
      if (std::strcmp(u.name, name) != 0) continue;
      if (n > 0) {
        // At most four values are kept, and values must hold that many floats. Slots past the new
        // count keep their old numbers, and a null values changes the count alone.
        u.count = n < 4 ? n : 4;
        if (values) std::memcpy(u.values, values, sizeof(float) * static_cast<size_t>(u.count));
      } else {
        // A zero or negative n is stored as the count unchanged, and the old values stay in place.
        u.count = n;
      }
      ++changed;
    }
  }
  return changed;
}
