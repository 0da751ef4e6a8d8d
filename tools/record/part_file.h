// SPDX-License-Identifier: MIT
// The recording's file while it is written: a new file beside the target (see
// part_name), renamed to the target only once it holds frames. A file already at the
// target is thus never touched by a failure or a signal; SIGKILL leaves the part file
// behind, readable up to the cut.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace record {

class part_file {
 public:
  // Creates the part file for `target` (never an existing one); null with `*error` set
  // to the reason when it cannot.
  static std::unique_ptr<part_file> create(const std::string& target, std::string* error);
  ~part_file();  // removes the part file unless it was put in place or kept
  part_file(const part_file&) = delete;
  part_file& operator=(const part_file&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const;  // bytes in it now

  // Flushes it to the disk and renames it to the target. Without `overwrite` a file
  // that appeared at the target meanwhile stays, and so does the part file: false with
  // `*error` set, as for any failure.
  bool put_in_place(bool overwrite, std::string* error);
  // Leaves it under its own name.
  void keep() { settled_ = true; }

 private:
  part_file(std::string target, std::string path, int fd);

  std::string target_;
  std::string path_;
  int fd_;
  bool settled_ = false;
};

// Part files an earlier recording of `target` left behind (killed, or unable to rename
// them), by path, oldest name first.
std::vector<std::string> leftover_parts(const std::string& target);

}  // namespace record
