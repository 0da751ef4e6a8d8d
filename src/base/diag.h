// SPDX-License-Identifier: MIT
// Diagnostics: the "camtap" debug category, the console, graph dumps.
//
// The console is standard output and standard error, which belong to the parent as
// much as descriptors 3 and 4 do, and a parent may leave them unread. So no thread
// ever writes them itself: a line is queued, and a thread of the console's own writes
// it. A full queue drops lines (and says how many once it can); nothing waits on it.
// Only when the system refused that thread does a printing thread write its own line.
#pragma once

#include <gst/gst.h>

#include <chrono>

GST_DEBUG_CATEGORY_EXTERN(camtap_debug);

// One log macro per level, all on the program's category and without an object.
#define LOG_ERROR(...) GST_CAT_ERROR(camtap_debug, __VA_ARGS__)
#define LOG_WARNING(...) GST_CAT_WARNING(camtap_debug, __VA_ARGS__)
#define LOG_INFO(...) GST_CAT_INFO(camtap_debug, __VA_ARGS__)
#define LOG_DEBUG(...) GST_CAT_DEBUG(camtap_debug, __VA_ARGS__)
#define LOG_TRACE(...) GST_CAT_LOG(camtap_debug, __VA_ARGS__)

enum class gate { verbose, debug, either, always };

// Sets the gating once, from --verbose and --debug, before any thread prints.
void set_console_gates(bool verbose, bool debug);
// True when a line of that gating is printed under the current --verbose/--debug.
bool console_on(gate g);
// Console line on standard output (g_print), printed only when its gating allows.
void console(gate g, const char* format, ...) G_GNUC_PRINTF(2, 3);
// The same on standard error (g_printerr).
void console_err(gate g, const char* format, ...) G_GNUC_PRINTF(2, 3);
// Makes g_print and g_printerr queue their text for the console's thread, which it
// starts then, at start-up, while memory is still to be had. Where the system refuses
// the thread, each line is written at once by the thread that prints it.
void route_glib_printing();
// Waits until the queued lines are written, for as long as the writing makes progress
// and `patience` has not passed since the last progress. False when lines are left.
bool flush_console(std::chrono::milliseconds patience);

// Creates camtap_debug if it does not exist yet.
void init_debug_category();

// Graph dumps: whether they are on for that GStreamer version and whether the dump
// directory variable is set. The version is tested first.
bool dump_switch(guint major, guint minor, guint micro, bool (*env_is_set)());
// Turns the dumps on or off for the run (once, during start-up).
void set_graph_dumps(bool on);
// Dumps the whole pipeline's graph under a name built from `format` when dumps are
// on; when they are off no name is built.
void dump_graph(GstElement* pipeline, const char* format, ...) G_GNUC_PRINTF(2, 3);
