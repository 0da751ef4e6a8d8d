// SPDX-License-Identifier: MIT
#include "lib/options.h"

#include <fcntl.h>

#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camtap/camera.h"
#include "camtap/pipewire.h"
#include "camtap_version.h"

namespace {
struct context_free {
  void operator()(GOptionContext* c) const { g_option_context_free(c); }
};

// Answered while the options are read, as GOption answers --help: nothing else of camtap
// runs, and the answer does not wait for GStreamer's plugin registry.
gboolean print_version(const gchar*, const gchar*, gpointer, GError**) {
  std::fputs("camtap " CAMTAP_VERSION "\n", stdout);
  std::exit(0);
}

constexpr const char* exit_statuses =
    "Exit status:\n"
    "  0        normal end after the replay; or standard input closed\n"
    "  1        the capture pipeline did not start; or a camera call failed (after a fatal message)\n"
    "  255      bad options, a device path that does not exist, a GStreamer element missing\n"
    "  SIGTRAP  an internal failure of the pipeline set-up (its line on standard error says which)\n";
}  // namespace

namespace camtap {

namespace {
const option_spec option_table[] = {
    {"verbose", 'v', false, "Track what happens"},
    {"debug", 'd', false, "Show any debug information"},
    {"commandline", 'c', false, "Run from commandline"},
    {"buffers", 'b', true, "Stop after N buffers and replay them on screen (default: no limit)", "N"},
    {"width", 'w', true, "Capture width (default 352)", "WIDTH"},
    {"height", 'h', true, "Capture height (default 288)", "HEIGHT"},
    {"quality", 'q', true, "Theora quality (default 16)", "QUALITY"},
    {"frame_rate_numerator", 'N', true, "Frame rate numerator (default 15)", "NUM"},
    {"frame_rate_denominator", 'D', true, "Frame rate denominator (default 1)", "DEN"},
    {"input_device", 'i', true, "Set input device (default /dev/video0)", "PATH"},
    {"output_file", 'o', true, "Also write the stream to PATH, and its caps to PATH.caps (default: none)", "PATH"},
    {"enableH264", 'e', false, "Enable H264"},
    {"enableNativeH264", 'a', false, "Enable Native H264"},
    {"H264capturebin", 'p', true, "Set H264 CaptureBin Name (default: none)", "ELEMENT"},
    {"pipewire-fd", 0, true, "With -i pipewire:...: a descriptor connected to PipeWire (the camera portal's)", "FD"},
    {"keyframe-marks", 0, false, "Mark keyframes on the data messages from the first buffer on (command 16 still switches)"},
    {"stream-info", 0, false, "Describe the stream (codec, size, rate, profile) on descriptor 4 before its first buffer and on every change"},
    {"reconnect", 0, true, "Outlive a stalled or lost camera: restart it, or wait up to SECONDS for it to come back (default 0: a lost camera ends the capture)", "SECONDS"},
};
}  // namespace

std::span<const option_spec> camtap_options() { return option_table; }

std::string capture_value_problem(char letter, long long value) {
  const bool size = letter == 'w' || letter == 'h';
  const bool rate = letter == 'N' || letter == 'D';
  if (!size && !rate) return {};
  if (value >= 1 && (rate || value <= max_capture_side)) return {};
  std::string shown = "--";
  for (const option_spec& spec : option_table)
    if (spec.letter == letter) shown += spec.name;
  const std::string given = ", not '" + std::to_string(value) + "'";
  if (size) return shown + " wants a size from 1 to " + std::to_string(max_capture_side) + given;
  return shown + " wants a whole number above 0" + given;
}

}  // namespace camtap

namespace {

// Where GOption puts each option of the table, and as what.
GOptionEntry entry_for(const camtap::option_spec& spec, run_settings* out) {
  struct target {
    const char* name;
    GOptionArg arg;
    gpointer data;
  };
  const target targets[] = {
      {"verbose", G_OPTION_ARG_NONE, &out->verbose},
      {"debug", G_OPTION_ARG_NONE, &out->debug},
      {"commandline", G_OPTION_ARG_NONE, &out->commandline},
      {"buffers", G_OPTION_ARG_INT, &out->num_buffers},
      {"width", G_OPTION_ARG_INT, &out->width},
      {"height", G_OPTION_ARG_INT, &out->height},
      {"quality", G_OPTION_ARG_INT, &out->quality},
      {"frame_rate_numerator", G_OPTION_ARG_INT, &out->frame_rate_numerator},
      {"frame_rate_denominator", G_OPTION_ARG_INT, &out->frame_rate_denominator},
      {"input_device", G_OPTION_ARG_FILENAME, &out->input_device},
      {"output_file", G_OPTION_ARG_FILENAME, &out->output_file},
      {"enableH264", G_OPTION_ARG_NONE, &out->enableH264},
      {"enableNativeH264", G_OPTION_ARG_NONE, &out->enableNativeH264},
      {"H264capturebin", G_OPTION_ARG_STRING, &out->capturebin},
      {"pipewire-fd", G_OPTION_ARG_INT, &out->pipewire_fd},
      {"keyframe-marks", G_OPTION_ARG_NONE, &out->keyframe_marks},
      {"stream-info", G_OPTION_ARG_NONE, &out->stream_info},
      {"reconnect", G_OPTION_ARG_INT, &out->reconnect_seconds},
  };
  for (const target& t : targets)
    if (std::strcmp(t.name, spec.name) == 0)
      return {spec.name, spec.letter, 0, t.arg, t.data, spec.description, spec.placeholder};
  return {};
}

// A camera behind PipeWire is read by PipeWire's own source: the descriptor goes with it
// alone, and no capture element can read it. Descriptors 0 to 4 are the parent's link.
bool check_pipewire_options(const run_settings& out, GError** error) {
  const bool pipewire = camtap::is_pipewire_input(out.input_device);
  const char* problem = nullptr;
  if (out.pipewire_fd != -1 && !pipewire) {
    problem = "--pipewire-fd goes with --input_device pipewire:TARGET";
  } else if (out.pipewire_fd != -1 && (out.pipewire_fd <= 4 || fcntl(out.pipewire_fd, F_GETFD) == -1)) {
    problem = "--pipewire-fd names no open descriptor of its own (5 or more)";
  } else if (pipewire && out.capturebin != nullptr) {
    problem = "--H264capturebin reads a V4L2 device, not pipewire:";
  }
  if (problem != nullptr) g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, problem);
  return problem == nullptr;
}

// A size or rate no road can capture is refused here, by the option's name: further on it
// would only end in a failed negotiation that names no option.
bool check_capture_values(const run_settings& out, GError** error) {
  const std::pair<char, int> given[] = {{'w', out.width},
                                        {'h', out.height},
                                        {'N', out.frame_rate_numerator},
                                        {'D', out.frame_rate_denominator}};
  for (const auto& [letter, value] : given) {
    const std::string problem = camtap::capture_value_problem(letter, value);
    if (problem.empty()) continue;
    g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, problem.c_str());
    return false;
  }
  return true;
}

constexpr int max_reconnect_seconds = 24 * 60 * 60;  // a day: past that, restart camtap

bool check_reconnect(const run_settings& out, GError** error) {
  if (out.reconnect_seconds >= 0 && out.reconnect_seconds <= max_reconnect_seconds) return true;
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--reconnect wants seconds from 0 to %d, not '%d'",
              max_reconnect_seconds, out.reconnect_seconds);
  return false;
}

}  // namespace

bool parse_options(int* argc, char*** argv, run_settings* out, GError** error) {
  // GOption writes a filename argument as a newly allocated string; the default is
  // one too, so every value is owned the same way.
  gchar* default_device = g_strdup("/dev/video0");
  out->input_device = default_device;
  std::vector<GOptionEntry> entries;
  for (const camtap::option_spec& spec : camtap::camtap_options()) entries.push_back(entry_for(spec, out));
  entries.push_back({"version", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
                     reinterpret_cast<gpointer>(print_version), "Print the version and exit", nullptr});
  entries.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
  std::unique_ptr<GOptionContext, context_free> context(
      g_option_context_new(" -- GStreamer pipeline to read webcam"));
  g_option_context_add_main_entries(context.get(), entries.data(), nullptr);
  g_option_context_set_summary(context.get(), "-h is the height; --help or -? shows this help.");
  g_option_context_set_description(context.get(), exit_statuses);
  g_option_context_add_group(context.get(), gst_init_get_option_group());
  const bool parsed = g_option_context_parse(context.get(), argc, argv, error);
  // GOption puts a given path in place of the default without freeing the default
  // (and restores the default on failure).
  if (out->input_device != default_device) g_free(default_device);
  return parsed && check_pipewire_options(*out, error) && check_capture_values(*out, error) &&
         check_reconnect(*out, error);
}
