// SPDX-License-Identifier: MIT
// The floor of the camera H.264 case: the least a program can do to move the camera's
// own H.264 frames into a pipe. Per frame: wait, dequeue, one write, queue again.
// No copy, no GStreamer: what camtap and its peers cost above this is their own
// overhead.
//
//   camtap_bench_floor [--messages] DEVICE FOURCC WIDTH HEIGHT FRAMES
//
// Bare frames go to standard output. With --messages each frame goes to descriptor 4
// as camtap's data messages instead, header and payload in one writev, so that a
// parent reads it exactly as it reads camtap.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camtap/protocol.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "camtap_bench_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ioctl(fd, request, arg);
  while (r == -1 && errno == EINTR);
  return r;
}

// Completes a write the pipe took only in part; normally the first write takes it all.
void write_all(const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("write");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A frame as camtap sends it: data messages of at most max_payload bytes, the last
// shorter (empty if need be) so the parent knows where the frame ends.
void write_messages(const unsigned char* p, size_t n, std::uint64_t ms) {
  camtap::reader_input_header header;
  header.type = camtap::READER_INPUT_DATA;
  header.param1 = header.param2 = ms;
  for (;;) {
    const size_t chunk = n < camtap::max_payload ? n : camtap::max_payload;
    header.payload_length = static_cast<std::uint16_t>(chunk);
    auto head = camtap::pack_header(header);
    iovec parts[2] = {{head.data(), head.size()}, {const_cast<unsigned char*>(p), chunk}};
    int count = chunk > 0 ? 2 : 1;
    iovec* part = parts;
    while (count > 0) {  // normally the first writev takes it all
      const ssize_t w = writev(camtap::data_fd, part, count);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) die("writev");
      size_t left = static_cast<size_t>(w);
      for (; count > 0 && left >= part->iov_len; ++part, --count) left -= part->iov_len;
      if (count > 0) {
        part->iov_base = static_cast<char*>(part->iov_base) + left;
        part->iov_len -= left;
      }
    }
    p += chunk;
    n -= chunk;
    if (camtap::ends_buffer(chunk)) return;
  }
}

constexpr unsigned buffer_count = 4;

}  // namespace

int main(int argc, char** argv) {
  const bool messages = argc > 1 && std::strcmp(argv[1], "--messages") == 0;
  if (messages) {
    --argc;
    ++argv;
  }
  if (argc != 6 || std::strlen(argv[2]) != 4) {
    std::fprintf(stderr, "usage: camtap_bench_floor [--messages] DEVICE FOURCC WIDTH HEIGHT FRAMES\n");
    return 2;
  }
  const char* f = argv[2];
  const long frames = std::atol(argv[5]);
  const int fd = open(argv[1], O_RDWR);
  if (fd < 0) die("open");

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = v4l2_fourcc(f[0], f[1], f[2], f[3]);
  format.fmt.pix.width = static_cast<unsigned>(std::atoi(argv[3]));
  format.fmt.pix.height = static_cast<unsigned>(std::atoi(argv[4]));
  if (xioctl(fd, VIDIOC_S_FMT, &format) == -1) die("VIDIOC_S_FMT");

  v4l2_requestbuffers request{};
  request.count = buffer_count;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd, VIDIOC_REQBUFS, &request) == -1) die("VIDIOC_REQBUFS");
  void* maps[32] = {};
  for (unsigned i = 0; i < request.count && i < 32; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (xioctl(fd, VIDIOC_QUERYBUF, &buf) == -1) die("VIDIOC_QUERYBUF");
    maps[i] = mmap(nullptr, buf.length, PROT_READ, MAP_SHARED, fd, buf.m.offset);
    if (maps[i] == MAP_FAILED) die("mmap");
    if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) die("VIDIOC_QBUF");
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, VIDIOC_STREAMON, &type) == -1) die("VIDIOC_STREAMON");

  for (long n = 0; n < frames; ++n) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 2000) <= 0) die("poll");
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_DQBUF, &buf) == -1) {
      if (errno == EAGAIN) {
        --n;
        continue;
      }
      die("VIDIOC_DQBUF");
    }
    const auto* frame = static_cast<const unsigned char*>(maps[buf.index]);
    if (messages)
      write_messages(frame, buf.bytesused,
                     static_cast<std::uint64_t>(buf.timestamp.tv_sec) * 1000 + buf.timestamp.tv_usec / 1000);
    else
      write_all(frame, buf.bytesused);
    if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) die("VIDIOC_QBUF");
  }
  return 0;
}
