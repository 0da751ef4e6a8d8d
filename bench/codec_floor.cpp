// SPDX-License-Identifier: MIT
// The floor of the encoding roads: the work no program can leave out. The camera's own
// frames, mapped from files, go through the same GStreamer elements camtap's road runs
// (decoder or converter, then x264enc with the shipped preset's settings) into a
// fakesink, at the camera's pace: no camera, no parent, no pipe.
//
//   camtap_bench_codec_floor DIR CAPS ELEMENTS FRAMES [RATE]
//
// DIR holds one file per frame (the emulated camera's FAKE_V4L2_DUMP_DIR), mapped in
// name order and round again until FRAMES frames were pushed; CAPS are their caps
// ("image/jpeg,width=1920,height=1080,framerate=30/1"); ELEMENTS is in gst-launch-1.0
// syntax ("jpegdec ! video/x-raw,format=I420 ! x264enc ..."). RATE, frames a second
// (default 30), paces the pushes as a camera does, since a frame that finds the
// encoder's threads asleep and its caches cold costs more than one of a back-to-back
// run; 0 pushes as fast as the elements take them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each file mapped, not read: copying the frames in would cost the floor what no road
// pays (the camera's frames come in its own buffers).
std::vector<std::pair<const char*, std::size_t>> map_frames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::pair<const char*, std::size_t>> frames;
  for (const auto& name : names) {
    const int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size == 0) return {};
    void* bytes = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (bytes == MAP_FAILED) return {};
    frames.emplace_back(static_cast<const char*>(bytes), static_cast<std::size_t>(info.st_size));
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s DIR CAPS ELEMENTS FRAMES [RATE]\n", argv[0]);
    return 2;
  }
  const long rate = argc == 6 ? std::atol(argv[5]) : 30;
  const auto frames = map_frames(argv[1]);
  const long count = std::atol(argv[4]);
  if (frames.empty() || count <= 0) {
    std::fprintf(stderr, "camtap_bench_codec_floor: no frames in %s\n", argv[1]);
    return 2;
  }
  const std::string description =
      std::string("appsrc name=frames format=time block=true max-bytes=0 max-buffers=2 ! ") + argv[3] +
      " ! fakesink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "camtap_bench_codec_floor: %s\n", error ? error->message : "no pipeline");
    return 2;
  }
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "frames");
  GstCaps* caps = gst_caps_from_string(argv[2]);
  gst_app_src_set_caps(GST_APP_SRC(source), caps);
  gst_caps_unref(caps);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  const GstClockTime period = GST_SECOND / 30;
  const gint64 start = g_get_monotonic_time();
  for (long i = 0; i < count; ++i) {
    if (rate > 0) {
      const gint64 due = start + i * G_USEC_PER_SEC / rate;
      const gint64 now = g_get_monotonic_time();
      if (due > now) g_usleep(static_cast<gulong>(due - now));
    }
    const auto& frame = frames[static_cast<std::size_t>(i) % frames.size()];
    // The frame's memory is lent, not copied: it outlives the pipeline.
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<char*>(frame.first),
                                                    frame.second, 0, frame.second, nullptr, nullptr);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(i) * period;
    GST_BUFFER_DURATION(buffer) = period;
    if (gst_app_src_push_buffer(GST_APP_SRC(source), buffer) != GST_FLOW_OK) break;
  }
  gst_app_src_end_of_stream(GST_APP_SRC(source));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
  if (!ok) std::fprintf(stderr, "camtap_bench_codec_floor: the pipeline failed\n");
  gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(source);
  gst_object_unref(pipeline);
  return ok ? 0 : 1;
}
