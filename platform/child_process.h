// Child processes started from an argument vector: the program named by its
// full path (no shell reads the arguments, no search path picks the program),
// the runtime's environment, and none of the runtime's descriptors but the
// streams named here.
#pragma once

#include <sys/types.h>

struct ChildStreams {
  // Where the child's standard output and error go: this descriptor for
  // both, or the null device when it is negative.
  int output_fd = -1;
  // Only standard output goes to output_fd; standard error stays the
  // runtime's own.
  bool keep_error = false;
  // The child reads the runtime's standard input (else the null device).
  bool share_input = false;
  // The child runs in a process group of its own.
  bool own_group = false;
  // The child's environment, built by the caller (null: the runtime's own).
  const char* const* envp = nullptr;
  // The child's working directory (null: the runtime's).
  const char* cwd = nullptr;
};

// Starts argv[0] with argv; the child's process id, or minus the error
// number when it could not be started.
pid_t child_spawn(const char* const* argv, const ChildStreams& streams);
// Waits for the child to end: its exit code, or -1 when it did not exit
// normally (a signal) or could not be waited for.
int child_wait(pid_t pid);
