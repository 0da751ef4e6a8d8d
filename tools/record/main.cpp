// SPDX-License-Identifier: MIT
// camtap-record: records from a camera through camtap into a file that players open.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gst/gst.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "camtap/client.h"
#include "camtap/pipewire.h"
#include "listing.h"
#include "camtap/encoders.h"
#include "part_file.h"
#include "recording.h"
#include "writer.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int status_recorded = 0;
constexpr int status_failed = 1;
constexpr int status_bad_use = 2;

// How long camtap may take to end once told to: with its capture running it ends at
// once; stuck in its set-up before any frame it never does.
constexpr auto grace_running = 10s;
constexpr auto grace_before_first_frame = 2s;

// Set by the stop signals' handler, which any of the process's threads may run (GLib's
// and GStreamer's threads do not block them): lock-free atomics, safe in a handler.
std::atomic<int> stop_signal{0};

// On a terminal, q ends the recording as Ctrl-C does: the terminal is put in
// non-canonical mode without echo, so that the key needs no Enter and leaves no trace.
// Its modes come back on every way out: the end of main, a stop signal (keys no longer
// count once the recording is ending), a signal that ends the recorder, and Ctrl-Z;
// all of that from signal handlers too, where tcsetattr may be called.
namespace keys {

termios saved;               // the terminal's own modes
std::atomic<bool> taken{false};     // the modes are ours now
std::atomic<bool> watching{false};  // the recording reads keys

// A handler must leave errno as it found it: the code it interrupted may be about to
// read it.
struct errno_kept {
  int saved = errno;
  ~errno_kept() { errno = saved; }
};

bool in_foreground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

void give_back() {
  if (!taken.exchange(false)) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

// A recorder in the background leaves the terminal alone: touching it would stop the
// recorder (SIGTTOU) and take the shell's keys.
void take() {
  if (taken || !watching || !in_foreground()) return;
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) taken = true;
}

void on_fatal(int number) {
  const errno_kept kept;
  give_back();
  signal(number, SIG_DFL);
  raise(number);
}

void on_suspend(int number) {
  const errno_kept kept;
  give_back();
  signal(number, SIG_DFL);
  raise(number);  // stops here until SIGCONT
}

void on_continue(int) {
  const errno_kept kept;
  signal(SIGTSTP, on_suspend);
  take();
}

// Starts reading keys when standard input is the terminal the recorder runs in front of.
void start() {
  if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved) != 0) return;
  for (int number : {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) signal(number, on_fatal);
  signal(SIGTSTP, on_suspend);
  signal(SIGCONT, on_continue);
  watching = true;
  take();
}

void stop() {
  watching = false;
  give_back();
}

// True when q was pressed since the last look; never waits.
bool quit_pressed() {
  if (!watching || !taken) return false;
  pollfd ready = {STDIN_FILENO, POLLIN, 0};
  while (poll(&ready, 1, 0) == 1) {
    char typed[64];
    const ssize_t count = read(STDIN_FILENO, typed, sizeof typed);
    if (count <= 0) {
      watching = false;  // the terminal went away
      return false;
    }
    if (std::memchr(typed, 'q', static_cast<std::size_t>(count)) != nullptr ||
        std::memchr(typed, 'Q', static_cast<std::size_t>(count)) != nullptr)
      return true;
  }
  return false;
}

}  // namespace keys

// The first Ctrl-C ends the recording cleanly; a second one ends the recorder at once
// (the part file stays, readable up to there).
void on_stop(int number) {
  const keys::errno_kept kept;
  keys::stop();
  stop_signal = number;
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  sigaction(number, &plain, nullptr);
}

void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop;  // no SA_RESTART: the wait for camtap wakes up
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}

// q takes Ctrl-C's own way, so that it ends the recording exactly as Ctrl-C does.
void stop_on_quit_key() {
  if (keys::quit_pressed()) raise(SIGINT);
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The live line on a terminal; every other message first clears it.
class status_line {
 public:
  status_line() : live_(isatty(STDERR_FILENO) == 1) {}
  void show(const std::string& text) {
    if (!live_) return;
    const auto now = clock_type::now();
    if (now - last_ < 250ms) return;
    last_ = now;
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    shown_ = true;
  }
  void clear() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
    shown_ = false;
  }
  void say(const std::string& text) {
    clear();
    std::fprintf(stderr, "camtap-record: %s\n", text.c_str());
  }

 private:
  bool live_;
  bool shown_ = false;
  clock_type::time_point last_{};
};

void say(const std::string& text) { std::fprintf(stderr, "camtap-record: %s\n", text.c_str()); }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string last_lines(const std::string& text, int count) {
  std::size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (count-- > 0 && at != std::string::npos && at > 0) at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

bool has_display() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

bool element_exists(const std::string& name) {
  GstElementFactory* factory = gst_element_factory_find(name.c_str());
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

bool reads_pipewire(const record::options& o) { return camtap::is_pipewire_input(o.device); }

// The encoders camtap may take for each codec on this machine, auto's choice first.
std::string encoders_text() {
  std::string text = "Encoders here for --codec (the first is what --encoder auto takes):\n";
  for (camtap::codec c : {camtap::codec::h264, camtap::codec::vp8, camtap::codec::vp9, camtap::codec::av1,
                          camtap::codec::theora}) {
    std::string names;
    for (const std::string& name : camtap::encoders_present(c)) names += " " + name;
    text += std::string("  ") + camtap::codec_name(c) + ":" + (names.empty() ? " none" : names) + "\n";
  }
  return text;
}

int list_cameras(const record::options& o) {
  struct stat node;
  if (o.device_given && !reads_pipewire(o) && stat(o.device.c_str(), &node) != 0 && errno == ENOENT) {
    say("no camera at " + o.device + " (--list without -i lists the cameras there are)");
    return status_bad_use;
  }
  const record::machine m = record::this_machine();
  const record::request asked = record::request_of(o);
  std::vector<record::camera> cameras;
  if (!reads_pipewire(o)) {
    const std::vector<std::string> devices = o.device_given ? std::vector<std::string>{o.device} : record::video_devices();
    for (const std::string& device : devices) cameras.push_back(record::describe_camera(device, asked, m));
  }
  // PipeWire's cameras beside the devices; where PipeWire cannot be reached that is
  // said only when it was asked for.
  if (!o.device_given || reads_pipewire(o)) {
    std::string problem;
    for (auto& c : record::describe_pipewire_cameras(o.device_given ? o.device : "pipewire:", o.pipewire_fd, asked, m,
                                                     &problem))
      cameras.push_back(std::move(c));
    if (!problem.empty() && reads_pipewire(o)) say(problem);
  }
  if (cameras.empty()) {
    if (reads_pipewire(o)) return status_bad_use;
    say("no camera found (no /dev/video* device, no PipeWire camera)");
    return status_failed;
  }
  bool any = false;
  for (const record::camera& c : cameras) {
    any = any || c.problem.empty();
    std::fputs(record::listing_text(c).c_str(), stdout);
  }
  std::fputs(encoders_text().c_str(), stdout);
  if (!m.h264_encoder)
    std::puts("No H.264 encoder for encodebin here: -e records Theora unless the camera gives H.264 "
              "(install gstreamer1.0-plugins-ugly).");
  // A camera named by -i that cannot be used is bad use, as it is for a recording.
  if (!any) return o.device_given ? status_bad_use : status_failed;
  return status_recorded;
}

bool to_standard_output(const record::options& o) { return o.output == "-"; }

// What is wrong with the camera before camtap is started; empty when nothing.
std::string check_device(const record::options& o) {
  if (reads_pipewire(o)) {
    // A portal's descriptor is camtap's to use: camtap looks through it and says.
    if (o.pipewire_fd >= 0) return {};
    return record::pipewire_device_problem(o.device, o.pipewire_fd);
  }
  struct stat device;
  if (stat(o.device.c_str(), &device) != 0) {
    if (errno == ENOENT)
      return "no camera at " + o.device + " (plug one in, or name it with -i DEVICE; --list shows them)";
    return "cannot look at " + o.device + ": " + std::strerror(errno);
  }
  if (!S_ISCHR(device.st_mode)) return o.device + " is not a camera (not a character device)";
  // Every device that cannot be recorded from is refused here alike, before camtap runs.
  if (const std::string problem = record::device_problem(o.device); !problem.empty())
    return o.device + " is not a camera (" + problem + ")";
  return {};
}

// Someone at a terminal can be asked; anyone else is told.
bool on_terminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1; }

// Asks on standard error and reads one line from standard input: y or yes (in any
// case) is yes; anything else, or the end of input, is no.
bool answered_yes(const std::string& question) {
  std::fprintf(stderr, "camtap-record: %s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  char c = 0;
  ssize_t got = 0;
  while ((got = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') answer += c;
  if (got != 1) std::fputc('\n', stderr);  // Ctrl-D left the cursor after the question
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front()))) answer.erase(0, 1);
  for (char& letter : answer) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  return answer == "y" || answer == "yes";
}

// What is wrong with the request before camtap is started; empty when nothing. A FILE
// that may be replaced (with -y, or by the answer at a terminal) sets o.overwrite.
std::string check_request(record::options& o, std::optional<record::container>* kind) {
  if (std::string problem = check_device(o); !problem.empty()) return problem;
  if (to_standard_output(o)) {
    if (isatty(STDOUT_FILENO) == 1)
      return "standard output is a terminal: pipe it into a player or a program (camtap-record -e - | ffplay -)";
    *kind = record::container::matroska;  // streamable, and holds H.264 and Theora alike
    return {};
  }
  struct stat target;
  if (lstat(o.output.c_str(), &target) == 0 && S_ISLNK(target.st_mode) && stat(o.output.c_str(), &target) != 0)
    return o.output + " is a symbolic link to a file that does not exist: remove the link or name another file";
  if (stat(o.output.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
    return o.output + " is a folder: name a file in it to record into (for example " + o.output +
           (o.output.back() == '/' ? "" : "/") + "clip.mp4)";
  *kind = record::container_for(o.output);
  if (!*kind)
    return "cannot tell what to write from the name " + o.output +
           ": end it in .mp4, .mkv or .h264 (H.264), .webm (VP8, VP9, AV1) or .ogv (Theora), or write - for standard "
           "output";
  // The file's kind chooses the codec unless -e or --codec does, and refuses one it
  // does not hold.
  const std::optional<record::stream_codec> asked =
      o.codec ? record::codec_named(*o.codec)
              : o.h264 ? std::optional<record::stream_codec>(record::stream_codec::h264) : std::nullopt;
  if (asked && !record::holds(**kind, *asked))
    return o.output + " holds " + record::codecs_held(**kind) + ", but " + (o.codec ? "--codec " + *o.codec : "-e") +
           " asks camtap for " + record::codec_name(*asked) + ": write " + record::extensions_for(*asked) + ", or drop " +
           (o.codec ? "--codec" : "-e");
  if (!asked) {
    const record::stream_codec codec = record::codec_for(**kind);
    if (codec == record::stream_codec::h264) {
      o.h264 = true;
      o.camtap_args.push_back("-e");
    } else if (codec != record::stream_codec::theora) {
      o.codec = record::codec_key(codec);
      o.camtap_args.insert(o.camtap_args.end(), {"--codec", *o.codec});
    }
  }
  if (stat(o.output.c_str(), &target) == 0) {
    // Only a regular file is worth the question: nothing else would be replaced.
    if (!o.overwrite && !(S_ISREG(target.st_mode) && on_terminal() && answered_yes(o.output + " exists: replace it?")))
      return o.output + " exists: give -y to replace it, or name another file";
    o.overwrite = true;
    if (!S_ISREG(target.st_mode)) return o.output + " is not a regular file, and only a regular file is replaced";
  }
  return {};
}

// With no size or rate given, the recording takes the camera's best offer up to
// 1280x720 at 30 frames a second (camtap's own defaults, 352x288 at 15, are a parent's
// to keep), and says so first; a capture element or a PipeWire node chooses its own.
void choose_size_and_rate(record::options& o, record::container) {
  if (o.size_or_rate_given || reads_pipewire(o) || (o.h264 && !o.capture_element.empty())) return;
  const bool theora = o.codec == "theora" || (!o.codec && !o.h264);
  const auto best = record::best_offer(o.device, record::request_of(o), theora,
                                       record::this_machine());
  const camtap::fraction interval = best ? best->frame_interval : camtap::fraction{1, record::best_rate};
  const std::uint32_t divisor = std::gcd(interval.numerator, interval.denominator);
  o.width = best ? best->width : record::best_width;
  o.height = best ? best->height : record::best_height;
  o.rate = {static_cast<int>(interval.denominator / divisor), static_cast<int>(interval.numerator / divisor)};
  for (const std::string& arg : {std::string("-w"), std::to_string(o.width), std::string("-h"),
                                 std::to_string(o.height), std::string("-N"), std::to_string(o.rate.numerator),
                                 std::string("-D"), std::to_string(o.rate.denominator)})
    o.camtap_args.push_back(arg);
  const std::string taken = std::to_string(o.width) + "x" + std::to_string(o.height) + " at " +
                            record::rate_text(o.rate) + " fps";
  say(best ? "recording " + taken + ", the camera's best up to 1280x720 at 30 fps (-w -h -N choose another)"
           : "recording " + taken + ": the camera offers nothing up to that, so camtap scales what it has "
             "(-w -h -N choose another)");
}

// ".clip.part-*.mp4" for ".clip.part-123.mp4".
std::string all_parts_pattern(const std::string& part) {
  const std::size_t digits = part.rfind(".part-") + 6;
  const std::size_t ext = part.find_first_not_of("0123456789", digits);
  return part.substr(0, digits) + "*" + (ext == std::string::npos ? "" : part.substr(ext));
}

// Part files of the same target that an earlier recording left: said before recording,
// with what to do about them; they are never touched.
void mention_leftovers(const record::options& o) {
  const std::vector<std::string> parts = record::leftover_parts(o.output);
  if (parts.empty()) return;
  std::string names;
  for (const std::string& part : parts) {
    struct stat st {};
    stat(part.c_str(), &st);
    names += "\n  " + part + " (" + record::human_bytes(static_cast<std::uint64_t>(st.st_size)) + ")";
  }
  say(std::to_string(parts.size()) + " unfinished recording" + (parts.size() == 1 ? "" : "s") + " of " + o.output +
      " left by an earlier run (each plays up to where it stops):" + names +
      "\n  keep one by renaming it (mv " + parts.front() + " NEWNAME), or delete them (rm " +
      (parts.size() == 1 ? parts.front() : all_parts_pattern(parts.front())) + "); this recording leaves them alone");
}

// What the user is told before the recording starts: where camtap will not do what
// was asked.
void warn_before_start(const record::options& o) {
  const bool element_given = !o.capture_element.empty();
  if (element_given && !o.h264) say("-p takes effect only with -e; camtap records without " + o.capture_element);
  if (element_given && o.h264 && !element_exists(o.capture_element))
    say("GStreamer has no element '" + o.capture_element +
        "' (named by -p): camtap records without it, on the road it takes without -p");
  else if (element_given && o.h264)
    return;  // the element's own source takes the camera; nothing to foresee
  const record::request asked = record::request_of(o);
  if (o.pipewire_fd >= 0) return;  // the descriptor is camtap's alone to use
  if (const auto r = record::road_for(o.device, o.pipewire_fd, asked, record::this_machine()))
    for (const std::string& warning : record::road_warnings(*r, asked)) say(warning);
}

class session {
 public:
  session(const record::options& o, record::container kind, std::unique_ptr<record::part_file> part,
          bool target_existed)
      : o_(o), kind_(kind), part_(std::move(part)), target_existed_(target_existed), times_(o.rate) {}

  int run();

 private:
  void take_event(const camtap::event& e);
  bool take_frame(const camtap::data_frame& f);  // false when the recording cannot go on
  bool limit_reached() const;
  void ask_for_keyframe();
  void capture();
  void put_file_in_place();
  void print_summary();
  std::vector<std::string> camtap_account(bool replayed, bool* plain);
  std::string output_name() const { return part_ ? o_.output : "standard output"; }

  const record::options& o_;
  record::container kind_;
  std::unique_ptr<record::part_file> part_;  // none when writing to standard output
  bool target_existed_;
  std::unique_ptr<camtap::child> camtap_;
  std::unique_ptr<record::file_writer> writer_;
  record::frame_clock times_;
  status_line line_;
  record::tally counts_;
  std::optional<record::stream_codec> codec_;
  clock_type::time_point started_{}, first_frame_{};
  std::optional<clock_type::time_point> last_keyframe_request_;
  bool capture_ended_ = false;  // camtap sent the capture's end of stream or error
  bool camtap_ended_ = false;
  bool no_first_frame_ = false;
  bool write_failed_ = false;
  bool placed_ = false;
  std::string failure_;  // why the recording failed, in plain words
  std::string placement_failure_;
  std::string fatal_text_;
  std::optional<clock_type::time_point> camera_lost_;  // since camtap said so, until it is back
};

void session::take_event(const camtap::event& e) {
  switch (e.kind) {
    case camtap::event_kind::eos:
      capture_ended_ = true;
      break;
    case camtap::event_kind::error:
      ++counts_.errors;
      capture_ended_ = true;  // a pipeline error ends camtap's capture
      if (failure_.empty()) failure_ = "camtap's capture failed: " + first_line(e.text);
      break;
    case camtap::event_kind::warning:
      // The source camtap takes was said before the recording, in the same words.
      if (e.text.rfind("source: ", 0) == 0) break;
      if (e.text.rfind("camera lost: ", 0) == 0) camera_lost_ = clock_type::now();
      if (e.text.rfind("camera back: ", 0) == 0) camera_lost_.reset();
      ++counts_.warnings;
      line_.say("camtap warns: " + first_line(e.text));
      break;
    case camtap::event_kind::fatal:
      ++counts_.errors;
      fatal_text_ = e.text;
      while (!fatal_text_.empty() && fatal_text_.back() == '\n') fatal_text_.pop_back();
      break;
  }
}

bool session::take_frame(const camtap::data_frame& f) {
  if (!codec_) {
    codec_ = f.stream ? record::codec_named(f.stream->codec) : std::nullopt;
    if (!codec_) {
      failure_ = f.stream ? "camtap sent a stream of a codec the recorder does not know (" + f.stream->codec + ")"
                          : std::string("camtap did not describe its stream before its first buffer");
      return false;
    }
    if (part_ && !record::holds(kind_, *codec_)) {
      failure_ = std::string("camtap produced ") + record::codec_name(*codec_) + ", which " +
                 record::container_name(kind_) + " does not hold here" +
                 (*codec_ == record::stream_codec::theora
                      ? " (no H.264 encoder on this machine? install gstreamer1.0-plugins-ugly)"
                      : "");
      return false;
    }
    writer_ = part_ ? std::make_unique<record::file_writer>(kind_, *codec_, part_->fd(), o_.rate)
                    : std::make_unique<record::file_writer>(kind_, *codec_, STDOUT_FILENO, o_.rate, true);
    if (f.stream) writer_->set_picture_size(f.stream->width, f.stream->height);
    if (f.frame) writer_->set_creation_time(f.frame->wallclock_us);
    if (!writer_->start()) {
      failure_ = "cannot write " + o_.output + ": " + writer_->error();
      return false;
    }
  }
  const bool picture = !(*codec_ == record::stream_codec::theora && record::is_theora_header(f.bytes));
  std::optional<record::frame_clock::stamp> when;
  if (picture) when = times_.next(f.start_ms, f.end_ms, f.frame ? std::optional(f.frame->capture_us) : std::nullopt);
  if (!writer_->write(f.bytes, when)) {
    write_failed_ = true;
    return false;
  }
  counts_.bytes += f.bytes.size();
  if (picture && counts_.frames++ == 0) first_frame_ = clock_type::now();
  return true;
}

// With --keyframe-interval: a keyframe at least that often, counted from the last
// request (the first frame is one already).
void session::ask_for_keyframe() {
  if (!o_.keyframe_interval_s) return;
  const auto since = last_keyframe_request_ ? *last_keyframe_request_ : first_frame_;
  if (std::chrono::duration<double>(clock_type::now() - since).count() < *o_.keyframe_interval_s) return;
  camtap_->request_keyframe();
  last_keyframe_request_ = clock_type::now();
}

bool session::limit_reached() const {
  if (o_.frames && counts_.frames >= *o_.frames) return true;
  return o_.duration_s && counts_.frames > 0 && seconds_since(first_frame_) >= *o_.duration_s;
}

// Takes camtap's messages until the recording ends: a limit, Ctrl-C, the end of the
// capture, a failure, or no first frame in time.
void session::capture() {
  const auto take_frames = [&] {
    while (failure_.empty() && !write_failed_ && !limit_reached()) {
      auto f = camtap_->next_frame(0ms);
      if (!f || !take_frame(*f)) break;
    }
  };
  while (!stop_signal && failure_.empty() && !write_failed_ && !capture_ended_ && !limit_reached()) {
    const bool ready = camtap_->wait_message(200ms);
    stop_on_quit_key();
    while (auto e = camtap_->next_event(0ms)) take_event(*e);
    take_frames();
    if (counts_.frames > 0) {
      counts_.seconds = seconds_since(first_frame_);
      std::string line = record::progress_line(counts_);
      if (camera_lost_) line += "  camera lost, waiting " + record::elapsed_text(seconds_since(*camera_lost_));
      line_.show(line);
      ask_for_keyframe();
    } else if (seconds_since(started_) >= o_.start_timeout_s) {
      no_first_frame_ = true;
      break;
    } else {
      line_.show(record::waiting_line(seconds_since(started_)));
    }
    if (!ready && camtap_->wait(0ms)) {
      camtap_ended_ = true;
      // It may have said something last.
      while (auto e = camtap_->next_event(0ms)) take_event(*e);
      take_frames();
      break;
    }
  }
  // The data of the capture precedes its end of stream, but on another descriptor.
  if (capture_ended_ && failure_.empty()) {
    while (!write_failed_ && !limit_reached()) {
      auto f = camtap_->next_frame(50ms);
      if (!f || !take_frame(*f)) break;
    }
  }
  line_.clear();
  if (counts_.frames > 0) counts_.seconds = seconds_since(first_frame_);
}

// The recording takes the target's name once it holds frames; otherwise the part file
// goes and the target, if any, stays as it was.
void session::put_file_in_place() {
  if (writer_ && !writer_->finish()) write_failed_ = true;
  if (write_failed_) {
    const std::string why = writer_ ? writer_->error() : "";
    failure_ = "writing " + output_name() + " failed after " + std::to_string(counts_.frames) + " frames (" +
               record::elapsed_text(counts_.seconds) + "): " + why +
               (part_ ? "; the " + record::human_bytes(part_->size()) + " written before are kept" : "");
  }
  if (counts_.frames == 0 || !part_) return;
  std::string error;
  placed_ = part_->put_in_place(o_.overwrite, &error);
  if (!placed_) {
    part_->keep();
    placement_failure_ = "cannot give the recording the name " + o_.output + ": " + error + "; it is in " + part_->path();
  }
}

void session::print_summary() {
  const double seconds = static_cast<double>(times_.end_ns()) / 1e9;
  const double kbits = seconds > 0 ? static_cast<double>(counts_.bytes) * 8 / 1000 / seconds : 0;
  // Standard output may be the recording itself.
  FILE* to = part_ ? stdout : stderr;
  std::fprintf(to, "Recorded %llu frames of %s (%.1f s, %s, %.0f kbit/s) into %s\n",
               static_cast<unsigned long long>(counts_.frames), record::codec_name(*codec_), seconds,
               record::human_bytes(counts_.bytes).c_str(), kbits,
               !part_ ? output_name().c_str() : placed_ ? o_.output.c_str() : part_->path().c_str());
  if (counts_.errors + counts_.warnings > 0)
    std::fprintf(to, "camtap reported %u error(s) and %u warning(s)\n", counts_.errors, counts_.warnings);
  if (stop_signal) std::fprintf(to, "Stopped by %s\n", stop_signal == SIGINT ? "Ctrl-C" : strsignal(stop_signal));
  std::fflush(to);
}

// camtap's own account of how it ended, in plain words; `plain` is false where only
// its exit status says something, so that its last lines are worth showing.
std::vector<std::string> session::camtap_account(bool replayed, bool* plain) {
  std::vector<std::string> lines;
  *plain = true;
  if (!fatal_text_.empty()) {
    lines.push_back("the camera failed: " + fatal_text_ + "\n  " + record::fatal_advice(fatal_text_, o_.device));
    return lines;
  }
  const auto status = camtap_->status();
  if (!status || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return lines;
  const std::string said = camtap_->standard_output() + camtap_->standard_error();
  if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTRAP && !record::internal_failure(said).empty()) {
    lines.push_back(record::internal_failure(said));
  } else if (WIFEXITED(*status) && WEXITSTATUS(*status) == 255) {
    lines.push_back("camtap could not start (status 255: an option it refused, or a GStreamer element missing)");
    *plain = false;
  } else {
    lines.push_back(std::string(replayed ? "the on-screen replay failed: " : "") + "camtap " +
                    camtap::describe_status(*status));
    *plain = false;
  }
  return lines;
}

int session::run() {
  camtap::launch how;
  how.program = camtap::program_beside_caller("camtap");
  how.args = o_.camtap_args;
  how.args.push_back("--stream-info");  // the codec from camtap's own word, not from the bytes
  how.args.push_back("--frame-info");   // each frame's real time, and the first one's date
  // A recording outlives a camera that is unplugged and plugged back in, in one file.
  how.args.insert(how.args.end(), {"--reconnect", std::to_string(o_.reconnect_s)});
  how.own_process_group = true;
  try {
    camtap_ = std::make_unique<camtap::child>(how);
  } catch (const std::system_error& e) {
    say(e.what());
    return status_failed;
  }
  started_ = clock_type::now();
  if (!stop_signal) capture();

  // camtap replays what it captured with -b once the capture has ended; with a display
  // it is shown, so let it run to its end. Without one, nothing can be shown.
  const bool replay_wanted = o_.buffers && *o_.buffers > 0 && capture_ended_ && !camtap_ended_ &&
                             failure_.empty() && !write_failed_ && !stop_signal && has_display();
  if (!replay_wanted && !camtap_ended_) camtap_->close_input();

  // The file is finished and named before anything else waits, so that it is ready
  // meanwhile and a second Ctrl-C cannot take it.
  put_file_in_place();
  const bool summary_first = replay_wanted && counts_.frames > 0 && !write_failed_;
  if (summary_first) {
    print_summary();
    say("camtap is replaying the recording on screen (Ctrl-C ends it)");
    const auto deadline = clock_type::now() + 30s +
                          std::chrono::duration_cast<clock_type::duration>(
                              std::chrono::duration<double>(2 * static_cast<double>(times_.end_ns()) / 1e9));
    while (!stop_signal && clock_type::now() < deadline && !camtap_->wait(200ms)) stop_on_quit_key();
    camtap_->close_input();
  }
  const auto grace = counts_.frames > 0 ? grace_running : grace_before_first_frame;
  bool killed = false;
  if (!camtap_->wait(grace)) {
    camtap_->kill_now();
    killed = true;
  }

  std::vector<std::string> problems;
  int status = status_recorded;
  if (no_first_frame_) {
    problems.push_back("stopped before the first frame: " +
                       record::no_first_frame(o_, element_exists(o_.capture_element)));
  } else if (counts_.frames == 0 && stop_signal) {
    problems.push_back(std::string("stopped by ") + (stop_signal == SIGINT ? "Ctrl-C" : strsignal(stop_signal)) +
                       " before the first frame");
  }
  if (!failure_.empty()) problems.push_back(failure_);
  if (!placement_failure_.empty()) problems.push_back(placement_failure_);
  if (killed) {
    problems.push_back("camtap did not stop within " + std::to_string(grace.count()) + " s and was killed");
  } else {
    bool plain = true;
    const auto account = camtap_account(summary_first, &plain);
    problems.insert(problems.end(), account.begin(), account.end());
    const std::string said = camtap_->standard_output() + camtap_->standard_error();
    if (!plain && !o_.chatty && !said.empty()) {
      std::string tail = last_lines(said, 8);
      while (!tail.empty() && tail.back() == '\n') tail.pop_back();
      problems.back() += "\ncamtap said:\n" + tail;
    }
  }
  if (o_.chatty) {
    const std::string said = camtap_->standard_output() + camtap_->standard_error();
    std::fputs(said.c_str(), stderr);
  }
  // A replay that fails after the file is whole takes nothing from it.
  if (!problems.empty() && !(summary_first && fatal_text_.empty() && failure_.empty() && placement_failure_.empty()))
    status = status_failed;
  if (counts_.frames == 0) {
    if (problems.empty()) problems.push_back("camtap ended before the first frame");
    problems.push_back("nothing was recorded" +
                       (target_existed_ && part_ ? "; " + o_.output + " was left as it was" : ""));
    status = status_failed;
  }
  for (const std::string& problem : problems) say(problem);
  if (counts_.frames > 0 && !summary_first && !write_failed_) print_summary();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const record::parsed parsed = record::parse_command_line({argv + 1, argv + argc});
  if (!parsed.value) {
    std::fprintf(stderr, "camtap-record: %s\nTry 'camtap-record --help'.\n", parsed.error.c_str());
    return status_bad_use;
  }
  record::options o = *parsed.value;
  if (o.help) {
    std::fputs(record::usage_text().c_str(), stdout);
    return status_recorded;
  }
  if (o.version) {
    std::fputs(record::version_text().c_str(), stdout);
    return status_recorded;
  }
  // A file size limit makes a write fail (and be reported) instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  gst_init(nullptr, nullptr);
  if (o.list) return list_cameras(o);

  std::optional<record::container> kind;
  if (const std::string problem = check_request(o, &kind); !problem.empty()) {
    say(problem);
    return status_bad_use;
  }
  choose_size_and_rate(o, *kind);
  catch_stop_signals();
  std::unique_ptr<record::part_file> part;
  bool target_existed = false;
  if (to_standard_output(o)) {
    // A reader that goes away makes the write fail (and be reported), not end the process.
    signal(SIGPIPE, SIG_IGN);
  } else {
    mention_leftovers(o);
    target_existed = access(o.output.c_str(), F_OK) == 0;
    std::string error;
    part = record::part_file::create(o.output, &error);
    if (!part) {
      say("cannot write " + o.output + ": " + error);
      return status_bad_use;
    }
  }
  warn_before_start(o);
  keys::start();
  if (keys::taken) say("q or Ctrl-C ends the recording");
  session recording(o, *kind, std::move(part), target_existed);
  const int status = recording.run();
  keys::stop();
  std::fflush(stdout);
  return status;
}
