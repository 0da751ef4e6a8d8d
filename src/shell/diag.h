// Diagnostics: the "camtap" debug category, console gating, fatal reports, graph dumps.
#pragma once

#include <gst/gst.h>

GST_DEBUG_CATEGORY_EXTERN(camtap_debug);

// One log macro per level, all on the program's category and without an object.
#define LOG_ERROR(...) GST_CAT_ERROR(camtap_debug, __VA_ARGS__)
#define LOG_WARNING(...) GST_CAT_WARNING(camtap_debug, __VA_ARGS__)
#define LOG_INFO(...) GST_CAT_INFO(camtap_debug, __VA_ARGS__)
#define LOG_DEBUG(...) GST_CAT_DEBUG(camtap_debug, __VA_ARGS__)
#define LOG_TRACE(...) GST_CAT_LOG(camtap_debug, __VA_ARGS__)

enum class gate { verbose, debug, either, always };

// True when a line of that gating is printed under the current --verbose/--debug.
bool console_on(gate g);
// Console line on standard output (g_print), printed only when its gating allows.
void console(gate g, const char* format, ...) G_GNUC_PRINTF(2, 3);
// The same on standard error (g_printerr).
void console_err(gate g, const char* format, ...) G_GNUC_PRINTF(2, 3);

// Creates camtap_debug if it does not exist yet.
void init_debug_category();

// Fatal reports: an error-level log record, then the same text as a GLib error
// message, which ends the process. Each site passes its own fixed number.
[[noreturn]] void fatal_setup(const char* what, const char* call, int site);
[[noreturn]] void fatal_call(const char* call, int site);
// The GLib error message alone (no log record), for a failed allocation.
[[noreturn]] void fatal_alloc(const char* text);

// Graph dumps.
extern int dot_dump_enabled;
// Whether dumps are on for that GStreamer version and whether the dump directory
// variable is set. The version is tested first.
bool dump_switch(guint major, guint minor, guint micro, bool (*env_is_set)());
// Dumps the whole pipeline's graph under a name built from `format` when dumps are
// on; when they are off no name is built.
void dump_graph(GstElement* pipeline, const char* format, ...) G_GNUC_PRINTF(2, 3);
