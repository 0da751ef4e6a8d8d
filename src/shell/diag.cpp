/*
 * Turns printf-style messages into gated console lines, log records, fatal endings and graph
 * dumps. console and console_err share one printer, which looks at the global settings at each
 * call. The fatal functions run end_link before g_error, since nothing after g_error runs;
 * dump_graph works only while dot_dump_enabled is nonzero.
 */
#include "shell/diag.h"

#include <cstdarg>
#include <cstdlib>

#include "link/sender.h"
#include "shell/settings.h"

GST_DEBUG_CATEGORY(camtap_debug);

int dot_dump_enabled = 0;

bool console_on(gate g) {
  switch (g) {
    case gate::verbose:
      return settings.verbose != 0;
    case gate::debug:
      return settings.debug != 0;
    case gate::either:
      return settings.verbose != 0 || settings.debug != 0;
    case gate::always:
      return true;
  }
  // Reached when g holds a value outside the enumerators: the line is then printed rather than
  // lost.
  return true;
}

namespace {
// Formats only when the line is printed: most lines are gated off in a normal run.
G_GNUC_PRINTF(3, 0) void print_gated(gate g, bool to_stderr, const char* format, va_list args) {
  if (!console_on(g)) return;
  // The finished text is printed through "%s", so a percent sign that came in with an argument is
  // not read as a conversion again.
  g_autofree gchar* text = g_strdup_vprintf(format, args);
  if (to_stderr)
    g_printerr("%s", text);
  else
    g_print("%s", text);
}
}  // namespace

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

void init_debug_category() {
  if (camtap_debug == nullptr) GST_DEBUG_CATEGORY_INIT(camtap_debug, "camtap", 0, "Webcam reader");
}

// g_error() aborts after printing, and an abort flushes nothing: the events already
// queued and the output file's tail are written first.
void fatal_setup(const char* what, const char* call, int site) {
  LOG_ERROR("Failed to set %s from %s at line %d\n", what, call, site);
  end_link();
  g_error("Failed to set %s from %s at line %d\n", what, call, site);
}

void fatal_call(const char* call, int site) {
  LOG_ERROR("Failed %s at line %d\n", call, site);
  end_link();
  g_error("Failed %s at line %d\n", call, site);
}

void fatal_alloc(const char* text) {
  end_link();
  g_error("%s", text);
}

// Compares field by field: 0.10.14 gives false, 0.10.15 and 1.0.0 give true. For a version that
// fails, env_is_set is not called.
bool dump_switch(guint major, guint minor, guint micro, bool (*env_is_set)()) {
  const bool later_than_0_10_14 = major != 0 || minor > 10 || (minor == 10 && micro > 14);
  return later_than_0_10_14 && env_is_set();
}

void dump_graph(GstElement* pipeline, const char* format, ...) {
  if (!dot_dump_enabled) return;
  va_list args;
  va_start(args, format);
  g_autofree gchar* name = g_strdup_vprintf(format, args);
  va_end(args);
  // The macro puts a time stamp before the name, so two dumps under one name do not overwrite each
  // other.
  GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS(GST_BIN(pipeline), GST_DEBUG_GRAPH_SHOW_ALL, name);
}
