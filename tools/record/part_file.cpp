#include "part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace record
