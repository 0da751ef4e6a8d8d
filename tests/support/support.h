// SPDX-License-Identifier: MIT
// Test helpers: console capture, descriptor stand-ins, and reading the parent link.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.h"

namespace test {

// Collects what g_print and g_printerr print while it lives.
class console_capture {
 public:
  console_capture();
  ~console_capture();
  std::string out() const;
  std::string err() const;
};

// A pipe standing in for one of the program's descriptors (3 or 4), drained by a
// thread so that writers never block; the original descriptor comes back at the end.
class descriptor_pipe {
 public:
  explicit descriptor_pipe(int target);
  ~descriptor_pipe();
  // Everything written so far.
  std::vector<std::uint8_t> bytes() const;
  // Waits until at least `count` bytes have arrived or the timeout passes.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  int target_, saved_, read_end_;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::vector<std::uint8_t> bytes_;
  std::thread reader_;
};

struct wire_message {
  reader_input_header header;
  std::vector<std::uint8_t> payload;
  std::string text() const;  // payload up to its NUL
};

// Splits bytes into messages; `rest` gets the count of trailing bytes that do not form
// a whole message.
std::vector<wire_message> split_messages(const std::vector<std::uint8_t>& bytes, std::size_t* rest);

// Reads a whole file; empty when it does not exist.
std::string read_file(const std::string& path);

// A fresh empty directory under the temporary directory, removed when the test program
// ends (kept, and named on standard error, when a test failed).
std::string make_temp_dir();

// A deadline for camtap stretched by CAMTAP_TEST_TIME_SCALE, which the sanitized run
// sets where camtap runs several times slower. For how long to wait for something that
// must come, never for how soon it must come or for a span that must pass without it.
std::chrono::milliseconds scaled(std::chrono::milliseconds deadline);

// Waits until process `pid` has read all that waits on its standard input (a pipe),
// for up to `timeout`; false when something is still unread, or fd 0 is no pipe. camtap
// carries out one command before it reads the next, and reads none while a state change
// it was asked for is under way: so once a second command has been read, the first has
// taken effect. A bound can then count from when camtap took a command, not from when
// the test wrote it.
bool input_read(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace test

namespace test {

enum class codec { theora, h264 };

// Decodes the encoded buffers as the parent received them, in order, and hands each
// picture's luma plane to `visit`; false when no decoder could be made.
bool decode_pictures(const std::vector<std::vector<std::uint8_t>>& buffers, codec kind,
                     const std::function<void(const std::uint8_t* luma, int width, int height, int stride)>& visit);

// The mean luma of the decoded pictures from the `from`th on (counting from 0); -1 when
// none decoded there.
double mean_luma(const std::vector<std::vector<std::uint8_t>>& buffers, codec kind, std::size_t from = 0);

// Decodes the encoded buffers as the parent received them, in order, and reads the
// emulated camera's frame index from every decoded picture (none where a picture does
// not carry the pattern). Empty when the stream does not decode.
std::vector<std::optional<std::uint32_t>> decode_sequences(
    const std::vector<std::vector<std::uint8_t>>& buffers, codec kind);

// True when each index follows the previous one (modulo the loop length), allowing
// the gaps a live camera makes when it drops frames: only order is checked.
bool in_camera_order(const std::vector<std::optional<std::uint32_t>>& indices, std::uint32_t loop = 64);

}  // namespace test

namespace test {

// An Xvfb server of its own for a test that needs a display; stopped at the end.
class virtual_display {
 public:
  virtual_display();
  ~virtual_display();
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"
  // Grabs the whole screen as a PNG file (with ImageMagick's import); true on success.
  bool screenshot(const std::string& png_path) const;

 private:
  int pid_ = -1;
  std::string name_;
};

// Runs a command to its end (up to the timeout), returning its exit status or -1.
int run_command(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace test

#include "camtap/client.h"

namespace test {

// The buffers' bytes, for the decoders above.
std::vector<std::vector<std::uint8_t>> payloads(const std::vector<camtap::data_frame>& frames);

// camtap with the given options on the emulated camera (its settings in `env`).
camtap::launch camtap_on_camera(std::vector<std::string> args,
                                std::vector<std::pair<std::string, std::string>> env = {});
// camtap-record likewise, with no display to replay on.
camtap::launch recorder_on_camera(std::vector<std::string> args,
                                  std::vector<std::pair<std::string, std::string>> env = {});

// The installation's GStreamer plug-ins but one (`file`, such as "libgstplayback.so";
// all of them for ""), linked into a folder of their own, and a registry file for that
// folder alone: pass them as GST_PLUGIN_SYSTEM_PATH and GST_REGISTRY.
struct plugin_farm {
  std::string dir, registry;
};
plugin_farm plugins_without(const std::string& file);
plugin_farm plugins_without(const std::vector<std::string>& files);

}  // namespace test

#include <gtest/gtest.h>

namespace test {

// The sanitizers' reports, per test program. The sanitized runs set log_path in
// TSAN_OPTIONS, ASAN_OPTIONS and UBSAN_OPTIONS, so every instrumented process writes its
// reports to PATH.PID instead of a standard error that a test may throw away. Made
// before any thread starts, this gives the program's children (camtap, the recorder,
// and what they start) a path of their own, PATH-PID.CHILD; at the end it fails the
// program with every report its own process or its children wrote, printed in full.
// Where no log_path is set it does nothing.
class sanitizer_reports : public ::testing::Environment {
 public:
  sanitizer_reports();
  void TearDown() override;

 private:
  struct watched {
    const char* sanitizer;
    std::string dir, own, children;  // the directory, and the two file name prefixes
  };
  std::vector<watched> watched_;
};

}  // namespace test
