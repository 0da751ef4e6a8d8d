// camtap: reads a V4L2 webcam and hands its compressed video to the parent process,
// framed on descriptor 4, with end of stream, errors and failures on descriptor 3 and
// commands on standard input.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "capture/capture.h"
#include "capture/plan.h"
#include "link/commands.h"
#include "link/sender.h"
#include "output/sink.h"
#include "replay/replay.h"
#include "shell/diag.h"
#include "shell/elements.h"
#include "shell/settings.h"

namespace {

// Descriptors 3 and 4 belong to the parent. Any of them not open at start is filled
// with /dev/null, so no file the program opens later receives that number and what is
// written there is lost instead of landing in it.
void fill_parent_descriptors() {
  for (int wanted : {3, 4}) {
    if (fcntl(wanted, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened < 0) continue;
    if (opened != wanted) {
      dup2(opened, wanted);
      close(opened);
    }
  }
}

void echo_settings() {
  console(gate::either, "Enable H264 = %d\n", settings.enableH264);
  if (settings.enableH264) console(gate::either, "Enable Native H264 = %d\n", settings.enableNativeH264);
  console(gate::either, "debug = %d\n", settings.debug);
  console(gate::either, "num_buffers = %d\n", settings.num_buffers);
  console(gate::either, "height = %d\n", settings.height);
  console(gate::either, "width = %d\n", settings.width);
  console(gate::either, "device = %s\n", settings.input_device);
  if (settings.capturebin != nullptr) console(gate::either, "H264 capturebin = %s\n", settings.capturebin);
}

bool dump_dir_is_set() { return g_getenv("GST_DEBUG_DUMP_DOT_DIR") != nullptr; }

}  // namespace

int main(int argc, char** argv) {
  GError* error = nullptr;
  if (!parse_options(&argc, &argv, &settings, &error)) {
    console(gate::always, "Failed to initialise: %s\n", error->message);
    g_error_free(error);
    return -1;
  }
  // A parent that goes away must not kill us on the next write; the senders see EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  // Whatever --buffers is: an unfilled 3 or 4 could become the output file's number.
  fill_parent_descriptors();
  if (settings.capturebin != nullptr && settings.enableH264) plan.capture_bin_mode = 1;
  echo_settings();
  init_debug_category();

  struct stat device;
  if (stat(settings.input_device, &device) != 0) return -1;

  guint major, minor, micro, nano;
  gst_version(&major, &minor, &micro, &nano);
  LOG_INFO("Linked against GStreamer %d.%d.%d %s", major, minor, micro,
           nano == 1 ? "(CVS)" : nano == 2 ? "(Prerelease)" : "");
  dot_dump_enabled = dump_switch(major, minor, micro, dump_dir_is_set) ? 1 : 0;

  // From here on there is something to finish on SIGTERM/SIGINT: the output file, and
  // the messages. (An exit right after the handler thread starts races its start.)
  catch_stop_signals();
  if (settings.output_file != nullptr) open_output_file(settings.output_file);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  setup_command_channel(loop);

  pipeline = gst_pipeline_new("videocapture");
  if (pipeline == nullptr) {
    console(gate::always, "Failed to create element 'pipeline'\n");
    return -1;
  }
  console(gate::verbose, "Succeeded creating 'pipeline'\n");
  if (!check_elements(settings.capturebin)) return -1;

  select_capture_path();
  assemble_capture(loop);
  g_main_loop_run(loop);
  console(gate::verbose, "Stopped input\n");
  end_capture_forwarding();
  run_replay(loop);
  // What the flow lets out and every event reach the parent before the process ends.
  finish_forwarding();
  flush_events();

  console(gate::verbose, "Deleting pipeline\n");
  gst_object_unref(pipeline);
  release_elements(&elements);
  if (h264_caps != nullptr) gst_caps_unref(h264_caps);
  LOG_INFO("camtap exiting");
  g_main_loop_unref(loop);
  gst_deinit();
  return start_failed ? 1 : 0;
}
