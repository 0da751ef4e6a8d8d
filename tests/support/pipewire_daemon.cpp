// SPDX-License-Identifier: MIT
#include "pipewire_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "camtap/spawn.h"

namespace test {

namespace {

using clock = std::chrono::steady_clock;

// Runs a private PipeWire daemon, and WirePlumber when asked, in a temporary directory, for tests
// to connect to, query, signal and stop. The constructor starts the daemon, waits for its socket
// and then for one answered request, and only then starts WirePlumber; a failure is left as text
// in error_. Processes go through spawn() and finish(), which keep a pidfd beside the pid so that
// waits can have a deadline. tool() runs one client to its end, and the node methods are built on
// it.
int remaining_ms(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A file that cannot be opened reads as empty, so log() also works when WirePlumber was never
// started.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for a process to end or the deadline to pass; true when it ended.
bool wait_for_exit(int pidfd, clock::time_point deadline) {
  // A pidfd turns readable when its process ends. Nothing is reaped here, so finish() can still
  // collect the status. An interrupted poll goes on with the time left, not with a fresh timeout.
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// The caller keeps `out` and `err` and closes its own copies. The pidfd in the result is closed by
// finish(), which must be called once for each started process.
pipewire_daemon::process pipewire_daemon::spawn(const std::vector<std::string>& argv,
                                                const std::vector<std::pair<std::string, std::string>>& env,
                                                int out, int err) const {
  camtap::spawn_options how;
  how.program = argv.at(0);
  how.args = {argv.begin() + 1, argv.end()};
  // A client given PIPEWIRE_REMOTE would look for another socket.
  how.unset = {"PIPEWIRE_REMOTE"};
  how.env = env;
  how.descriptors = {{0, -1}, {1, out}, {2, err}};
  how.close_from = 3;
  process p;
  try {
    p.pid = camtap::spawn(how);
  } catch (const std::system_error&) {
    return p;  // no process: the callers see pid -1
  }
  // The child is not reaped before finish(), so even if it has already ended, its pid still names
  // it here.
  p.pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
  return p;
}

// Waits until the deadline, then kills, and reaps in either case. Returns the exit status, or -1
// when a signal ended the process. A process that never started gives 0, so stop() can succeed
// without WirePlumber. Resetting `p` makes a second call do nothing.
int pipewire_daemon::finish(process& p, bool terminate, clock::time_point deadline) {
  if (p.pid <= 0) return 0;
  if (terminate) kill(p.pid, SIGTERM);
  if (!wait_for_exit(p.pidfd, deadline)) kill(p.pid, SIGKILL);
  int status = 0;
  while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(p.pidfd);
  p = process{};
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pipewire_daemon::pipewire_daemon(pipewire_options options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "camtap-pipewire-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp: " + std::string(std::strerror(errno));
    return;
  }
  root_ = pattern;
  runtime_dir_ = root_ + "/run";
  mkdir(runtime_dir_.c_str(), 0700);
  // Watched before the daemon starts, so that its socket cannot appear unseen.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, runtime_dir_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    error_ = "inotify: " + std::string(std::strerror(errno));
    if (watch >= 0) close(watch);
    return;
  }

  // Its own config and nothing from the system's or the user's config folders.
  auto env = client_env();
  env.emplace_back("PIPEWIRE_CONFIG_DIR", PIPEWIRE_TEST_CONFIG_DIR);
  env.emplace_back("XDG_CONFIG_HOME", root_ + "/config");
  env.emplace_back("XDG_STATE_HOME", root_ + "/state");
  auto daemon_env = env;
  if (options.camera) {
    daemon_env.emplace_back("LD_PRELOAD", FAKECAM_LIBRARY);
    // Under the sanitizers the runtimes come preloaded with the library; PipeWire's own
    // leaks at exit are not this project's to report.
    daemon_env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0");
  }
  for (const auto& setting : options.env) daemon_env.push_back(setting);
  const std::string log_path = root_ + "/daemon.log";
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  daemon_ = spawn({"pipewire", "-c", "daemon.conf"}, daemon_env, log, log);
  const auto deadline = clock::now() + std::chrono::seconds(20);
  bool ready = daemon_.pid > 0 && wait_for_socket(watch, deadline);
  close(watch);
  // The socket is bound a moment before it listens, and the config's objects are made
  // before the daemon serves anyone: one answered request says both are done.
  while (ready && error_.empty()) {
    // The deadline is checked only after a failed request, so the last one can run about 5 seconds
    // past it.
    if (tool({"pw-cli", "info", "0"}, std::chrono::seconds(5))) break;
    if (!running() || clock::now() > deadline) error_ = "the daemon does not answer on " + socket_path();
  }
  // A daemon that ended early has already left its own message, which this must not replace.
  if (!ready && error_.empty()) error_ = "no socket from the daemon at " + socket_path();
  if (error_.empty() && options.session_manager) {
    env.emplace_back("WIREPLUMBER_CONFIG_DIR", std::string(PIPEWIRE_TEST_CONFIG_DIR) + "/wireplumber");
    int policy_log = open((root_ + "/wireplumber.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    policy_ = spawn({"wireplumber"}, env, policy_log, policy_log);
    if (policy_log >= 0) close(policy_log);
    if (policy_.pid <= 0) error_ = "wireplumber did not start";
  }
  if (log >= 0) close(log);
  // The local descriptor `log` hides the method of that name, hence this->.
  if (!error_.empty()) error_ += "\n" + this->log();
}

// Looks at the path before each wait. The watch is older than the daemon, so a socket that appears
// between the stat and the poll has left an event queued, and the poll returns at once.
bool pipewire_daemon::wait_for_socket(int watch, clock::time_point deadline) {
  pollfd fds[2] = {{watch, POLLIN, 0}, {daemon_.pidfd, POLLIN, 0}};
  struct stat st {};
  while (stat(socket_path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    int n = poll(fds, 2, remaining_ms(deadline));
    if (n == 0) return false;
    if (n < 0 && errno != EINTR) return false;
    // The pidfd shares the poll, so an early death is reported straight away instead of at the
    // deadline.
    if (fds[1].revents) {
      error_ = "the daemon ended before it made its socket";
      return false;
    }
    char events[4096];
    // Only the draining matters: events left unread would make every later poll return at once and
    // the loop spin. The watch is non-blocking, so the read fails once it is empty.
    while (read(watch, events, sizeof events) > 0) {
    }
  }
  return true;
}

// The processes go first, since their socket and logs live in the directory being removed.
pipewire_daemon::~pipewire_daemon() {
  if (!stopped_) stop();
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

std::vector<std::pair<std::string, std::string>> pipewire_daemon::client_env() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir_}, {"PIPEWIRE_RUNTIME_DIR", runtime_dir_}};
}

// A bare stream connection with nothing sent on it yet. The caller owns the descriptor; -1 means
// no connection.
int pipewire_daemon::connect() const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path().c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives the client's standard output, and only if it exited with 0 in time; any other outcome is
// nullopt.
std::optional<std::string> pipewire_daemon::tool(const std::vector<std::string>& argv,
                                                 std::chrono::seconds timeout) const {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  process p = spawn(argv, client_env(), out[1], -1);
  // With this copy open the read would never see the end of the output, and each call would run
  // into its timeout.
  close(out[1]);
  std::string text;
  const auto deadline = clock::now() + timeout;
  pollfd reader{out[0], POLLIN, 0};
  bool timed_out = false;
  while (p.pid > 0) {
    int n = poll(&reader, 1, remaining_ms(deadline));
    if (n == 0) {
      timed_out = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char chunk[4096];
    ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(out[0]);
  // The end of the output is not yet the end of the process, so a client that closed it may still
  // use the time left. After a timeout the deadline is now, and it is killed at once.
  int status = finish(p, false, timed_out ? clock::now() : deadline);
  if (timed_out || status != 0) return std::nullopt;
  return text;
}

std::string pipewire_daemon::serial_of(const std::string& node_name) const {
  auto info = tool({"pw-cli", "info", node_name});
  if (!info) return "";
  const std::string key = "object.serial = \"";
  size_t at = info->find(key);
  if (at == std::string::npos) return "";
  // Steps past the opening quote: object.serial = "57" then yields 57, up to the closing one.
  at += key.size();
  return info->substr(at, info->find('"', at) - at);
}

bool pipewire_daemon::remove_node(const std::string& node_name) const {
  // pw-cli destroys by id, which differs from the serial for a node made after the start.
  auto info = tool({"pw-cli", "info", node_name});
  const std::string key = "id: ";
  const size_t at = info ? info->find(key) : std::string::npos;
  if (at == std::string::npos) return false;
  // For "id: 34" with `at` at 10, the digits start at 14 and the line ends at 16, so the length is
  // 16 - 10 - 4 = 2.
  const std::string id = info->substr(at + key.size(), info->find('\n', at) - at - key.size());
  // pw-cli's own success is not enough: the node must also no longer be found by name.
  return tool({"pw-cli", "destroy", id}) && serial_of(node_name).empty();
}

bool pipewire_daemon::add_camera_node() const {
  // object.linger: the node stays when pw-cli, its maker, disconnects.
  return tool({"pw-cli", "create-node", "spa-node-factory",
               "{ factory.name=api.v4l2.source node.name=fake-camera media.class=Video/Source "
               "api.v4l2.path=/dev/video0 object.linger=1 }"}) &&
         !serial_of("fake-camera").empty();
}

bool pipewire_daemon::running() const {
  if (daemon_.pid <= 0) return false;
  pollfd p{daemon_.pidfd, POLLIN, 0};
  // With no timeout, 0 means that the process has not ended. A daemon frozen by SIGSTOP therefore
  // still counts as running.
  return poll(&p, 1, 0) == 0;
}

void pipewire_daemon::signal_daemon(int number) {
  if (daemon_.pid > 0) kill(daemon_.pid, number);
}

bool pipewire_daemon::stop() {
  stopped_ = true;
  // A frozen daemon could neither end nor serve WirePlumber's last requests.
  if (daemon_.pid > 0) kill(daemon_.pid, SIGCONT);
  // WirePlumber is the daemon's client, so it ends first, while the daemon can still answer it.
  // Each gets 5 seconds; one that has to be killed gives -1 and makes the result false.
  const int policy = finish(policy_, true, clock::now() + std::chrono::seconds(5));
  const int daemon = finish(daemon_, true, clock::now() + std::chrono::seconds(5));
  return policy == 0 && daemon == 0;
}

std::string pipewire_daemon::log() const {
  return "pipewire:\n" + read_all(root_ + "/daemon.log") + "wireplumber:\n" + read_all(root_ + "/wireplumber.log");
}

}  // namespace test
