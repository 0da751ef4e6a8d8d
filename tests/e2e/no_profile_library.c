// SPDX-License-Identifier: MIT
// Preloaded by the end-to-end tests: the encoding-profile library cannot be opened,
// as on an installation without it. camtap opens it by name at run time; any other
// dlopen goes through. The refused open leaves the loader's own error text behind.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

void* dlopen(const char* file, int mode) {
  static void* (*next)(const char*, int);
  if (next == NULL) next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  if (file != NULL && strcmp(file, "libgstpbutils-1.0.so.0") == 0) {
    return next("/nonexistent/libgstpbutils-1.0.so.0", mode);
  }
  return next(file, mode);
}
