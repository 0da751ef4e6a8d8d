// SPDX-License-Identifier: MIT
// The C library's own functions behind the ones this library replaces. The
// library's own work always goes through these, or it would re-enter itself.
#pragma once

#include <dlfcn.h>
#include <sys/types.h>

namespace fakecam::real {

// RTLD_NEXT searches the libraries loaded after the calling one, which skips the replacement of
// the same name here and finds the C library's. dlsym returns null for a name it cannot find.
template <typename F>
F* next(const char* name) {
  return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

// Defines a wrapper that looks its function up on the first call and keeps the pointer. `name` is
// both the wrapper's name and the symbol sought, so it has to match the exported spelling.
#define FAKECAM_REAL(ret, name, params, args)            \
  inline ret name params {                               \
    using fn_t = ret params;                             \
    static fn_t* fn = next<fn_t>(#name);                 \
    return fn args;                                      \
  }

FAKECAM_REAL(int, open, (const char* path, int flags, mode_t mode), (path, flags, mode))
FAKECAM_REAL(int, openat, (int dirfd, const char* path, int flags, mode_t mode), (dirfd, path, flags, mode))
FAKECAM_REAL(int, close, (int fd), (fd))
FAKECAM_REAL(int, dup, (int fd), (fd))
FAKECAM_REAL(int, dup2, (int fd, int to), (fd, to))
FAKECAM_REAL(int, dup3, (int fd, int to, int flags), (fd, to, flags))
FAKECAM_REAL(int, fcntl, (int fd, int cmd, long arg), (fd, cmd, arg))
FAKECAM_REAL(void*, mmap, (void* addr, size_t len, int prot, int flags, int fd, off_t off),
             (addr, len, prot, flags, fd, off))
FAKECAM_REAL(int, munmap, (void* addr, size_t len), (addr, len))
FAKECAM_REAL(ssize_t, read, (int fd, void* buf, size_t len), (fd, buf, len))
FAKECAM_REAL(int, ioctl, (int fd, unsigned long request, void* arg), (fd, request, arg))

#undef FAKECAM_REAL

}  // namespace fakecam::real
