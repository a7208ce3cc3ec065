// Child processes started from an argument vector: the program named by its
// full path (no shell reads the arguments, no search path picks the program),
// the runtime's environment, and none of the runtime's descriptors but the
// streams named here.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

struct ChildStreams {
  // Where the child's standard output and error go: this descriptor for
  // both, or the null device when it is negative.
  int output_fd = -1;
  // Where standard error goes when output_fd is given: with the output, to
  // the null device, or kept as the runtime's own.
  enum class Errors { with_output, discarded, kept };
  Errors errors = Errors::with_output;
  // The child reads the runtime's standard input (else the null device).
  bool share_input = false;
  // The child runs in a process group of its own.
  bool own_group = false;
  // The child's environment, built by the caller (null: the runtime's own).
  const char* const* envp = nullptr;
  // The child's working directory (null: the runtime's).
  const char* cwd = nullptr;
  // The child ends with the runtime: it runs in a process group of its own,
  // the kernel kills it when the thread that started it ends (a SIGKILL of
  // the runtime included), and child_end_all kills its group.
  bool die_with_parent = false;
  // The most bytes any one file the child writes may hold (0: no bound): a
  // write past it ends the child with SIGXFSZ.
  unsigned long long max_file_size = 0;
  // A descriptor the child keeps, as its descriptor 3 (a lock it then holds
  // for as long as it runs); -1 for none.
  int keep_fd = -1;
};

// Starts argv[0] with argv; the child's process id, or minus the error
// number when it could not be started.
pid_t child_spawn(const char* const* argv, const ChildStreams& streams);
// Waits for the child to end: its exit code, or -1 when it did not exit
// normally (a signal) or could not be waited for. When signal_out is given it
// receives the signal that ended the child (0 when it exited).
int child_wait(pid_t pid, int* signal_out = nullptr);
// Reads what child `pid` (started in a group of its own) writes to `fd` into
// `text` (at most `cap` bytes kept) until the child closes it or `enough`
// (may be empty) holds of the text. Every 50 ms `tick` (may be empty) runs
// and `stop` (may be null) is asked; a nonzero answer kills the child's whole
// group. False when it was stopped. The caller still waits for the child.
bool child_read_output(pid_t pid, int fd, int (*stop)(), std::string& text, size_t cap,
                       const std::function<bool(const std::string&)>& enough = {},
                       const std::function<void()>& tick = {});

// Kills the process group of every child started with die_with_parent that
// has not been waited for. Async-signal-safe: the stop-signal handler calls
// it, so a SIGTERM ends a decoder or builder at once instead of waiting on it.
void child_end_all();
