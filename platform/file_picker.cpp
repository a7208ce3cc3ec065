#include "platform/file_picker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/child_process.h"

namespace {

// "*.cue;*.bin" as the space-separated list both choosers take; "*.*", which
// means every file on the desktop the filters were written for, is "*".
std::string glob_list(const std::string& pattern) {
  std::string out, piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece == "*.*" ? "*" : piece;
    piece.clear();
  };
  for (char c : pattern) {
    if (c == ';' || c == ' ')
      flush();
    else
      piece += c;
  }
  flush();
  return out;
}

// The first executable regular file of that name in a PATH folder.
std::string on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string dirs = path;
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(at, end - at);
    at = end + 1;
    // An empty entry would mean the working folder, which nobody chose to trust.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string file = dir + "/" + name;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
  }
  return "";
}

int (*g_stop)() = nullptr;

// Runs the chooser and takes the first line it prints, when it ends with
// status 0 (a cancelled chooser ends with 1). The chooser and whatever it
// starts live in a group of their own that ends with the runtime; a stop
// request (asked every 50 ms) ends it and answers "cancelled".
bool run_chooser(const std::vector<std::string>& args, std::string& out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ChildStreams streams;
  streams.output_fd = pipe_fds[1];
  streams.errors = ChildStreams::Errors::discarded;  // toolkit warnings are not the answer
  streams.die_with_parent = true;
  const pid_t pid = child_spawn(argv.data(), streams);
  ::close(pipe_fds[1]);
  std::string text;
  const bool stopped = pid > 0 && !child_read_output(pid, pipe_fds[0], g_stop, text, 65536);
  ::close(pipe_fds[0]);
  if (pid <= 0) return false;
  if (child_wait(pid) != 0 || stopped) return false;
  const size_t eol = text.find_first_of("\r\n");
  if (eol != std::string::npos) text.resize(eol);
  if (text.empty()) return false;
  out = text;
  return true;
}

bool desktop_chooser(const std::string& title, const std::vector<FilePickerFilter>& filters, std::string& out) {
  for (const char* name : {"zenity", "kdialog"}) {
    const std::string program = on_path(name);
    if (!program.empty()) return run_chooser(file_picker_chooser_args(program, title, filters), out);
  }
  return false;
}

FilePicker g_picker = desktop_chooser;

}  // namespace

std::vector<std::string> file_picker_chooser_args(const std::string& program, const std::string& title,
                                                  const std::vector<FilePickerFilter>& filters) {
  const size_t slash = program.find_last_of('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  if (name == "zenity") {
    std::vector<std::string> args = {program, "--file-selection", "--title=" + title};
    for (const FilePickerFilter& f : filters) args.push_back("--file-filter=" + f.label + " | " + glob_list(f.pattern));
    return args;
  }
  if (name == "kdialog") {
    // One filter a line, each "globs|label"; the chooser opens in the working folder.
    std::string filter;
    for (const FilePickerFilter& f : filters) {
      if (!filter.empty()) filter += '\n';
      filter += glob_list(f.pattern) + "|" + f.label;
    }
    return {program, "--title", title, "--getopenfilename", ".", filter};
  }
  return {};
}

void file_picker_set(FilePicker picker) {
  g_picker = picker ? picker : desktop_chooser;
}

void file_picker_set_stop_check(int (*stop)()) {
  g_stop = stop;
}

bool file_picker_open(const std::string& title, const std::vector<FilePickerFilter>& filters, std::string& out) {
  return g_picker(title, filters, out);
}
