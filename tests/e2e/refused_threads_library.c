// SPDX-License-Identifier: MIT
// Preloaded by the end-to-end tests: the first REFUSED_THREAD_STARTS threads started
// through std::thread (camtap's own threads) are refused with EAGAIN, as the system
// refuses them when it runs out of memory or tasks; every other thread starts. The
// std::thread is told apart by libstdc++ among its callers, so a sanitizer's wrapper
// in between changes nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

static atomic_long refused;

static int from_std_thread(void) {
  void* callers[6];
  const int count = backtrace(callers, 6);
  for (int i = 1; i < count; ++i) {
    Dl_info info;
    if (dladdr(callers[i], &info) != 0 && info.dli_fname != NULL && strstr(info.dli_fname, "libstdc++") != NULL)
      return 1;
  }
  return 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int (*next)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (next == NULL) next = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  const char* limit = getenv("REFUSED_THREAD_STARTS");
  if (limit != NULL && from_std_thread() && atomic_fetch_add(&refused, 1) < atol(limit)) return EAGAIN;
  return next(thread, attr, start, arg);
}
