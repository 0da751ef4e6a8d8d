// SPDX-License-Identifier: MIT
// A private PipeWire daemon for a test: its own process, its own runtime directory
// (a temporary one: no system service, no D-Bus session), the project's own config
// (tests/support/pipewire/daemon.conf) with two camera nodes, and WirePlumber with a
// config of the project's own as the session manager that links streams to their
// targets as on a desktop. Nothing here uses camtap's code.
//
//   node "test-camera"  PipeWire's test picture (SPA videotestsrc): RGB or UYVY, any size
//   node "fake-camera"  PipeWire's V4L2 source over the emulated camera (libfakecam
//                       preloaded into the daemon; FAKE_V4L2_* from `env`)
//
// A consumer names its node with pipewiresrc target-object= (node.name or
// object.serial) and must say stream-properties="props,media.type=Video": WirePlumber
// 0.4 links only streams of the target's media type, and pipewiresrc 0.3.65 says none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct pipewire_options {
  // Preloads libfakecam into the daemon, so that its node "fake-camera" exists.
  bool camera = true;
  // More environment for the daemon, such as FAKE_V4L2_FORMATS or FAKE_V4L2_TRACE.
  std::vector<std::pair<std::string, std::string>> env;
  // Starts WirePlumber; without it nothing links a stream (pw-link can).
  bool session_manager = true;
};

class pipewire_daemon {
 public:
  explicit pipewire_daemon(pipewire_options options = {});
  ~pipewire_daemon();
  pipewire_daemon(const pipewire_daemon&) = delete;
  pipewire_daemon& operator=(const pipewire_daemon&) = delete;

  // Empty once the daemon answers on its socket; otherwise what went wrong.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  // What a client process needs in its environment to reach this daemon
  // (XDG_RUNTIME_DIR, and PIPEWIRE_RUNTIME_DIR, which takes precedence over it).
  std::vector<std::pair<std::string, std::string>> client_env() const;
  const std::string& runtime_dir() const { return runtime_dir_; }
  std::string socket_path() const { return runtime_dir_ + "/pipewire-0"; }

  // A new descriptor connected to the daemon's socket, as the camera portal's
  // OpenPipeWireRemote hands one out (for pipewiresrc fd=); -1 on failure.
  int connect() const;

  // Runs a PipeWire tool (pw-cli, pw-dump, pw-link ...) against this daemon and returns
  // its standard output, or nothing when it fails or outlives the timeout.
  std::optional<std::string> tool(const std::vector<std::string>& argv,
                                  std::chrono::seconds timeout = std::chrono::seconds(10)) const;
  // A node's object.serial (what target-object= takes besides node.name), or "".
  std::string serial_of(const std::string& node_name) const;
  // Takes a node away (pw-cli destroy), as an unplug does; true once it is gone.
  bool remove_node(const std::string& node_name) const;
  // Makes the node "fake-camera" again as daemon.conf makes it, under a new id and
  // serial, as a camera plugged back in comes back; true once it is there.
  bool add_camera_node() const;

  // Stops WirePlumber, then the daemon: SIGTERM, SIGKILL past a deadline. True when
  // both exited by themselves with status 0, so a test sees a daemon that crashed
  // under it. Called by the destructor when a test did not.
  bool stop();
  // Whether the daemon process is still there.
  bool running() const;
  // Sends the daemon process `number` (SIGSTOP to freeze it, SIGKILL to kill it). A
  // daemon stopped so is let go on by stop() (and so by the destructor) on every way out
  // of a test, before it is asked to end.
  void signal_daemon(int number);
  // What the daemon and WirePlumber printed (warnings and errors).
  std::string log() const;

 private:
  struct process {
    pid_t pid = -1;
    int pidfd = -1;
  };
  process spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                int out, int err) const;
  bool wait_for_socket(int watch, std::chrono::steady_clock::time_point deadline);
  // Waits for the process to end (after a SIGTERM when `terminate`), with a SIGKILL
  // past the deadline; its exit status, or -1 when a signal ended it.
  static int finish(process& p, bool terminate, std::chrono::steady_clock::time_point deadline);

  std::string root_, runtime_dir_, error_;
  process daemon_, policy_;
  bool stopped_ = false;
};

}  // namespace test
