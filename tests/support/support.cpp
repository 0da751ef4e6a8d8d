// SPDX-License-Identifier: MIT
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {

namespace {
// Lets tests see what a program does from outside: text printed through GLib, bytes written to a
// descriptor, the messages in those bytes, and whether a process has emptied its standard input.
// Console text goes through handlers into two shared strings under one lock, while a
// descriptor_pipe drains its pipe on a thread of its own and wakes waiters. The rest prepares
// runs: temporary folders kept until the program ends, stretched deadlines, launch settings for
// the emulated camera, and plug-in folders with chosen files left out.
std::mutex console_lock;
std::string captured_out, captured_err;
void on_print(const gchar* text) {
  std::lock_guard hold(console_lock);
  captured_out += text;
}
void on_printerr(const gchar* text) {
  std::lock_guard hold(console_lock);
  captured_err += text;
}
}  // namespace

// The handlers and both strings belong to the whole process, so captures must not overlap: a
// second one clears the first one's text, and whichever ends first takes the handlers away from
// both.
console_capture::console_capture() {
  std::lock_guard hold(console_lock);
  captured_out.clear();
  captured_err.clear();
  g_set_print_handler(on_print);
  g_set_printerr_handler(on_printerr);
}

console_capture::~console_capture() {
  g_set_print_handler(nullptr);
  g_set_printerr_handler(nullptr);
}

std::string console_capture::out() const {
  std::lock_guard hold(console_lock);
  return captured_out;
}

std::string console_capture::err() const {
  std::lock_guard hold(console_lock);
  return captured_err;
}

descriptor_pipe::descriptor_pipe(int target) : target_(target), saved_(dup(target)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // Keep both ends clear of the low numbers, which may be the target itself.
  read_end_ = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  const int write_end = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  close(fds[0]);
  close(fds[1]);
  // dup2 leaves the target without close-on-exec, so a child started now inherits it as a write
  // end. The reader sees end of file only when such children have closed it too, and the
  // destructor's join waits for that.
  dup2(write_end, target_);
  close(write_end);
  reader_ = std::thread([this] {
    std::uint8_t chunk[1 << 16];
    for (;;) {
      const ssize_t n = read(read_end_, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard hold(lock_);
      bytes_.insert(bytes_.end(), chunk, chunk + n);
      arrived_.notify_all();
    }
  });
}

descriptor_pipe::~descriptor_pipe() {
  // Restoring the descriptor closes the last write end, which ends the reader.
  if (saved_ >= 0) {
    dup2(saved_, target_);
    close(saved_);
  } else {
    // saved_ is -1 when the target was not open at construction; closing it restores that state
    // and still drops this process's write end.
    close(target_);
  }
  reader_.join();
  close(read_end_);
}

std::vector<std::uint8_t> descriptor_pipe::bytes() const {
  std::lock_guard hold(lock_);
  return bytes_;
}

bool descriptor_pipe::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock hold(lock_);
  // The count is of all bytes since construction, not of new ones, and is checked before waiting,
  // so bytes that arrived earlier satisfy it at once.
  return arrived_.wait_for(hold, timeout, [&] { return bytes_.size() >= count; });
}

std::string wire_message::text() const {
  std::string s(payload.begin(), payload.end());
  // Without a NUL, find gives npos and substr keeps the whole payload.
  return s.substr(0, s.find('\0'));
}

std::vector<wire_message> split_messages(const std::vector<std::uint8_t>& bytes, std::size_t* rest) {
  std::vector<wire_message> messages;
  std::size_t at = 0;
  while (bytes.size() - at >= header_size) {
    const reader_input_header h = unpack_header(&bytes[at]);
    // With a payload_length of 100 and only 60 bytes behind the header, the loop stops with `at`
    // still on that header, so rest becomes header_size + 60 and the caller can retry once more
    // has arrived.
    if (bytes.size() - at - header_size < h.payload_length) break;
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at + header_size);
    messages.push_back({h, {begin, begin + h.payload_length}});
    at += header_size + h.payload_length;
  }
  if (rest != nullptr) *rest = bytes.size() - at;
  return messages;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// The folders make_temp_dir made, removed when the test program ends, unless a test
// failed: then they stay for a look at what it left, and the program says where.
class made_dirs {
 public:
  void add(const std::string& dir) {
    std::lock_guard hold(lock_);
    dirs_.push_back(dir);
  }
  ~made_dirs() {
    // A forked child (a death test) ends with the folders still its parent's.
    if (getpid() != owner_ || dirs_.empty()) return;
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::fprintf(stderr, "a test failed; its program's temporary folders are kept:");
      for (const auto& dir : dirs_) std::fprintf(stderr, " %s", dir.c_str());
      std::fprintf(stderr, "\n");
      return;
    }
    for (const auto& dir : dirs_) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }

 private:
  std::mutex lock_;
  std::vector<std::string> dirs_;
  const pid_t owner_ = getpid();
};

}  // namespace

std::string make_temp_dir() {
  // Made with the first folder, after gtest's own state, and so destroyed before it.
  static made_dirs made;
  std::string pattern = std::string(g_get_tmp_dir()) + "/camtap-test-XXXXXX";
  // g_mkdtemp writes the name it chose over the X's in place, so pattern holds the real path
  // afterwards.
  if (g_mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  made.add(pattern);
  return pattern;
}

bool input_read(pid_t pid, std::chrono::milliseconds timeout) {
  // The pipe opened anew through /proc: a second reader that reads nothing, only asks
  // how much waits.
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  const int pipe = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (pipe < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool read = false;
  for (;;) {
    int waiting = 0;
    if (ioctl(pipe, FIONREAD, &waiting) != 0) break;
    // The pipe is asked before the clock is looked at, so even a zero timeout gets one check, and
    // an empty pipe counts as read past the deadline.
    if ((read = waiting == 0) || std::chrono::steady_clock::now() >= deadline) break;
    poll(nullptr, 0, 5);
  }
  close(pipe);
  return read;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds deadline) {
  // Worked out once, on the first call, so later changes to the variable do nothing. Text that is
  // no number gives 0, and anything below 2 becomes 1: 200 ms turns into 1000 ms with "5" and
  // stays 200 ms with "0".
  static const long factor = [] {
    const char* text = std::getenv("CAMTAP_TEST_TIME_SCALE");
    const long value = text == nullptr ? 1 : std::atol(text);
    return value > 1 ? value : 1;
  }();
  return deadline * factor;
}

}  // namespace test

namespace test {

std::vector<std::vector<std::uint8_t>> payloads(const std::vector<camtap::data_frame>& frames) {
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& f : frames) bytes.push_back(f.bytes);
  return bytes;
}

camtap::launch camtap_on_camera(std::vector<std::string> args,
                                std::vector<std::pair<std::string, std::string>> env) {
  env.emplace_back("LD_PRELOAD", FAKECAM_LIBRARY);
  camtap::launch how;
  how.program = CAMTAP_BINARY;
  how.args = std::move(args);
  how.env = std::move(env);
  return how;
}

camtap::launch recorder_on_camera(std::vector<std::string> args,
                                  std::vector<std::pair<std::string, std::string>> env) {
  camtap::launch how = camtap_on_camera(std::move(args), std::move(env));
  how.program = RECORDER_BINARY;
  how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  return how;
}

plugin_farm plugins_without(const std::string& file) { return plugins_without(std::vector<std::string>{file}); }

plugin_farm plugins_without(const std::vector<std::string>& files) {
  // The registry is filled by gst_init, which must have run before this call. The folder that
  // holds coreelements is then taken as the one to mirror.
  GstPlugin* core = gst_registry_find_plugin(gst_registry_get(), "coreelements");
  if (core == nullptr) throw std::runtime_error("no coreelements plug-in");
  const std::filesystem::path system_dir = std::filesystem::path(gst_plugin_get_filename(core)).parent_path();
  gst_object_unref(core);
  plugin_farm farm{make_temp_dir(), make_temp_dir() + "/registry.bin"};
  for (const auto& entry : std::filesystem::directory_iterator(system_dir)) {
    // Names are compared whole, extension included; one that matches no entry leaves nothing out
    // and raises no error.
    if (std::find(files.begin(), files.end(), entry.path().filename().string()) != files.end()) continue;
    std::filesystem::create_symlink(entry.path(), farm.dir + "/" + entry.path().filename().string());
  }
  return farm;
}

}  // namespace test
