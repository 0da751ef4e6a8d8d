// camtap-record: records from a camera through camtap into a file that players open.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/gst.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "camtap/client.h"
#include "recording.h"
#include "writer.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int status_recorded = 0;
constexpr int status_failed = 1;
constexpr int status_bad_use = 2;

volatile sig_atomic_t stop_signal = 0;

// The first Ctrl-C ends the recording cleanly; a second one ends the recorder at once.
void on_stop(int number) {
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

// The live line on a terminal; every other message first clears it.
class status_line {
 public:
  status_line() : live_(isatty(STDERR_FILENO) == 1) {}
  void show(const record::tally& t) {
    if (!live_) return;
    const auto now = clock_type::now();
    if (now - last_ < 250ms) return;
    last_ = now;
    std::fprintf(stderr, "\r%s\033[K", record::progress_line(t).c_str());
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

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string last_lines(const std::string& text, int count) {
  std::size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (count-- > 0 && at != std::string::npos && at > 0) at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

bool has_display() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

// What is wrong with the request before camtap is started; empty when nothing.
std::string check_request(const record::options& o, std::optional<record::container>* kind) {
  struct stat device;
  if (stat(o.device.c_str(), &device) != 0) {
    if (errno == ENOENT)
      return "no camera at " + o.device + " (plug one in, or name it with -i DEVICE)";
    return "cannot look at " + o.device + ": " + std::strerror(errno);
  }
  if (!S_ISCHR(device.st_mode)) return o.device + " is not a camera (not a character device)";
  *kind = record::container_for(o.output);
  if (!*kind)
    return "cannot tell what to write from the name " + o.output +
           ": end it in .mp4, .mkv or .h264 (H.264) or .ogv (Theora)";
  if (record::holds_h264(**kind) && !o.h264)
    return o.output + " holds H.264, which camtap produces only with -e";
  if (!record::holds_h264(**kind) && o.h264)
    return o.output + " holds Theora, but -e asks camtap for H.264: write .mp4, .mkv or .h264, or drop -e";
  return {};
}

struct run_result {
  record::tally counts;
  std::optional<record::stream_codec> codec;
  bool capture_ended = false;     // camtap sent the capture's end of stream or error
  std::string failure;            // why the recording failed, in plain words
};

}  // namespace

int main(int argc, char** argv) {
  const record::parsed parsed = record::parse_command_line({argv + 1, argv + argc});
  if (!parsed.value) {
    std::fprintf(stderr, "camtap-record: %s\nTry 'camtap-record --help'.\n", parsed.error.c_str());
    return status_bad_use;
  }
  const record::options& o = *parsed.value;
  if (o.help) {
    std::fputs(record::usage_text().c_str(), stdout);
    return status_recorded;
  }
  std::optional<record::container> kind;
  if (const std::string problem = check_request(o, &kind); !problem.empty()) {
    std::fprintf(stderr, "camtap-record: %s\n", problem.c_str());
    return status_bad_use;
  }
  const int fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "camtap-record: cannot write %s: %s\n", o.output.c_str(), std::strerror(errno));
    return status_bad_use;
  }
  gst_init(nullptr, nullptr);
  catch_stop_signals();

  camtap::launch how;
  how.program = camtap::program_beside_caller("camtap");
  how.args = o.camtap_args;
  how.own_process_group = true;
  std::unique_ptr<camtap::child> camtap;
  try {
    camtap = std::make_unique<camtap::child>(how);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "camtap-record: %s\n", e.what());
    close(fd);
    unlink(o.output.c_str());
    return status_failed;
  }

  status_line line;
  run_result run;
  std::unique_ptr<record::file_writer> writer;
  record::frame_clock times(o.rate);
  std::string fatal_text;
  clock_type::time_point first_frame{};

  auto take_event = [&](const camtap::event& e) {
    switch (e.kind) {
      case camtap::event_kind::eos:
        run.capture_ended = true;
        break;
      case camtap::event_kind::error:
        ++run.counts.errors;
        run.capture_ended = true;  // a pipeline error ends camtap's capture
        if (run.failure.empty()) run.failure = "camtap's capture failed: " + first_line(e.text);
        break;
      case camtap::event_kind::warning:
        ++run.counts.warnings;
        line.say("camtap warns: " + first_line(e.text));
        break;
      case camtap::event_kind::fatal:
        ++run.counts.errors;
        fatal_text = e.text;
        while (!fatal_text.empty() && fatal_text.back() == '\n') fatal_text.pop_back();
        break;
    }
  };
  // False when the recording cannot go on.
  auto take_frame = [&](const camtap::data_frame& f) {
    if (!run.codec) {
      run.codec = record::codec_of(f.bytes);
      if (!run.codec) {
        run.failure = "camtap sent a stream that is neither Theora nor H.264";
        return false;
      }
      if (record::holds_h264(*kind) != (*run.codec == record::stream_codec::h264)) {
        run.failure = std::string("camtap produced ") + record::codec_name(*run.codec) + ", which " +
                      record::container_name(*kind) + " does not hold here" +
                      (*run.codec == record::stream_codec::theora
                           ? " (no H.264 encoder on this machine? install gstreamer1.0-plugins-ugly)"
                           : "");
        return false;
      }
      writer = std::make_unique<record::file_writer>(*kind, *run.codec, o.output, fd, o.rate);
      if (!writer->start()) {
        run.failure = writer->error();
        return false;
      }
    }
    const bool picture = !(*run.codec == record::stream_codec::theora && record::is_theora_header(f.bytes));
    std::optional<record::frame_clock::stamp> when;
    if (picture) when = times.next(f.start_ms, f.end_ms);
    if (!writer->write(f.bytes, when)) {
      run.failure = "writing " + o.output + " failed: " + writer->error();
      return false;
    }
    run.counts.bytes += f.bytes.size();
    if (picture) {
      if (run.counts.frames++ == 0) first_frame = clock_type::now();
    }
    return true;
  };
  auto limit_reached = [&] {
    if (o.frames && run.counts.frames >= *o.frames) return true;
    return o.duration_s && run.counts.frames > 0 &&
           std::chrono::duration<double>(clock_type::now() - first_frame).count() >= *o.duration_s;
  };

  bool camtap_ended = false;
  while (!stop_signal && run.failure.empty() && !run.capture_ended && !limit_reached()) {
    const bool ready = camtap->wait_message(200ms);
    while (auto e = camtap->next_event(0ms)) take_event(*e);
    while (!limit_reached() && run.failure.empty()) {
      auto f = camtap->next_frame(0ms);
      if (!f) break;
      if (!take_frame(*f)) break;
    }
    if (run.counts.frames > 0)
      run.counts.seconds = std::chrono::duration<double>(clock_type::now() - first_frame).count();
    line.show(run.counts);
    if (!ready && camtap->wait(0ms)) {
      camtap_ended = true;
      // It may have said something last.
      while (auto e = camtap->next_event(0ms)) take_event(*e);
      while (run.failure.empty() && !limit_reached()) {
        auto f = camtap->next_frame(0ms);
        if (!f || !take_frame(*f)) break;
      }
      break;
    }
  }
  // The data of the capture precedes its end of stream, but on another descriptor.
  if (run.capture_ended && run.failure.empty()) {
    while (!limit_reached()) {
      auto f = camtap->next_frame(50ms);
      if (!f || !take_frame(*f)) break;
    }
  }
  line.clear();
  if (run.counts.frames > 0)
    run.counts.seconds = std::chrono::duration<double>(clock_type::now() - first_frame).count();

  // camtap replays what it captured with -b once the capture has ended; with a display
  // it is shown, so let it run to its end. Without one, nothing can be shown.
  const bool replay_wanted = o.buffers && *o.buffers > 0 && run.capture_ended && !camtap_ended &&
                             run.failure.empty() && !stop_signal && has_display();
  if (!replay_wanted && !camtap_ended) camtap->close_input();

  // Close the file before waiting on the replay, so that it is ready to play meanwhile.
  bool written = false;
  if (writer) {
    written = writer->finish();
    if (!written && run.failure.empty()) run.failure = "writing " + o.output + " failed: " + writer->error();
  }
  close(fd);

  bool summary_shown = false;
  auto print_summary = [&] {
    const double seconds = static_cast<double>(times.end_ns()) / 1e9;
    const double kbits = seconds > 0 ? static_cast<double>(run.counts.bytes) * 8 / 1000 / seconds : 0;
    std::printf("Recorded %llu frames of %s (%.1f s, %s, %.0f kbit/s) into %s\n",
                static_cast<unsigned long long>(run.counts.frames), record::codec_name(*run.codec), seconds,
                record::human_bytes(run.counts.bytes).c_str(), kbits, o.output.c_str());
    if (run.counts.errors + run.counts.warnings > 0)
      std::printf("camtap reported %u error(s) and %u warning(s)\n", run.counts.errors, run.counts.warnings);
    if (stop_signal) std::printf("Stopped by %s\n", stop_signal == SIGINT ? "Ctrl-C" : strsignal(stop_signal));
    std::fflush(stdout);
    summary_shown = true;
  };
  if (replay_wanted) {
    if (written) print_summary();  // the file is ready while the replay runs
    std::fprintf(stderr, "camtap-record: camtap is replaying the recording on screen (Ctrl-C ends it)\n");
    const auto deadline = clock_type::now() + std::chrono::seconds(30) +
                          std::chrono::duration_cast<clock_type::duration>(
                              std::chrono::duration<double>(2 * times.end_ns() / 1e9));
    while (!stop_signal && clock_type::now() < deadline && !camtap->wait(200ms)) {
    }
    camtap->close_input();
  }
  if (!camtap->wait(10s)) {
    camtap->kill_now();
  }

  // camtap's own account of a failure.
  const int code = camtap->exit_code();
  std::string camtap_trouble;
  if (!fatal_text.empty()) {
    camtap_trouble = "the camera failed: " + fatal_text + "\n  " + record::fatal_advice(fatal_text, o.device);
  } else if (code == 255) {
    camtap_trouble = "camtap could not start (status 255: an option it refused, or a GStreamer element missing)";
  } else if (code != 0 && camtap->status()) {
    camtap_trouble = "camtap " + camtap::describe_status(*camtap->status());
  }
  const std::string said = camtap->standard_output() + camtap->standard_error();
  if (o.chatty && !said.empty()) std::fputs(said.c_str(), stderr);

  int status = status_recorded;
  if (!camtap_trouble.empty() && replay_wanted && written && fatal_text.empty()) {
    // The file is whole by now: a replay that fails takes nothing from it.
    std::fprintf(stderr, "camtap-record: the replay on screen failed: %s\n", camtap_trouble.c_str());
    if (!o.chatty && !said.empty()) std::fprintf(stderr, "camtap said:\n%s", last_lines(said, 8).c_str());
  } else if (!camtap_trouble.empty()) {
    std::fprintf(stderr, "camtap-record: %s\n", camtap_trouble.c_str());
    if (!o.chatty && !said.empty() && fatal_text.empty())
      std::fprintf(stderr, "camtap said:\n%s", last_lines(said, 8).c_str());
    status = status_failed;
  }
  if (!run.failure.empty()) {
    std::fprintf(stderr, "camtap-record: %s\n", run.failure.c_str());
    status = status_failed;
  }
  if (run.counts.frames == 0 || !written) {
    if (status == status_recorded) std::fprintf(stderr, "camtap-record: camtap sent no video; nothing was recorded\n");
    unlink(o.output.c_str());
    return status_failed;
  }

  if (!summary_shown) print_summary();
  std::fflush(stdout);
  return status;
}
