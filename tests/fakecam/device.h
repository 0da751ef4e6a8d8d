// SPDX-License-Identifier: MIT
// The emulated V4L2 capture device behind the replaced C library calls. Every
// function here sets errno and returns -1 (or MAP_FAILED) on failure.
#pragma once

#include "names.h"

#include <cstddef>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

namespace fakecam {

// N of the character device 81:N behind a descriptor of an emulated device.
unsigned fd_minor(int fd);
// /sys/dev/char/81:N/uevent of an emulated device, which tools read to learn what it is.
bool is_uevent_path(const char* path);
std::string uevent_text(const char* path);
// What an emulated name is now: a device's node, its by-id link, one of the
// directories holding the links, or a name of ours that is gone (an unplugged device,
// a node left by a replug elsewhere, a directory with no link left). Every other
// path is `other`, and belongs to the C library.
struct Name {
  enum class Kind { other, node, link, directory, gone } kind = Kind::other;
  unsigned minor = 0;  // node, link: the device's
  std::string path;    // node, link: the node's path, where the link leads
  std::string target;  // link: what it holds
};
Name lookup_name(const char* path);

struct DirectoryEntry {
  std::string name;
  unsigned char type;  // DT_DIR, DT_LNK
};
// What an emulated directory lists now, "." and ".." first.
std::vector<DirectoryEntry> directory_entries(Directory which);

// A character device 81:N, as the kernel would report it.
void fill_stat(unsigned minor, struct stat* st);

int device_open(const char* path, int flags);
bool is_device_fd(int fd);
// Closes a descriptor of the device; `really` false only forgets it (dup2 target).
int device_close(int fd, bool really = true);
// Registers `newfd`, just made by a real dup of `oldfd`, as a copy of the device.
void device_dup(int oldfd, int newfd);
int device_ioctl(int fd, unsigned long request, void* arg);
void* device_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
// Forgets a mapping of a driver buffer if that is what `addr` is.
void device_munmap(void* addr, size_t len);
// Whether the device behind `fd` was unplugged since it was opened: such a descriptor
// stays dead, whatever happens to the path.
bool device_gone(int fd);
// Whether capture is running for the open file behind `fd` (a real device
// reports POLLERR before it is).
bool device_streaming(int fd);
// A descriptor readable exactly while control events wait for the open file behind
// `fd` (what POLLPRI reports), or -1.
int device_event_fd(int fd);

}  // namespace fakecam
