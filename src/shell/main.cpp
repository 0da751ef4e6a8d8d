// SPDX-License-Identifier: MIT
// camtap: reads a V4L2 webcam and hands its compressed video to the parent process,
// framed on descriptor 4, with end of stream, errors and failures on descriptor 3 and
// commands on standard input.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "capture/capture.h"
#include "capture/plan.h"
#include "shell/bus.h"
#include "shell/commands.h"
#include "shell/session.h"
#include "link/sender.h"
#include "replay/replay.h"
#include "base/diag.h"
#include "lib/options.h"
#include "camtap/encoders.h"
#include "camtap/pipewire.h"

namespace {

// Descriptors 0 to 4 belong to the parent. Any of them not open at start is filled
// with /dev/null, so no descriptor the program opens later (GLib's wake-up eventfd
// first of all) receives that number: console lines and messages go nowhere instead of
// into it, and a closed standard input reads as one at its end. Standard input is
// read, the others written.
void fill_parent_descriptors() {
  for (int wanted : {0, 1, 2, 3, 4}) {
    if (fcntl(wanted, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", wanted == 1 || wanted == 2 ? O_WRONLY : O_RDONLY);
    if (opened < 0) continue;
    if (opened != wanted) {
      dup2(opened, wanted);
      close(opened);
    }
  }
}

void echo_settings(const run_settings& settings) {
  console(gate::either, "Enable H264 = %d\n", settings.enableH264);
  if (settings.enableH264) console(gate::either, "Enable Native H264 = %d\n", settings.enableNativeH264);
  console(gate::either, "debug = %d\n", settings.debug);
  console(gate::either, "num_buffers = %d\n", settings.num_buffers);
  console(gate::either, "height = %d\n", settings.height);
  console(gate::either, "width = %d\n", settings.width);
  console(gate::either, "device = %s\n", settings.input_device);
  if (settings.capturebin != nullptr) console(gate::either, "H264 capturebin = %s\n", settings.capturebin);
}

// Why a road may capture at another size or rate than the asked one.
void explain_fallbacks(road_kind kind, forwarding_plan* plan) {
  switch (kind) {
    case road_kind::theora:
      plan->size_reason = "the Theora roads need sizes in multiples of 16";
      plan->rate_reason = "the camera does not offer it";
      return;
    case road_kind::encodebin:
      plan->rate_reason = "the camera does not offer it";
      return;
    case road_kind::camera:
      plan->size_reason = "the camera's H.264 does not offer it";
      plan->rate_reason = "the camera's H.264 does not offer it";
      return;
    case road_kind::capture_element:
      return;
  }
}

bool dump_dir_is_set() { return g_getenv("GST_DEBUG_DUMP_DOT_DIR") != nullptr; }

// The status of a return from main, once the console's lines are out (or the parent
// has left them unread for a while).
int leave(int status) {
  flush_console(exit_grace);
  return status;
}

// One run, from the device check to the end of the replay; its session is gone before
// GStreamer is shut down.
int run_capture(const run_settings& settings) {
  session run(settings);
  if (settings.capturebin != nullptr && settings.enableH264) run.capture.plan.capture_bin_mode = 1;
  echo_settings(settings);
  init_debug_category();

  struct stat device;
  if (!camtap::is_pipewire_input(settings.input_device) && stat(settings.input_device, &device) != 0) return -1;

  guint major, minor, micro, nano;
  gst_version(&major, &minor, &micro, &nano);
  LOG_INFO("Linked against GStreamer %d.%d.%d %s", major, minor, micro,
           nano == 1 ? "(CVS)" : nano == 2 ? "(Prerelease)" : "");
  set_graph_dumps(dump_switch(major, minor, micro, dump_dir_is_set));

  if (settings.output_file != nullptr) run.output.open_output(settings.output_file);
  setup_command_channel(run);

  run.capture.pipeline = gst_pipeline_new("videocapture");
  if (run.capture.pipeline == nullptr) {
    console(gate::always, "Failed to create element 'pipeline'\n");
    return -1;
  }
  gst_object_ref_sink(run.capture.pipeline);
  console(gate::verbose, "Succeeded creating 'pipeline'\n");
  if (!run.capture.elements.check(settings.capturebin)) return -1;

  if (settings.controls != 0)
    run.capture.camera_controls.publish = [&run](std::string text) { run.output.tell_controls(std::move(text)); };
  select_capture_path(run.capture);
  const bool h264 = run.capture.plan.useH264 != 0;
  forwarding_plan plan{h264, settings.num_buffers,
                       run.capture.elements.factory(h264 ? &element_handles::dbin : &element_handles::dec),
                       settings.stream_info != 0, settings.width, settings.height,
                       settings.frame_rate_numerator, settings.frame_rate_denominator};
  plan.codec = camtap::codec_name(run.capture.codec);
  plan.encoder = run.capture.encoder;
  plan.bitrate = run.capture.bitrate;
  plan.gop = run.capture.gop;
  plan.frame_info = settings.frame_info != 0;
  explain_fallbacks(kind_of(run.capture.path()), &plan);
  run.output.plan(plan);
  run.output.set_keyframe_marks(settings.keyframe_marks != 0);
  // Commands sent right after the start hold from the first buffer.
  assemble_capture(run.capture, run.output, bus_call, &run, [&run] { take_early_commands(run); });
  g_main_loop_run(run.loop);
  console(gate::verbose, "Stopped input\n");
  stop_watching_source(run.capture);
  // Drops the last report's second held back, then the total.
  tell_drops(run.capture.drops().rest());
  if (const std::uint64_t dropped = run.capture.drops().total(); dropped > 0)
    console_err(gate::always, "camtap: %llu corrupt frames from the camera were dropped in all\n",
                static_cast<unsigned long long>(dropped));
  run.output.end_capture();
  run_replay(run.capture, run.output.take_retained(), run.loop);
  // What the flow lets out and every event reach the parent before the process ends.
  run.output.finish();
  flush_events();

  console(gate::verbose, "Deleting pipeline\n");
  return run.capture.start_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor.
  fill_parent_descriptors();
  // v4l2src (GStreamer 1.22) leaves its buffer pool, and the pool's descriptors, behind
  // at each stop where the driver can orphan buffers (every vb2 driver, uvcvideo among
  // them); a capture that restarts its source (a parent's ready and play, --reconnect)
  // would gain some at each start. Drained, the pool goes. Before any thread can read
  // the environment; a value the user set stays.
  setenv("GST_V4L2_FORCE_DRAIN", "1", 0);
  // Before any thread exists (GStreamer makes some while the options are read), so
  // every thread inherits it: only the sender's own thread takes SIGTERM and SIGINT.
  block_stop_signals();
  run_settings settings;
  GError* error = nullptr;
  if (!parse_options(&argc, &argv, &settings, &error)) {
    console(gate::always, "Failed to initialise: %s\n", error->message);
    g_error_free(error);
    return -1;
  }
  set_console_gates(settings.verbose != 0, settings.debug != 0);
  route_glib_printing();
  // A stop signal from here on ends the run cleanly, whatever phase it is in. With
  // it starts descriptor 3's writer: every thread of the link starts before anything
  // can fail for want of memory.
  catch_stop_signals();
  // A parent that goes away must not kill us on the next write; the senders see EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  const int status = run_capture(settings);
  if (status == -1) return leave(-1);
  LOG_INFO("camtap exiting");
  gst_deinit();
  return leave(status);
}
