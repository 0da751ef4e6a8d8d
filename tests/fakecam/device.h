// SPDX-License-Identifier: MIT
// The emulated V4L2 capture device behind the replaced C library calls. Every
// function here sets errno and returns -1 (or MAP_FAILED) on failure.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace fakecam {

// A path emulated (FAKE_V4L2_DEVICE's, default /dev/video0).
bool is_device_path(const char* path);
// N of the character device 81:N behind an emulated path, or behind a descriptor of one.
unsigned path_minor(const char* path);
unsigned fd_minor(int fd);
// /sys/dev/char/81:N/uevent of an emulated device, which tools read to learn what it is.
bool is_uevent_path(const char* path);
std::string uevent_text(const char* path);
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
// Whether capture is running for the open file behind `fd` (a real device
// reports POLLERR before it is).
bool device_streaming(int fd);
// A descriptor readable exactly while control events wait for the open file behind
// `fd` (what POLLPRI reports), or -1.
int device_event_fd(int fd);

}  // namespace fakecam
