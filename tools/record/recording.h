// SPDX-License-Identifier: MIT
// camtap-record's decisions, as functions of their inputs: the command line, the file
// kind, the stream kind, the frame times and the texts shown to the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace record {

struct frame_rate {
  int numerator = 15;  // camtap's defaults
  int denominator = 1;
};

struct options {
  std::string output;
  std::optional<double> duration_s;    // -t
  std::optional<std::uint64_t> frames;  // -n
  bool overwrite = false;               // -y: replace a file already at the output path
  double start_timeout_s = 5;           // --start-timeout: the wait for the first frame
  std::optional<double> keyframe_interval_s;  // --keyframe-interval
  bool help = false;
  bool version = false;
  bool list = false;  // --list: the cameras and the roads camtap takes, no recording
  // What goes to camtap unchanged, and the parts of it the recorder reads too.
  std::vector<std::string> camtap_args;
  std::string device = "/dev/video0";
  bool device_given = false;    // -i
  int width = 352;              // -w, -h: camtap's defaults
  int height = 288;
  frame_rate rate;
  bool size_or_rate_given = false;  // any of -w -h -N -D
  bool h264 = false;            // -e
  bool native_h264 = false;     // -a
  std::string capture_element;  // -p
  int pipewire_fd = -1;         // --pipewire-fd: camtap's, and the recorder's own look at the cameras
  std::optional<int> buffers;   // -b: camtap stops by itself and replays
  int reconnect_s = 10;         // --reconnect: camtap's, with a recording's own default
  bool chatty = false;          // -v or -d: show what camtap printed
  std::optional<std::string> codec;    // --codec, --encoder, --profile: checked as camtap does
  std::optional<std::string> encoder;
  std::optional<std::string> profile;
};

struct parsed {
  std::optional<options> value;
  std::string error;  // one line, when value is empty
};

// Reads the recorder's own options and camtap's (which are passed through).
parsed parse_command_line(const std::vector<std::string>& args);

std::string usage_text();
std::string version_text();

enum class container { mp4, matroska, webm, annexb, ogg };
enum class stream_codec { theora, h264, vp8, vp9, av1 };

// The file kind named by the output's extension (case does not matter).
std::optional<container> container_for(const std::string& path);
bool holds_h264(container kind);
// Whether the file kind holds the codec: MP4 H.264 and AV1, Matroska H.264, VP8, VP9 and
// AV1, WebM VP8, VP9 and AV1, raw H.264 only H.264, Ogg Theora.
bool holds(container kind, stream_codec codec);
// The codec a file kind is recorded in when --codec does not say: H.264 where it holds
// it (as -e), VP8 in WebM, Theora in Ogg.
stream_codec codec_for(container kind);
// "H.264 or AV1": what the file kind holds, in words.
std::string codecs_held(container kind);
// ".webm or .mkv": the extensions of the files that hold the codec.
std::string extensions_for(stream_codec codec);
const char* container_name(container kind);
const char* codec_name(stream_codec codec);
// camtap's name of the codec ("vp8"), as --codec and the stream's description give it.
const char* codec_key(stream_codec codec);

// The stream kind camtap's description names (its `codec`); none for another name.
std::optional<stream_codec> codec_named(const std::string& codec);
// Theora header packets (identification, comment, setup) carry no picture.
bool is_theora_header(const std::vector<std::uint8_t>& packet);

// The granule position of each Theora packet: the number of the last key frame and the
// frames since it, which the Ogg pages carry. theoraparse holds back every packet that
// comes without one until one that has it, so without them nothing would reach the
// file before the end.
class theora_granules {
 public:
  // None for a header packet; the identification header sets the split of the number.
  std::optional<std::uint64_t> next(const std::vector<std::uint8_t>& packet);
  // Theora's times are frame counts at the rate its identification header gives, so a
  // camera slower than that rate would make the file play too fast: the frames missing
  // before a picture at `pts_ns` (from the first), each to be written as an empty
  // packet, which repeats the frame before. A frame up to half an interval late
  // misses none.
  std::uint64_t missing_before(std::uint64_t pts_ns) const;
  std::uint64_t frame_ns() const;  // one frame at that rate; 0 before the header

 private:
  std::uint32_t rate_numerator_ = 0, rate_denominator_ = 0;  // from the identification header
  int shift_ = 6;
  std::uint64_t first_number_ = 1;  // frames count from 1 since bitstream 3.2.1
  std::uint64_t frames_ = 0;
  std::uint64_t key_frame_ = 0;
};

// Presentation times for the recorded frames, in nanoseconds from the first one.
// camtap's data messages carry millisecond times, 0 when unknown (the camera's own
// H.264 carries none at all); a missing time follows the previous frame at the frame
// rate, and times never go backwards, which the muxers refuse. A frame's capture time
// in µs (camtap's --frame-info) keeps its real time to the µs instead, where it is the
// moment the data message's time gives to the ms.
class frame_clock {
 public:
  explicit frame_clock(frame_rate rate);
  struct stamp {
    std::uint64_t pts_ns;
    std::uint64_t duration_ns;
  };
  stamp next(std::uint64_t start_ms, std::uint64_t end_ms, std::optional<std::uint64_t> capture_us = std::nullopt);
  // Where the stream ends: the last frame's time plus its duration.
  std::uint64_t end_ns() const { return end_ns_; }

 private:
  std::uint64_t after_frames(std::uint64_t count) const;  // exact, without a rounded step

  frame_rate rate_;
  std::optional<std::uint64_t> origin_ms_;
  std::optional<std::uint64_t> origin_us_;  // the first frame's capture time
  std::optional<std::uint64_t> last_pts_;
  std::uint64_t anchor_pts_ = 0;   // the last frame that had its own time
  std::uint64_t made_since_ = 0;   // frames given made-up times after it
  std::uint64_t end_ns_ = 0;
};

struct tally {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;  // since the first frame
  unsigned errors = 0;
  unsigned warnings = 0;
};

// "1.2 MB", "512 kB", "800 B".
std::string human_bytes(std::uint64_t bytes);
// "0:07", "12:03", "1:02:03".
std::string elapsed_text(double seconds);
// The live progress line (no carriage return), and the line shown before the first frame.
std::string progress_line(const tally& t);
std::string waiting_line(double seconds);

// Where the recording is written until it is put in place: ".STEM.part-PID.EXT" in
// the target's directory (the extension kept, so that players open it as it is).
std::string part_name(const std::string& target, long pid);

// Why no frame came, in plain words; `element_exists` says whether the element named by
// -p is one GStreamer can make.
std::string no_first_frame(const options& o, bool element_exists);

// camtap's "Failed ... at line N" (the line before its SIGTRAP) in plain words; empty
// when camtap printed no such line.
std::string internal_failure(const std::string& camtap_said);

// The advice that goes with a failed camera call, by the call that failed.
std::string fatal_advice(const std::string& fatal_text, const std::string& device);

}  // namespace record
