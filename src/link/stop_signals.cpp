// SPDX-License-Identifier: MIT
// SIGTERM and SIGINT: blocked in every thread, taken by one thread of their own.
//
// Threads. The stop-signal thread writes nothing itself: it waits, within a bound, for
// the messages being written (close_link), and then ends the process by the signal.
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "base/diag.h"
#include "base/threads.h"
#include "link/ending.h"
#include "link/events.h"
#include "link/sender.h"

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The one thread that takes SIGTERM and SIGINT; every other thread blocks them.
void end_on_stop_signals() {
  const sigset_t set = stop_signals();
  int number = 0;
  while (sigwait(&set, &number) != 0) {
  }
  channel::close_link();
  // The process ends by the signal itself, as the parent expects of one.
  std::signal(number, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(number);
  _exit(128 + number);
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void catch_stop_signals() {
  channel::start_event_writer();
  if (const int refused = start_detached(end_on_stop_signals); refused != 0) {
    // Without their thread the signals end the process at once, as by default: the
    // message being written may be cut, but nothing keeps camtap from ending.
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    console_err(gate::always, "camtap: no thread could be started for SIGTERM and SIGINT (%s): they end camtap at once\n",
                g_strerror(refused));
  }
}
