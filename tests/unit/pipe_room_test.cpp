// SPDX-License-Identifier: MIT
// The room in a real pipe: whenever pipe_room says a write fits, the kernel takes it
// whole without waiting (the write end is non-blocking here, so a wait shows as a short
// write or EAGAIN).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <vector>

#include "link/pipe_room.h"

namespace {

class PipeRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(fds_[1], F_SETPIPE_SZ, capacity), capacity);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  // A write as the sender makes it, recorded with what the kernel took.
  ssize_t write_bytes(pipe_room& room, std::size_t n) {
    const std::vector<char> bytes(n, 'x');
    const ssize_t taken = write(fds_[1], bytes.data(), n);
    if (taken > 0) room.wrote(static_cast<std::size_t>(taken));
    return taken;
  }
  std::size_t read_bytes(std::size_t n) {
    std::vector<char> bytes(n);
    const ssize_t got = read(fds_[0], bytes.data(), n);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  int unread() {
    int n = 0;
    ioctl(fds_[0], FIONREAD, &n);
    return n;
  }

  static constexpr int capacity = 64 * 1024;
  int fds_[2] = {-1, -1};
};

// Writes of a page and a half and a byte take two pages each (the half page left in the
// second is too small for the next write's end): counted in bytes, the full pipe has
// room for two more.
TEST_F(PipeRoom, CountsPagesWhereBytesWouldSayAFullPipeHasRoom) {
  pipe_room room(fds_[1]);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = page + page / 2 + 1;
  int written = 0;
  while (room.has_pages(room.pages_of(size))) {
    ASSERT_EQ(write_bytes(room, size), static_cast<ssize_t>(size)) << "after " << written << " writes";
    ++written;
  }
  EXPECT_GT(written, 0);
  EXPECT_GE(static_cast<std::size_t>(capacity - unread()), size) << "the bytes free would take another write";
  errno = 0;
  const ssize_t taken = write(fds_[1], std::vector<char>(size).data(), size);
  EXPECT_TRUE(taken == -1 ? errno == EAGAIN : taken < static_cast<ssize_t>(size)) << "the kernel had no page for it";
}

// Writes and reads of many sizes, in an order drawn once: a "fits" is never wrong, and
// a pipe the reader keeps emptying has room.
TEST_F(PipeRoom, NeverSaysAWriteFitsThatWouldWait) {
  pipe_room room(fds_[1]);
  std::mt19937 draw(20261218);
  std::uniform_int_distribution<std::size_t> write_size(1, 20000), read_size(0, 30000);
  int fitted = 0, refused = 0;
  for (int step = 0; step < 5000; ++step) {
    const std::size_t size = write_size(draw);
    if (room.has_pages(room.pages_of(size))) {
      ASSERT_EQ(write_bytes(room, size), static_cast<ssize_t>(size)) << "step " << step;
      ++fitted;
    } else {
      ++refused;
    }
    if (step % 3 != 0) read_bytes(read_size(draw));
  }
  EXPECT_GT(fitted, 1000);
  EXPECT_GT(refused, 100);
  while (read_bytes(capacity) > 0) {
  }
  EXPECT_TRUE(room.has_pages(capacity / sysconf(_SC_PAGESIZE))) << "an empty pipe has all its pages";
}

// The pipe is asked only when the count runs out, not on every write.
TEST_F(PipeRoom, AsksThePipeOnlyWhenItsCountRunsOut) {
  pipe_room room(fds_[1]);
  const int writes = 1000;
  for (int i = 0; i < writes; ++i) {
    ASSERT_TRUE(room.has_pages(room.pages_of(1000)));
    ASSERT_EQ(write_bytes(room, 1000), 1000);
    ASSERT_EQ(read_bytes(1000), 1000u);
  }
  EXPECT_LE(room.asked(), static_cast<unsigned long>(writes / 10));
}

}  // namespace
