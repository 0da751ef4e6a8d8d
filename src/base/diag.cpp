// SPDX-License-Identifier: MIT
#include "base/diag.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

#include "base/writer_queue.h"

GST_DEBUG_CATEGORY(camtap_debug);

namespace {

std::atomic<bool> verbose_on{false};
std::atomic<bool> debug_on{false};
std::atomic<bool> dumps_on{false};

using steady = std::chrono::steady_clock;

// What waits for the console's thread. A parent that reads neither output still gets
// every message on 3 and 4: at worst lines are lost here, counted, and said once the
// console moves again.
constexpr std::size_t queued_bytes_limit = 256 << 10;

struct line {
  int fd;
  std::string text;
};

void write_line(line& next);
void line_written(line& next);

// Guarded by the queue's lock. Where no thread could be started for the console, each
// line is written by the thread that has it, as it comes, so a report made under
// memory pressure still goes out.
struct console_queue : writer_queue<line> {
  console_queue() : writer_queue(write_line, line_written) {}
  std::size_t bytes = 0;
  unsigned long dropped = 0;
  steady::time_point progress = steady::now();
};
console_queue& q = *new console_queue;

void write_whole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // gone: the line is lost, as a console line may be
    done += static_cast<std::size_t>(n);
    std::lock_guard hold(q.lock);
    q.progress = steady::now();
  }
}

void write_line(line& next) { write_whole(next.fd, next.text); }

void line_written(line& next) {
  q.bytes -= next.text.size();
  if (q.dropped > 0 && q.items.empty()) {
    const std::string note = "camtap: " + std::to_string(q.dropped) +
                             " console lines were dropped: nobody read them\n";
    q.dropped = 0;
    q.bytes += note.size();
    q.items.push_back({STDERR_FILENO, note});
  }
}

void start_writer() { q.start(); }

void queue_line(int fd, std::string text) {
  start_writer();
  if (q.unthreaded) {
    write_whole(fd, text);
    return;
  }
  std::lock_guard hold(q.lock);
  if (q.bytes + text.size() > queued_bytes_limit) {
    ++q.dropped;
    return;
  }
  q.bytes += text.size();
  q.push({fd, std::move(text)});
}

// Formats only when the line is printed: most lines are gated off in a normal run.
// Through g_print and g_printerr, so whoever installed their handlers gets the line.
G_GNUC_PRINTF(3, 0) void print_gated(gate g, bool to_stderr, const char* format, va_list args) {
  if (!console_on(g)) return;
  g_autofree gchar* text = g_strdup_vprintf(format, args);
  if (to_stderr)
    g_printerr("%s", text);
  else
    g_print("%s", text);
}

void print_out(const gchar* text) { queue_line(STDOUT_FILENO, text); }
void print_err(const gchar* text) { queue_line(STDERR_FILENO, text); }

}  // namespace

void set_console_gates(bool verbose, bool debug) {
  verbose_on = verbose;
  debug_on = debug;
}

bool console_on(gate g) {
  switch (g) {
    case gate::verbose:
      return verbose_on;
    case gate::debug:
      return debug_on;
    case gate::either:
      return verbose_on || debug_on;
    case gate::always:
      return true;
  }
  return true;
}

void console(gate g, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_gated(g, false, format, args);
  va_end(args);
}

void console_err(gate g, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_gated(g, true, format, args);
  va_end(args);
}

void route_glib_printing() {
  start_writer();
  g_set_print_handler(print_out);
  g_set_printerr_handler(print_err);
}

bool flush_console(std::chrono::milliseconds patience) {
  const auto called = steady::now();
  std::unique_lock hold(q.lock);
  for (;;) {
    if (q.idle()) return true;
    const auto give_up = std::max(q.progress, called) + patience;
    if (steady::now() >= give_up) return false;
    q.changed.wait_until(hold, std::min(give_up, steady::now() + std::chrono::milliseconds(50)));
  }
}

void init_debug_category() {
  if (camtap_debug == nullptr) GST_DEBUG_CATEGORY_INIT(camtap_debug, "camtap", 0, "Webcam reader");
}

bool dump_switch(guint major, guint minor, guint micro, bool (*env_is_set)()) {
  const bool later_than_0_10_14 = major != 0 || minor > 10 || (minor == 10 && micro > 14);
  return later_than_0_10_14 && env_is_set();
}

void set_graph_dumps(bool on) { dumps_on = on; }

void dump_graph(GstElement* pipeline, const char* format, ...) {
  if (!dumps_on) return;
  va_list args;
  va_start(args, format);
  g_autofree gchar* name = g_strdup_vprintf(format, args);
  va_end(args);
  GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS(GST_BIN(pipeline), GST_DEBUG_GRAPH_SHOW_ALL, name);
}
