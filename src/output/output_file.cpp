// SPDX-License-Identifier: MIT
#include "output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/diag.h"

std::string open_refusal(const char* name, int error_number) {
  struct stat link;
  // ELOOP also comes from a loop of links among the parent folders, so lstat checks that the last
  // name itself is a link.
  if (error_number == ELOOP && lstat(name, &link) == 0 && S_ISLNK(link.st_mode))
    return "it is a symbolic link, which camtap does not write through";
  return g_strerror(error_number);
}

forwarder::output_copy::output_copy(const char* name) : name_(name) {
  fd_ = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  // A non-blocking, write-only open of a FIFO without a reader fails with ENXIO instead of
  // waiting.
  if (fd_ < 0 && errno == ENXIO) {
    defer_fifo();
    return;
  }
  if (fd_ < 0) {
    report_cannot_create(errno);
    return;
  }
  // Left non-blocking, a full FIFO would fail with EAGAIN, which write() takes as a final error.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

forwarder::output_copy::~output_copy() {
  if (fd_ >= 0 && ::close(fd_) != 0) report_write_error(errno);
  if (fifo_ >= 0) ::close(fifo_);
}

void forwarder::output_copy::write(const std::uint8_t* bytes, std::size_t size) {
  // If this open fails, both descriptors are -1, so later buffers return below without another
  // report.
  if (fifo_ >= 0) open_fifo();
  if (fd_ < 0 || failed_) return;
  while (size > 0) {
    const ssize_t n = ::write(fd_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so ENOSPC is reported in its place.
      report_write_error(n < 0 ? errno : ENOSPC);
      return;
    }
    // After a short write the rest is retried: 4096 of 5000 bytes taken leaves 904.
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void forwarder::output_copy::defer_fifo() {
  fifo_ = ::open(name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat found;
  // Sockets give ENXIO too, so the held descriptor's own type decides.
  if (fifo_ >= 0 && fstat(fifo_, &found) == 0 && S_ISFIFO(found.st_mode)) return;
  if (fifo_ >= 0) ::close(fifo_);
  fifo_ = -1;
  report_cannot_create(ENXIO);
}

void forwarder::output_copy::open_fifo() {
  // This path is itself a link, so the open below must go without O_NOFOLLOW.
  g_autofree gchar* held = g_strdup_printf("/proc/self/fd/%d", fifo_);
  fd_ = ::open(held, O_WRONLY | O_CLOEXEC);
  // Saved first, since close() may overwrite errno.
  const int error_number = errno;
  ::close(fifo_);
  fifo_ = -1;
  if (fd_ < 0) report_cannot_create(error_number);
}

void forwarder::output_copy::report_cannot_create(int error_number) {
  console_err(gate::always, "camtap: cannot create output file '%s': %s\n", name_.c_str(),
              open_refusal(name_.c_str(), error_number).c_str());
}

void forwarder::output_copy::report_write_error(int error_number) {
  if (failed_) return;
  failed_ = true;
  console_err(gate::always, "camtap: cannot write output file '%s': %s; nothing more is written to it\n",
              name_.c_str(), g_strerror(error_number));
}
