// The BIOS module builder: a player's console image of a known model compiled
// once into a module by the toolchain beside the executable, cached, verified
// and loaded. Runs on the main thread during start-up.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/bios_hook.h"
#include "core/checksum.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/hooks/diagnostics.h"
#include "core/hooks/mod_services.h"
#include "core/pages.h"
#include "overlay/biosmod.h"
#include "overlay/overlay.h"
#include "platform/child_process.h"
#include "platform/module_file.h"
#include "platform/user_file.h"

// A module's init entry receives this table by pointer, so host and module must agree on its
// layout. A field added or removed here stops the compile instead of shifting the slots that built
// modules read.
static_assert(sizeof(BiosHostTable) == 192, "BiosHostTable is part of the module ABI");

namespace {

// One console image a module can be built from. stem goes into the cache file name and the
// builder's --stem argument; name is the form biosmod_profile_for returns.
struct Profile {
  const char* stem;
  const char* name;
  uint32_t crc32;
  uint32_t size;
};
constexpr Profile kProfiles[] = {
    {"SCPH1001", "SCPH-1001", 0x37157331u, BIOSMOD_IMAGE_SIZE},
    {"SCPH5500", "SCPH-5500", 0xFF3EEB8Cu, BIOSMOD_IMAGE_SIZE},
    {"SCPH5501", "SCPH-5501", 0x8D8CB7E4u, BIOSMOD_IMAGE_SIZE},
    {"SCPH5552", "SCPH-5552", 0xD786F0B9u, BIOSMOD_IMAGE_SIZE},
};

// Size and CRC must both match, so a dump with extra bytes is unknown even if its CRC happened to
// agree.
const Profile* profile_of(uint32_t crc32, uint32_t size) {
  for (const Profile& p : kProfiles)
    if (p.crc32 == crc32 && p.size == size) return &p;
  return nullptr;
}

// Holds one message at a time: each biosmod_log call overwrites it, and text beyond 511 characters
// is cut. biosmod_last_error returns this buffer itself, so a caller that keeps the text must copy
// it.
char g_last_message[512] = {};
BiosBuildProgress g_progress = nullptr;
void* g_progress_user = nullptr;

void put_error(char* error, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
void put_error(char* error, size_t capacity, const char* format, ...) {
  if (!error || capacity == 0) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(error, capacity, format, ap);
  va_end(ap);
}

// stat follows symbolic links, so a link to a regular file counts. Null, empty and missing paths,
// and folders, give false.
bool regular_file(const char* path) {
  struct stat st {};
  return path && *path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// snprintf returns the length it wanted to write, so a result equal to capacity already means the
// text was cut. "/opt" and "tools" need 10 characters plus the NUL: capacity 11 succeeds, 10
// fails.
bool join(char* out, size_t capacity, const char* dir, const char* leaf) {
  const int n = std::snprintf(out, capacity, "%s/%s", dir, leaf);
  return n > 0 && static_cast<size_t>(n) < capacity;
}

// The first executable named on PATH, as the compiler fallback.
bool on_path(const char* const* names) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all = path;
  size_t at = 0;
  // The <= lets a trailing empty entry be visited. "/usr/bin:" is 9 characters long: the first
  // round takes "/usr/bin" and sets at to 9, the second takes an empty entry, which stands for the
  // current folder, and at becomes 10.
  while (at <= all.size()) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    const std::string dir = all.substr(at, end - at);
    for (const char* const* n = names; *n; ++n) {
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + *n;
      if (regular_file(candidate.c_str()) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    at = end + 1;
  }
  return false;
}

// These two fill the trace slots of the host table, so a module that calls them reaches a function
// that does nothing rather than a null pointer.
void trace_hook_one(uint32_t) {}
void trace_hook_none() {}
void exit_check(CpuContext* ctx) {
  dispatch_exit_check(ctx);
}

// Makes every folder above the file; existing ones are fine.
void make_parents(const char* path) {
  const size_t len = std::strlen(path);
  if (len >= 1200) return;
  std::string prefix;
  // Starts at 1 to skip the leading slash of an absolute path. "/a/b/c.dll" makes "/a", then
  // "/a/b"; the last part has no slash after it and is left alone. Parents come before children,
  // as mkdir makes one level at a time.
  for (size_t i = 1; i < len; ++i) {
    if (path[i] != '/') continue;
    prefix.assign(path, i);
    ::mkdir(prefix.c_str(), 0755);
  }
}

// A loaded module, checked before it joins the registry: its exports, ABI,
// codegen hash, init and record, and (when expect_crc is set) that it was
// built from this image.
// folder is where the module must lie: its code runs on load, so the file is
// checked (ours, closed to others, no link on the way) before it is mapped.
const BiosModule* load_checked(const std::string& folder, const char* path, const uint32_t* expect_crc, char* error,
                               size_t capacity) {
  if (!regular_file(path)) {
    put_error(error, capacity, "module file missing");
    return nullptr;
  }
  const ModuleFile file = module_file_open(folder, path);
  if (file.fd < 0) {
    put_error(error, capacity, "module file refused (%s)", file.why.c_str());
    return nullptr;
  }
  std::string why;
  // Loads through the descriptor that was just checked rather than through the path, so the file
  // that gets mapped is the one that passed, even if the path has since been replaced.
  void* handle = module_file_dlopen(file.fd, &why);
  if (!handle) {
    ::close(file.fd);
    put_error(error, capacity, "LoadLibrary failed (%s)", why.c_str());
    return nullptr;
  }
  // On success the descriptor stays open: it is the module's name for as
  // long as the module is mapped, which is until the program ends.
  auto unload = [&]() -> const BiosModule* {
    ::dlclose(handle);
    ::close(file.fd);
    return nullptr;
  };
  using AbiFn = uint32_t (*)();
  using InitFn = int (*)(OverlayHostTable*, BiosHostTable*);
  using BackendFn = const BiosModule* (*)();
  auto abi = reinterpret_cast<AbiFn>(::dlsym(handle, "psx_bios_module_abi"));
  auto hash = reinterpret_cast<AbiFn>(::dlsym(handle, "psx_bios_module_codegen_hash"));
  auto init = reinterpret_cast<InitFn>(::dlsym(handle, "psx_bios_module_init"));
  auto backend_of = reinterpret_cast<BackendFn>(::dlsym(handle, "psx_bios_module_backend"));
  // All four exports must be present before any is called. The ABI tag and codegen hash are
  // compared next, ahead of init, because init is the first call that passes the host tables,
  // whose layout the module must share.
  if (!abi || !hash || !init || !backend_of) {
    put_error(error, capacity, "not a BIOS module (exports missing)");
    return unload();
  }
  if (const uint32_t tag = abi(); tag != BIOSMOD_ABI) {
    put_error(error, capacity, "ABI tag %08x != host %08x", tag, BIOSMOD_ABI);
    return unload();
  }
  if (const uint32_t h = hash(); h != BIOSMOD_CODEGEN_HASH) {
    put_error(error, capacity, "codegen hash %08x != host %08x", h, BIOSMOD_CODEGEN_HASH);
    return unload();
  }
  BiosHostTable table{};
  biosmod_host_table(&table);
  if (init(overlay_host_table(), &table) == 0) {
    put_error(error, capacity, "module init refused the callback tables");
    return unload();
  }
  const BiosModule* backend = backend_of();
  // Both entry points are required here because biosmod_enter_exception and biosmod_call silently
  // skip a null one, which would lose exceptions and calls without a message.
  if (!backend || !backend->descriptor || !backend->enter_exception || !backend->call) {
    put_error(error, capacity, "module descriptor incomplete");
    return unload();
  }
  // biosmod_ensure passes the CRC of the player's image, so a cached file under the right name but
  // built from other data is turned down. biosmod_load passes null and accepts a module for any
  // image.
  if (expect_crc && (backend->descriptor->crc32 != *expect_crc || backend->descriptor->size != BIOSMOD_IMAGE_SIZE)) {
    put_error(error, capacity, "module built from another image (CRC %08X, %u bytes)", backend->descriptor->crc32,
              backend->descriptor->size);
    return unload();
  }
  // Tested here because the result of biosmod_register below is not looked at; a full registry
  // must end in an error and an unload, not in a module that is mapped but unlisted.
  if (biosmod_backend_count() >= BIOSMOD_MAX_BACKENDS) {
    put_error(error, capacity, "backend registry full");
    return unload();
  }
  biosmod_register(backend);
  const char* id = backend->descriptor->image_id;
  biosmod_log("loaded %s (%s, CRC %08X)", path, id ? id : "?", backend->descriptor->crc32);
  return backend;
}

void hand_line(const std::string& line) {
  biosmod_parse_progress(line.c_str());
}

}  // namespace

void biosmod_log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(g_last_message, sizeof g_last_message, format, ap);
  va_end(ap);
  std::printf("psx_bios_module: %s\n", g_last_message);
  std::fflush(stdout);
}

const char* biosmod_last_error() {
  return g_last_message;
}

void biosmod_set_progress_callback(BiosBuildProgress callback, void* user) {
  g_progress = callback;
  g_progress_user = user;
}

const char* biosmod_profile_for(uint32_t crc32, uint32_t size) {
  const Profile* p = profile_of(crc32, size);
  return p ? p->name : nullptr;
}

// The record is cleared first, and a false return may leave it partly filled. Interpreter, script
// and recompiler must all exist. The compiler is then picked in order: the file named in
// compiler.txt, one found on PATH, and last the bundled tcc.
bool biosmod_toolchain_find(const char* exe_dir, BiosToolchain* out) {
  *out = BiosToolchain{};
  if (!exe_dir || !*exe_dir) return false;
  if (!join(out->dir, sizeof out->dir, exe_dir, "overlay_toolchain")) return false;
  if (!join(out->interpreter, sizeof out->interpreter, out->dir, "python/python3") ||
      !join(out->recompiler, sizeof out->recompiler, out->dir, "quillrune-bios") ||
      !join(out->tcc, sizeof out->tcc, out->dir, "tcc/tcc") ||
      !join(out->script, sizeof out->script, out->dir, "bios_module_build.py"))
    return false;
  if (!regular_file(out->interpreter) || !regular_file(out->script) || !regular_file(out->recompiler)) return false;
  out->tcc_present = regular_file(out->tcc);
  char compiler_txt[1100];
  if (join(compiler_txt, sizeof compiler_txt, out->dir, "compiler.txt")) {
    if (FILE* f = std::fopen(compiler_txt, "r")) {
      char line[1100] = {};
      if (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ')) line[--n] = '\0';
        // Just the first line of compiler.txt counts, with trailing spaces and line ends removed.
        // If it names no existing file, gcc stays empty and the PATH search below decides.
        if (regular_file(line)) std::snprintf(out->gcc, sizeof out->gcc, "%s", line);
      }
      std::fclose(f);
    }
  }
  if (out->gcc[0]) {
    out->gcc_available = true;
    return true;
  }
  static const char* const kCompilers[] = {"gcc", "cc", "clang", nullptr};
  out->gcc_available = on_path(kCompilers);
  return out->gcc_available || out->tcc_present;
}

bool biosmod_locate_toolchain(const char* exe_dir) {
  if (!biosmod_find_bundled()) return false;
  BiosToolchain scratch;
  return biosmod_toolchain_find(exe_dir, &scratch);
}

bool biosmod_file_crc32(const char* path, uint32_t* crc32_out, uint32_t* size_out) {
  const UserFile f = user_file_read(path, 8u << 20);
  // On failure neither output is written, so callers must test the result before using them.
  if (f.status != UserFileStatus::ok || f.data.empty()) return false;
  *crc32_out = crc32(f.data.data(), f.data.size());
  *size_out = static_cast<uint32_t>(f.data.size());
  return true;
}

bool biosmod_cache_path(const char* exe_dir, const char* stem, uint32_t crc32_value, char* out, size_t capacity) {
  // The codegen hash is part of the folder name, so a changed hash looks in a new folder and
  // leaves older modules behind. For the first profile the path ends in
  // cache/bios/linux-x64/bm2_0bea7895_f2/SCPH1001_37157331.dll.
  const int n = std::snprintf(out, capacity, "%s/cache/bios/%s/bm%d_%08x_f%d/%s_%08X.dll", exe_dir, "linux-x64", 2,
                              BIOSMOD_CODEGEN_HASH, 2, stem, crc32_value);
  return n >= 1 && n <= 1399 && static_cast<size_t>(n) < capacity;
}

// Tests for the cached file's presence without loading it. biosmod_ensure can still reject that
// file and need a build.
bool biosmod_read_bios(const char* bios_path, const char* exe_dir) {
  uint32_t crc = 0, size = 0;
  if (!biosmod_file_crc32(bios_path, &crc, &size)) return false;
  const Profile* p = profile_of(crc, size);
  char path[1400];
  return p && biosmod_cache_path(exe_dir, p->stem, crc, path, sizeof path) && regular_file(path);
}

void biosmod_host_table(BiosHostTable* t) {
  *t = BiosHostTable{};
  // The table was zeroed above, so a slot not set here reaches the module as null. Functions are
  // passed as plain addresses; the counters, masks and hook variable go as pointers to the host's
  // own globals, so the module sees their current values.
  t->size = sizeof(BiosHostTable);
  t->cpu_overflow = reinterpret_cast<void*>(&cpu_overflow);
  t->cpu_break = reinterpret_cast<void*>(&cpu_break);
  t->cpu_address_error = reinterpret_cast<void*>(&cpu_address_error);
  t->dispatch_exit_check = reinterpret_cast<void*>(&exit_check);
  t->dispatch_call = reinterpret_cast<void*>(&dispatch_call);
  t->ram_interp_forced = reinterpret_cast<void*>(&ram_interp_forced);
  t->kernel_bless_window = reinterpret_cast<void*>(&kernel_bless_window);
  t->game_code_range_test = reinterpret_cast<void*>(&game_code_range_test);
  t->game_entry_reached = reinterpret_cast<void*>(&game_entry_reached);
  t->fntrace_hook = reinterpret_cast<void*>(&fntrace_hook);
  t->trace_hook_1 = reinterpret_cast<void*>(&trace_hook_one);
  t->trace_hook_0 = reinterpret_cast<void*>(&trace_hook_none);
  t->bios_call_hook = &g_bios_call_hook;
  t->dispatch_depth = &g_dispatch_depth;
  t->dispatch_static_hits = &g_dispatch_static_hits;
  t->current_func = &g_current_func;
  t->bail_flattened = &g_bail_flattened;
  t->ram_mask = &g_ram_mask;
  t->frame_counter = &g_frame_counter;
  t->mod_ram_patch_count = &g_mod_ram_patch_count;
  t->mod_call_entry_hooks = reinterpret_cast<void*>(&mod_call_entry_hooks);
}

const BiosModule* biosmod_load(const char* path, char* error, size_t error_size) {
  const std::string p = path ? path : "";
  const size_t slash = p.rfind('/');
  // Takes the folder from the path itself: "m.dll" gives ".", "/m.dll" gives "/", and "/x/y/m.dll"
  // gives "/x/y". A null path became an empty string above and fails as a missing file.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  return load_checked(folder, p.c_str(), nullptr, error, error_size);
}

void biosmod_parse_progress(const char* line) {
  while (*line == ' ') ++line;
  if (!*line || std::strstr(line, "opcode 0x2F")) return;
  struct Kind {
    const char* prefix;
    float fraction;
    const char* text;
  };
  // Prefixes are matched at the start of the line, after leading spaces. "compile: x" reports 0.30
  // with the fixed text; "dump: x" has no text of its own, so it reports 0.05 with the line
  // itself. An unmatched line is shown with a fraction of -1, meaning no known progress.
  static const Kind kKinds[] = {
      {"dump:", 0.05f, nullptr},
      {"emit:", 0.15f, "Recompiling your BIOS image\u2026"},
      {"compile:", 0.30f, "Compiling the BIOS backend (this is the long step)\u2026"},
      {"self-check:", 0.90f, "Checking the built backend\u2026"},
      {"PSX_BIOS_MODULE_PUBLISHED", 1.0f, "BIOS backend ready."},
  };
  float fraction = -1.0f;
  const char* shown = nullptr;
  for (const Kind& k : kKinds) {
    if (std::strncmp(line, k.prefix, std::strlen(k.prefix)) == 0) {
      fraction = k.fraction;
      shown = k.text;
      break;
    }
  }
  if (!g_progress) return;
  char text[200];
  if (shown) {
    std::snprintf(text, sizeof text, "%s", shown);
  } else {
    std::snprintf(text, sizeof text, "%s", line);
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = '\0';
  }
  g_progress(g_progress_user, fraction, text);
}

// Output is read to its end before the wait. Waiting first could hang both sides, with the builder
// blocked on a full pipe that nobody empties.
int biosmod_run_builder(const char* const* argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ChildStreams streams;
  streams.output_fd = fds[1];
  streams.share_input = true;
  // Its own group (a terminal's Ctrl+C is the runtime's to handle), ended
  // with the runtime: a stop signal ends the build at once rather than after
  // it, and a killed runtime leaves no builder behind.
  streams.own_group = true;
  streams.die_with_parent = true;
  const pid_t pid = child_spawn(argv, streams);
  ::close(fds[1]);
  // The parent's copy of the write end is already closed at this point. While it stayed open, read
  // would never report the end of the output, and the loop below would not finish.
  if (pid <= 0) {
    ::close(fds[0]);
    return -1;
  }
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
  // Carries an unfinished line from one read to the next, since a read can stop in the middle of a
  // line. The echo to stdout does not wait for whole lines.
  std::string line;
  char piece[511];
  for (;;) {
    const ssize_t n = ::read(fds[0], piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::fwrite(piece, 1, static_cast<size_t>(n), stdout);
    for (ssize_t i = 0; i < n; ++i) {
      if (piece[i] == '\n') {
        hand_line(line);
        line.clear();
      } else if (line.size() == 1023) {
        // A line that long is handed on as it stands; the byte after it is dropped.
        hand_line(line);
        line.clear();
      } else {
        line.push_back(piece[i]);
      }
    }
  }
  // The last output may lack a newline; without this its progress would be lost.
  if (!line.empty()) hand_line(line);
  std::fflush(stdout);
  ::close(fds[0]);
  return child_wait(pid);
}

bool biosmod_build(const BiosToolchain* tc, const char* bios_path, const char* stem, const char* dll_path, char* error,
                   size_t error_size) {
  const bool gcc = tc->gcc_available;
  struct Arg {
    std::string text;
    bool quoted;  // a path: the log shows it between double quotes
  };
  std::vector<Arg> args = {
      {tc->interpreter, true}, {tc->script, true},   {"--dump", false},     {bios_path, true},
      {"--toolchain", false},  {tc->dir, true},      {"--stem", false},     {stem, false},
      {"--out", false},        {dll_path, true},     {"--flavor", false},   {"2", false},
      {"--arch-abi", false},   {"linux-x64", false}, {"--compiler", false}, {gcc ? "gcc" : "tcc", false}};
  // The tcc path is passed when no other compiler was found. With gcc, --gcc is added just when
  // compiler.txt named a file; for a compiler found on PATH the script is told "gcc" and gets no
  // path.
  if (!gcc) {
    args.push_back({"--tcc", false});
    args.push_back({tc->tcc, true});
  } else if (tc->gcc[0]) {
    args.push_back({"--gcc", false});
    args.push_back({tc->gcc, true});
  }
  // The command as the log shows it, within the builder's limit; it runs as an
  // argument vector, so no path ever passes through a shell.
  std::string shown;
  for (const Arg& a : args) shown += (shown.empty() ? "" : " ") + (a.quoted ? "\"" + a.text + "\"" : a.text);
  // The added 1 counts the terminating NUL, so a command of 6,143 characters passes and one of
  // 6,144 is refused.
  if (shown.size() + 1 > 6144) {
    put_error(error, error_size, "build command too long");
    return false;
  }
  biosmod_log("building %s backend from %s with %s (one-time; this can take a while)", stem, bios_path,
              gcc ? "gcc" : "tcc");
  if (g_progress) g_progress(g_progress_user, 0.02f, "Starting the BIOS build\u2026");
  std::printf("psx_bios_module: %s\n", shown.c_str());
  std::fflush(stdout);
  std::vector<const char*> argv;
  // argv points into the strings held by args, so args must not change until the builder has
  // returned. The closing null marks the end of the vector.
  for (const Arg& a : args) argv.push_back(a.text.c_str());
  argv.push_back(nullptr);
  const int code = biosmod_run_builder(argv.data());
  if (code != 0) {
    put_error(error, error_size, "bios_module_build.py exited %d (see log above)", code);
    return false;
  }
  // Exit code 0 alone is not enough: the caller loads this path next, so the file must really be
  // there.
  if (!regular_file(dll_path)) {
    put_error(error, error_size, "builder reported success but wrote no module");
    return false;
  }
  return true;
}

// Tries the cheapest source first: a module already registered, then the cached file, then a build
// if allow_build is nonzero. The result is registered but not made active; that takes a separate
// biosmod_activate call.
const BiosModule* biosmod_ensure(const char* bios_path, const char* exe_dir, int32_t allow_build, char* error,
                                 size_t error_size) {
  if (!biosmod_find_bundled()) {
    put_error(error, error_size, "no bundled backend (setup host)");
    return nullptr;
  }
  uint32_t crc = 0, size = 0;
  if (!biosmod_file_crc32(bios_path, &crc, &size)) {
    put_error(error, error_size, "cannot read the BIOS file");
    return nullptr;
  }
  const Profile* profile = profile_of(crc, size);
  if (!profile) {
    put_error(error, error_size, "no shipped profile matches this image (size/CRC)");
    return nullptr;
  }
  // A second request for the same image returns the module already in the registry, so it is
  // neither mapped nor listed twice.
  for (int i = 0; i < biosmod_backend_count(); ++i) {
    const BiosModule* m = biosmod_backend_at(i);
    if (m->descriptor && m->descriptor->crc32 == crc && m->descriptor->size == BIOSMOD_IMAGE_SIZE) return m;
  }
  char path[1400];
  if (!biosmod_cache_path(exe_dir, profile->stem, crc, path, sizeof path)) {
    put_error(error, error_size, "cache path too long");
    return nullptr;
  }
  {
    // Work folders of builders killed with their run
    // (".build-<stem>-<pid>-<n>", beside the module); a live builder's stay.
    const std::string folder(path, std::strrchr(path, '/'));
    user_file_remove_dead_temps_named(folder, ".build-", "-", "", UserTempKind::folder);
  }
  if (regular_file(path)) {
    char why[256] = {};
    // A rejected file is logged and removed, which clears the path for a new build. This happens
    // even when allow_build is 0, in which case the caller then gets "not built yet".
    if (const BiosModule* m = load_checked(std::string(exe_dir) + "/cache", path, &crc, why, sizeof why)) return m;
    biosmod_log("cached module %s rejected: %s (rebuilding)", path, why);
    ::unlink(path);
  }
  if (!allow_build) {
    put_error(error, error_size, "not built yet");
    return nullptr;
  }
  BiosToolchain tc;
  if (!biosmod_toolchain_find(exe_dir, &tc)) {
    put_error(error, error_size, "no overlay toolchain beside the executable (or no compiler)");
    return nullptr;
  }
  make_parents(path);
  if (!biosmod_build(&tc, bios_path, profile->stem, path, error, error_size)) return nullptr;
  char why[256] = {};
  // A new module passes the same checks as a cached one. If it fails, the file stays on disk, and
  // the next call finds it in the cache, rejects it again and removes it.
  if (const BiosModule* m = load_checked(std::string(exe_dir) + "/cache", path, &crc, why, sizeof why)) return m;
  put_error(error, error_size, "freshly built module rejected: %s", why);
  return nullptr;
}
