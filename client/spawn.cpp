// SPDX-License-Identifier: MIT
#include "camtap/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace camtap {

namespace {

// The spawn's attributes and file actions, destroyed on every way out.
struct spawn_setup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  spawn_setup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // A copy would make two destructors destroy the same attributes and actions.
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
};

// Copies of the parent's descriptors above every number the child is given, so that
// placing one cannot overwrite another before it is placed (a pipe may itself be 3).
// Close-on-exec: the child keeps only the placed copies.
struct lifted_descriptors {
  std::vector<int> fds;
  ~lifted_descriptors() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

}  // namespace

pid_t spawn(const spawn_options& how) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  auto drop = [&](const std::string& name) {
    // The "=" keeps dropping PATH from also removing PATH_EXTRA.
    const std::string prefix = name + "=";
    env_text.erase(std::remove_if(env_text.begin(), env_text.end(),
                                  [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }),
                   env_text.end());
  };
  // Removals come before additions, so a name in both lists ends up set.
  for (const auto& name : how.unset) drop(name);
  for (const auto& [name, value] : how.env) {
    drop(name);
    env_text.push_back(name + "=" + value);
  }
  // These pointers look into the strings of env_text and arg_text, so neither vector may change
  // before the spawn call.
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{how.program};
  arg_text.insert(arg_text.end(), how.args.begin(), how.args.end());
  for (auto& s : arg_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  spawn_setup setup;
  // Starting at 2 keeps the copies clear of the standard streams. With targets 3 and 4, highest is
  // 4 and copies start at 5.
  int highest = 2;
  for (const auto& [to, from] : how.descriptors) highest = std::max(highest, to);
  lifted_descriptors lifted;
  for (const auto& [to, from] : how.descriptors) {
    // A negative source gives the child /dev/null at that number.
    if (from < 0) {
      posix_spawn_file_actions_addopen(&setup.actions, to, "/dev/null", O_RDWR, 0);
      continue;
    }
    const int copy = fcntl(from, F_DUPFD_CLOEXEC, highest + 1);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), "cannot run " + how.program);
    lifted.fds.push_back(copy);
    // dup2 onto the number clears close-on-exec in the child.
    posix_spawn_file_actions_adddup2(&setup.actions, copy, to);
  }
  for (int fd : how.closed) posix_spawn_file_actions_addclose(&setup.actions, fd);
  // Added last, so it also closes placed descriptors numbered close_from or higher.
  if (how.close_from >= 3) posix_spawn_file_actions_addclosefrom_np(&setup.actions, how.close_from);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // A parent that ignores SIGPIPE would otherwise pass that on.
  sigaddset(&defaults, SIGPIPE);
  // The empty mask keeps the child from inheriting signals blocked in the calling thread.
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (how.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its pid.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  pid_t pid = -1;
  // A name without a slash, such as "camtap", is looked up in PATH; "./camtap" is used as it
  // stands.
  const bool search = how.program.find('/') == std::string::npos;
  const int error = search ? posix_spawnp(&pid, how.program.c_str(), &setup.actions, &setup.attributes,
                                          argv.data(), envp.data())
                           : posix_spawn(&pid, how.program.c_str(), &setup.actions, &setup.attributes,
                                         argv.data(), envp.data());
  // posix_spawn returns its error number, so errno is not consulted here.
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot run " + how.program);
  return pid;
}

}  // namespace camtap
