// Test helpers: console capture, descriptor stand-ins, and reading the parent link.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/wire.h"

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

// A fresh empty directory under the temporary directory.
std::string make_temp_dir();

}  // namespace test
