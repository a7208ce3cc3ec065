#pragma once
// Post-processing effects: the "pfx 1" text format, its parser, the built-in
// presets and shaders, and loading user effect files with their shader files.
// Nothing here touches OpenGL, so every line of an effect file can be checked
// without a context.
#include <cstddef>
#include <cstdint>

inline constexpr int PFX_MAX_PASSES = 16;
inline constexpr int PFX_MAX_INPUTS = 4;
inline constexpr int PFX_MAX_UNIFORMS = 8;
inline constexpr long PFX_MAX_FILE_BYTES = 1048576;

// Input sources other than an earlier pass's index.
inline constexpr int32_t PFX_SRC_SOURCE = -1;
inline constexpr int32_t PFX_SRC_MASK = -2;
inline constexpr int32_t PFX_SRC_SOURCE_DOWN = -3;

struct PfxInput {
  char sampler[32];
  int32_t source;
};

struct PfxUniform {
  char name[32];
  int32_t count;
  float values[4];
};

struct PfxPass {
  char name[32];
  char* shader;  // owned heap text, null until a shader line loads one
  float scale;
  int32_t format;     // 0 rgba8, 1 rgba16f
  int32_t filter;     // 0 linear, 1 nearest
  int32_t generated;  // 0 run, 1 reuse
  int32_t blend;      // 0 replace, 1 screen
  int32_t input_count;
  int32_t uniform_count;
  PfxInput inputs[PFX_MAX_INPUTS];
  PfxUniform uniforms[PFX_MAX_UNIFORMS];
};

struct PfxEffect {
  char name[32];
  int32_t pass_count;
  int32_t uses_mask;
  PfxPass passes[PFX_MAX_PASSES];
};

// Returns a new heap text (freed with std::free) or null with a message.
using PfxShaderLoader = char* (*)(const char* word, const char* folder, char* msg, size_t msg_size);

// 1 on success; 0 with the reason in `err` (every loaded source freed).
int pfx_parse(const char* text, const char* effect_name, PfxShaderLoader loader, const char* folder, PfxEffect* out,
              char* err, size_t err_size);
// The loader of presets: "builtin:" names only.
char* pfx_builtin_shader(const char* word, const char* folder, char* msg, size_t msg_size);
// The body of a built-in shader by its bare name, or null.
const char* pfx_builtin_shader_source(const char* name);
// The loader of user effects: built-in names, or files relative to the folder.
char* pfx_resolve_shader(const char* word, const char* folder, char* msg, size_t msg_size);
// The whole file with a NUL appended, or null with a message.
char* pfx_read_file(const char* path, char* msg, size_t msg_size);
int pfx_load_file(const char* path, PfxEffect* out, char* msg, size_t msg_size);
int pfx_load_builtin_preset(const char* name, PfxEffect* out, char* msg, size_t msg_size);
// The "pfx 1" text of a built-in preset, or null.
const char* pfx_builtin_preset_text(const char* name);
void pfx_effect_free(PfxEffect* effect);
void pfx_error_line(char* buf, size_t size, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// Sets every uniform of that name in every pass; the number changed.
int pfx_set_uniform(PfxEffect* effect, const char* name, int n, const float* values);
