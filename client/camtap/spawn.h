// SPDX-License-Identifier: MIT
// Starts a program as a child process with posix_spawn: its descriptors placed by file
// actions, nothing run in the child between fork and exec, so it is safe in a parent with
// threads. The one way camtap's clients, examples, tests and benchmarks start a process.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace camtap {

struct spawn_options {
  std::string program;            // a name without '/' is looked up in PATH
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::vector<std::pair<std::string, std::string>> env;  // added to this environment
  std::vector<std::string> unset;                         // taken out of it
  // Descriptors of the child as {child's number, this process's descriptor}; -1 puts
  // /dev/null there. The others keep what they are here (a close-on-exec one goes).
  std::vector<std::pair<int, int>> descriptors;
  std::vector<int> closed;   // closed in the child
  int close_from = -1;       // when >= 3: every descriptor from this one up closed in the child
  bool own_process_group = false;  // the child leads a process group of its own
};

// Starts the program with an empty signal mask and SIGPIPE at its default; its process
// id. Throws std::system_error (the errno of the failed exec, e.g. ENOENT) when it
// cannot be started; nothing is left open or running then.
pid_t spawn(const spawn_options& how);

}  // namespace camtap
