// SPDX-License-Identifier: MIT
#include "part_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "recording.h"

namespace record {

namespace {

// rename() that never replaces: RENAME_NOREPLACE where the file system has it, else a
// hard link (which fails on an existing name) and the removal of the old name.
int rename_without_replacing(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

}  // namespace

part_file::part_file(std::string target, std::string path, int fd)
    : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}

std::unique_ptr<part_file> part_file::create(const std::string& target, std::string* error) {
  std::string path = part_name(target, static_cast<long>(getpid()));
  // O_EXCL: a name that exists (a file, or a link planted there) is never written through.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<part_file>(new part_file(target, std::move(path), fd));
}

part_file::~part_file() {
  if (!settled_) unlink(path_.c_str());
  close(fd_);
}

std::uint64_t part_file::size() const {
  struct stat st {};
  return fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool part_file::put_in_place(bool overwrite, std::string* error) {
  // On the disk before it takes the name, so that a crash cannot leave the name on an
  // empty file where the old one was.
  if (fsync(fd_) != 0 && errno != EINVAL) {
    *error = std::strerror(errno);
    return false;
  }
  const int renamed = overwrite ? rename(path_.c_str(), target_.c_str())
                                : rename_without_replacing(path_.c_str(), target_.c_str());
  if (renamed != 0) {
    *error = errno == EEXIST ? target_ + " appeared while recording and was left as it is"
                             : std::string(std::strerror(errno));
    return false;
  }
  settled_ = true;
  return true;
}

std::vector<std::string> leftover_parts(const std::string& target) {
  // part_name with the process id left out: ".STEM.part-" PID EXT.
  const std::string sample = part_name(target, 0);
  const std::size_t cut = sample.rfind(".part-0") + 6;
  const std::string dir_prefix = sample.substr(0, cut), ext = sample.substr(cut + 1);
  const std::size_t slash = dir_prefix.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : dir_prefix.substr(0, slash + 1);
  const std::string prefix = slash == std::string::npos ? dir_prefix : dir_prefix.substr(slash + 1);
  std::vector<std::string> found;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return found;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() + ext.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    const std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    found.push_back((slash == std::string::npos ? std::string() : dir) + name);
  }
  closedir(listing);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace record
