// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "camtap/client.h"
#include "camtap/spawn.h"
#include "support.h"

namespace test {

// Runs a private Xvfb server for the life of the object, and helper commands under a time limit.
// The constructor learns the display number through a pipe and keeps it as the name that
// screenshot() hands to its command. A failed start does not throw: the name is then never set.
// The destructor stops the server and reaps it.
virtual_display::virtual_display() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  camtap::spawn_options xvfb;
  xvfb.program = "Xvfb";
  // -noreset: a server that resets when its last client leaves refuses connections
  // for a moment, and autovideosink's probe is exactly such a last client.
  xvfb.args = {"-displayfd", "5", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"};
  xvfb.descriptors = {{1, -1}, {2, -1}, {5, fds[1]}};
  pid_t pid = -1;
  try {
    pid = camtap::spawn(xvfb);
  } catch (const std::system_error&) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  // With this copy of the write end open, an Xvfb that died early would give no end of file, and
  // the poll below would wait out its 15 seconds.
  close(fds[1]);
  pid_ = pid;
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  pollfd waiter{fds[0], POLLIN, 0};
  while (poll(&waiter, 1, 15000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

virtual_display::~virtual_display() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool virtual_display::screenshot(const std::string& png_path) const {
  return run_command({"import", "-display", name_, "-window", "root", png_path},
                     std::chrono::seconds(20)) == 0;
}

int run_command(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                const std::vector<std::pair<std::string, std::string>>& env) {
  std::string program = argv.at(0);
  if (program.find('/') == std::string::npos) {
    gchar* found = g_find_program_in_path(program.c_str());
    if (found == nullptr) return -1;
    program = found;
    g_free(found);
  }
  camtap::launch how{program, {argv.begin() + 1, argv.end()}, env, {}, true};
  camtap::child process(how);
  process.close_input();
  const auto status = process.wait(timeout);
  // -1 covers a program not found and one that ran out of time; a normal exit status lies from 0
  // to 255.
  if (!status) return -1;
  return process.exit_code();
}

}  // namespace test
