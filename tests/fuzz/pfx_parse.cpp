// fuzz-sources: gl/pfx_parse.cpp gl/pfx_builtin_glsl.cpp platform/user_file.cpp
// Effect files are the user's text: any bytes must parse without harm, a
// failed parse must leave no pass and no source behind, and a successful one
// only what the limits allow, with every input naming something that exists.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gl/pfx.h"

namespace {

// Shader words are kept as the sources, so no file is opened and the path
// words still travel the whole parser.
char* word_loader(const char* word, const char* folder, char* msg, size_t size) {
  if (std::strncmp(word, "builtin:", 8) == 0) return pfx_builtin_shader(word, folder, msg, size);
  if (word[0] == '!') {
    std::snprintf(msg, size, "cannot open '%s'", word);
    return nullptr;
  }
  return strdup(word);
}

void check(const PfxEffect& fx, int ok, const char* err) {
  if (!ok) {
    if (fx.pass_count != 0 || !err[0]) __builtin_trap();
    for (const PfxPass& p : fx.passes)
      if (p.shader) __builtin_trap();
    return;
  }
  if (fx.pass_count < 1 || fx.pass_count > PFX_MAX_PASSES) __builtin_trap();
  for (int i = 0; i < fx.pass_count; ++i) {
    const PfxPass& p = fx.passes[i];
    if (!p.shader || !(p.scale > 0.0f && p.scale <= 4.0f)) __builtin_trap();
    if (p.input_count < 0 || p.input_count > PFX_MAX_INPUTS) __builtin_trap();
    if (p.uniform_count < 0 || p.uniform_count > PFX_MAX_UNIFORMS) __builtin_trap();
    if (p.blend && i + 1 != fx.pass_count) __builtin_trap();
    if (std::strlen(p.name) > 31) __builtin_trap();
    for (int j = 0; j < p.input_count; ++j) {
      const int32_t s = p.inputs[j].source;
      if (s < PFX_SRC_SOURCE_DOWN || s >= i) __builtin_trap();
    }
    for (int j = 0; j < p.uniform_count; ++j)
      if (p.uniforms[j].count < 1 || p.uniforms[j].count > 4) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (PfxShaderLoader loader : {word_loader, pfx_builtin_shader}) {
    PfxEffect fx;
    char err[256] = {0};
    const int ok = pfx_parse(text.c_str(), "fuzz", loader, "/nonexistent", &fx, err, sizeof err);
    check(fx, ok, err);
    if (std::strlen(err) >= sizeof err) __builtin_trap();
    pfx_effect_free(&fx);
  }
  return 0;
}
