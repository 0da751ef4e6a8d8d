#include "shell/settings.h"

#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "camtap_version.h"

run_settings settings;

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

bool parse_options(int* argc, char*** argv, run_settings* out, GError** error) {
  // GOption writes a filename argument as a newly allocated string; the default is
  // one too, so every value is owned the same way.
  gchar* default_device = g_strdup("/dev/video0");
  out->input_device = default_device;
  GOptionEntry entries[] = {
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &out->verbose, "Track what happens", nullptr},
      {"debug", 'd', 0, G_OPTION_ARG_NONE, &out->debug, "Show any debug information", nullptr},
      {"commandline", 'c', 0, G_OPTION_ARG_NONE, &out->commandline, "Run from commandline", nullptr},
      {"buffers", 'b', 0, G_OPTION_ARG_INT, &out->num_buffers, "Limit number of input buffers", nullptr},
      {"width", 'w', 0, G_OPTION_ARG_INT, &out->width, "width", nullptr},
      {"height", 'h', 0, G_OPTION_ARG_INT, &out->height, "height", nullptr},
      {"quality", 'q', 0, G_OPTION_ARG_INT, &out->quality, "quality", nullptr},
      {"frame_rate_numerator", 'N', 0, G_OPTION_ARG_INT, &out->frame_rate_numerator,
       "frame rate numerator", nullptr},
      {"frame_rate_denominator", 'D', 0, G_OPTION_ARG_INT, &out->frame_rate_denominator,
       "frame rate denominator", nullptr},
      {"input_device", 'i', 0, G_OPTION_ARG_FILENAME, &out->input_device,
       "Set input device, default /dev/video0", nullptr},
      {"output_file", 'o', 0, G_OPTION_ARG_FILENAME, &out->output_file, "Set output filename", nullptr},
      {"enableH264", 'e', 0, G_OPTION_ARG_NONE, &out->enableH264, "Enable H264", nullptr},
      {"enableNativeH264", 'a', 0, G_OPTION_ARG_NONE, &out->enableNativeH264, "Enable Native H264",
       nullptr},
      {"H264capturebin", 'p', 0, G_OPTION_ARG_STRING, &out->capturebin, "Set H264 CaptureBin Name",
       nullptr},
      {"version", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(print_version),
       "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  std::unique_ptr<GOptionContext, context_free> context(
      g_option_context_new(" -- GStreamer pipeline to read webcam"));
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  g_option_context_set_description(context.get(), exit_statuses);
  g_option_context_add_group(context.get(), gst_init_get_option_group());
  const bool parsed = g_option_context_parse(context.get(), argc, argv, error);
  // GOption puts a given path in place of the default without freeing the default
  // (and restores the default on failure).
  if (out->input_device != default_device) g_free(default_device);
  return parsed;
}
