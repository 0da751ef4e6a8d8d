// SPDX-License-Identifier: MIT
// camtap_bench: runs camtap and what a user would run instead on the same emulated
// camera, alternating them, and prints one table of medians, spreads and ratios.
// camtap is driven by the client library, as a parent would; the peers write to a pipe
// that this program reads. Every process runs under /usr/bin/time, which gives its
// CPU time and peak resident set.
//
//   camtap_bench --camtap PATH --fakecam PATH --floor PATH [--reps N] [--quick]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <system_error>
#include <vector>

#include "camtap/client.h"
#include "camtap/encoders.h"
#include "camtap/spawn.h"
#include "pipewire_daemon.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
using env_list = std::vector<std::pair<std::string, std::string>>;

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct paths {
  std::string camtap, fakecam, floor, codec_floor, preset, work;
  std::string compare;  // another camtap build to run beside it, if any
  std::string profile;  // where each camtap run leaves a perf profile, if anywhere
};

// What one process cost and delivered.
struct trial {
  double cpu_s = 0;       // user + system, from /usr/bin/time
  double short_cpu_s = NAN;  // the same contender's short run, where the case makes one
  double wall_s = 0;
  long rss_kb = 0;        // peak resident set
  double first_data_ms = NAN;  // from spawn to the first data the parent got
  double frames_per_s = NAN;   // whole frames received, first to last
  std::size_t frames = 0;      // whole frames received
  std::size_t captured = 0;    // frames dequeued from the camera (traced runs only)
  double lost = NAN;           // frames the camera made but could not hand out (traced runs only)
  std::vector<double> delays_ms;
  std::string failure;  // empty when the run worked
  std::string x264_options;  // the settings x264 wrote into the stream, if it did
};

// ---- measuring a process ------------------------------------------------------------

// /usr/bin/time gives the peak resident set, and CPU time in hundredths of a second.
// Where the machine allows it, `perf stat -e task-clock` (a software counter, no
// hardware needed) gives the CPU time to the microsecond instead; it counts
// /usr/bin/time's own start too, which `meter::overhead_s` takes off.
struct meter {
  bool perf = false;
  double overhead_s = 0;
};
meter cpu_meter;    // in use for the runs of the current case
meter perf_meter;   // what this machine allows

const char* const time_format = "%e %U %S %M";

// A case that runs on one core: the measured process (and /usr/bin/time and perf in front
// of it) on one of the allowed CPUs, the driver, which reads its output, on another.
// Empty when the current case is not pinned or the machine has one CPU.
std::string pinned_cpu;
cpu_set_t driver_cpus;  // the driver's own CPUs as it started

void pin_for(bool pinned) {
  pinned_cpu.clear();
  sched_setaffinity(0, sizeof driver_cpus, &driver_cpus);
  if (!pinned) return;
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &driver_cpus)) allowed.push_back(cpu);
  if (allowed.size() < 2) return;
  cpu_set_t reader;
  CPU_ZERO(&reader);
  CPU_SET(allowed[0], &reader);
  if (sched_setaffinity(0, sizeof reader, &reader) == 0) pinned_cpu = std::to_string(allowed[1]);
}

std::vector<std::string> metered(const paths& where, const std::vector<std::string>& command) {
  const std::string time_file = where.work + "/time.out", perf_file = where.work + "/perf.out";
  unlink(time_file.c_str());
  unlink(perf_file.c_str());
  std::vector<std::string> argv;
  if (!pinned_cpu.empty()) argv = {"/usr/bin/taskset", "-c", pinned_cpu};
  if (cpu_meter.perf) argv.insert(argv.end(), {"/usr/bin/perf", "stat", "-x", ",", "-e", "task-clock", "-o", perf_file, "--"});
  for (const char* s : {"/usr/bin/time", "-f", time_format, "-o"}) argv.push_back(s);
  argv.push_back(time_file);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// task-clock in seconds from perf's CSV ("7.15,msec,task-clock,..."), NAN if absent.
double read_task_clock(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    double ms = 0;
    char unit[16] = {};
    if (line.find(",task-clock,") != std::string::npos && std::sscanf(line.c_str(), "%lf,%15[^,]", &ms, unit) == 2 &&
        std::string(unit) == "msec")
      return ms / 1000.0;
  }
  return NAN;
}

// /usr/bin/time's last line holds its figures; a line before it says when the command
// was killed.
bool read_measures(const paths& where, trial& t) {
  std::ifstream in(where.work + "/time.out");
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  double user = 0, sys = 0;
  if (std::sscanf(last.c_str(), "%lf %lf %lf %ld", &t.wall_s, &user, &sys, &t.rss_kb) != 4) return false;
  t.cpu_s = user + sys;
  if (cpu_meter.perf) {
    const double task_s = read_task_clock(where.work + "/perf.out");
    if (std::isnan(task_s)) return false;
    t.cpu_s = task_s - cpu_meter.overhead_s;
  }
  return true;
}

// ---- environment -------------------------------------------------------------------

// How a measured command is started: this environment with `extra`, without stray
// settings of the emulated camera.
camtap::spawn_options spawn_of(const std::vector<std::string>& argv, const env_list& extra,
                               std::vector<std::pair<int, int>> descriptors) {
  camtap::spawn_options how;
  how.program = argv.at(0);
  how.args = {argv.begin() + 1, argv.end()};
  how.env = extra;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("FAKE_V4L2_", 0) == 0) how.unset.push_back(entry.substr(0, entry.find('=')));
  }
  how.descriptors = std::move(descriptors);
  return how;
}

// ---- the camera's dequeues, read live from its trace --------------------------------

// The emulated camera writes one trace line per call as it is served; through a FIFO
// read on its own thread, each VIDIOC_DQBUF is stamped when it happens. Its sequence
// number says which slot of the camera's fixed frame grid the frame was made in.
class dequeue_trace {
 public:
  struct dequeue {
    clock_type::time_point at;
    std::uint64_t sequence;
    double stamp_s;  // the camera's CLOCK_MONOTONIC stamp of the frame, 0 if not traced
  };

  explicit dequeue_trace(std::string path) : path_(std::move(path)) {
    unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    read_fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Our own writer keeps the FIFO from reporting end of file between the processes'
    // opens and closes.
    keep_fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    reader_ = std::thread([this] { run(); });
  }
  ~dequeue_trace() { stop(); }
  dequeue_trace(const dequeue_trace&) = delete;
  dequeue_trace& operator=(const dequeue_trace&) = delete;

  bool ok() const { return reader_.joinable() || stopped_; }
  const std::string& path() const { return path_; }

  // Stops reading; the dequeues seen since the last STREAMON.
  const std::vector<dequeue>& stop() {
    if (reader_.joinable()) {
      const char byte = 0;
      if (write(stop_[1], &byte, 1) != 1) {
      }
      reader_.join();
      stopped_ = true;
    }
    for (int fd : {read_fd_, keep_fd_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
    read_fd_ = keep_fd_ = stop_[0] = stop_[1] = -1;
    unlink(path_.c_str());
    return dequeues_;
  }

 private:
  void run() {
    std::string pending;
    char chunk[8192];
    for (;;) {
      pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      const auto now = clock_type::now();
      for (;;) {
        const ssize_t got = read(read_fd_, chunk, sizeof chunk);
        if (got <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(got));
      }
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        take(pending.substr(0, end), now);
        pending.erase(0, end + 1);
      }
      if (fds[1].revents != 0) return;
    }
  }
  void take(const std::string& line, clock_type::time_point now) {
    if (line.find(" VIDIOC_STREAMON ") != std::string::npos) dequeues_.clear();
    if (line.find(" VIDIOC_DQBUF ") == std::string::npos) return;
    if (line.size() < 4 || line.compare(line.size() - 4, 4, " = 0") != 0) return;
    const std::size_t at = line.find("seq=");
    if (at == std::string::npos) return;
    const std::size_t ts = line.find(" ts=");
    const double stamp = ts == std::string::npos ? 0 : std::strtod(line.c_str() + ts + 4, nullptr);
    dequeues_.push_back({now, std::strtoull(line.c_str() + at + 4, nullptr, 10), stamp});
  }

  std::string path_;
  int read_fd_ = -1, keep_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread reader_;
  bool stopped_ = false;
  std::vector<dequeue> dequeues_;
};

// Delay of frame i = its receipt minus the moment the camera made it: the frame's own
// stamp where the trace carries it (the camera's clock is CLOCK_MONOTONIC, as is
// steady_clock here). Otherwise the camera makes frame `sequence` on a fixed grid,
// phase + sequence * period, and the earliest dequeue relative to that grid (a reader
// already waiting when the frame came) gives the phase. Frames leave an encoder in the order they entered it, so the i-th frame received is
// the i-th dequeued. The first second is left out: its frames wait for the encoder to
// start, which the start-up figure covers.
constexpr std::size_t settling_frames = 30;

std::vector<double> delays(const std::vector<dequeue_trace::dequeue>& dequeues,
                           const std::vector<clock_type::time_point>& received, double period_s,
                           std::size_t count) {
  std::vector<double> out;
  if (dequeues.empty()) return out;
  const auto origin = dequeues.front().at;
  double phase = INFINITY;
  for (const auto& d : dequeues)
    phase = std::min(phase, seconds_between(origin, d.at) - static_cast<double>(d.sequence) * period_s);
  const std::size_t n = std::min({count, received.size(), dequeues.size()});
  const bool stamped = std::all_of(dequeues.begin(), dequeues.end(), [](const auto& d) { return d.stamp_s > 0; });
  for (std::size_t i = settling_frames; i < n; ++i) {
    if (stamped) {
      out.push_back(1000.0 * (std::chrono::duration<double>(received[i].time_since_epoch()).count() - dequeues[i].stamp_s));
      continue;
    }
    const double made = phase + static_cast<double>(dequeues[i].sequence) * period_s;
    out.push_back(1000.0 * (seconds_between(origin, received[i]) - made));
  }
  return out;
}

// A camera drops a frame it makes while every buffer is still held by the reader: the
// gaps in the sequence numbers of the first `count` frames dequeued.
std::uint64_t lost_frames(const std::vector<dequeue_trace::dequeue>& dequeues, std::size_t count) {
  if (count == 0) return 0;
  return dequeues[count - 1].sequence - dequeues.front().sequence + 1 - count;
}

// x264 writes its settings into the stream it makes (an SEI message, "x264 - core ...
// options: cabac=1 ref=1 ..."): the proof that the encoders ran with equal settings.
void find_x264_options(trial& t, const std::uint8_t* bytes, std::size_t size) {
  if (!t.x264_options.empty()) return;
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const auto at = text.find("x264 - core");
  if (at == std::string::npos) return;
  const auto options = text.find("options: ", at);
  const auto end = text.find('\0', at);
  if (options != std::string::npos && end != std::string::npos && options < end)
    t.x264_options = text.substr(options + 9, end - options - 9);
}

// ---- H.264 access units in a byte stream --------------------------------------------

// Finds where access units start in an Annex B stream read piece by piece, so a peer's
// output can be counted and timed frame by frame like camtap's messages. An access
// unit starts at an AUD, SEI, SPS or PPS, or at a slice whose first macroblock is 0,
// after the previous unit's slices.
class access_units {
 public:
  void feed(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++offset_) {
      const std::uint8_t b = p[i];
      if (state_ == expect_header) {
        const int type = b & 0x1f;
        if (type == 1 || type == 5) {
          state_ = expect_slice;
          continue;
        }
        if (type >= 6 && type <= 9) boundary(nal_start_);
        state_ = scanning;
      } else if (state_ == expect_slice) {
        if ((b & 0x80) != 0) boundary(nal_start_);  // first_mb_in_slice == 0
        if (starts_.empty()) boundary(nal_start_);
        in_slices_ = true;
        state_ = scanning;
      }
      if (b == 0) {
        ++zeros_;
        continue;
      }
      if (b == 1 && zeros_ >= 2) {
        nal_start_ = offset_ - std::min(zeros_, 3u);
        state_ = expect_header;
      }
      zeros_ = 0;
    }
  }
  // Byte offsets where the units start.
  const std::vector<std::uint64_t>& starts() const { return starts_; }
  std::uint64_t size() const { return offset_; }

 private:
  void boundary(std::uint64_t at) {
    if (starts_.empty() || in_slices_) starts_.push_back(at);
    in_slices_ = false;
  }
  enum { scanning, expect_header, expect_slice } state_ = scanning;
  unsigned zeros_ = 0;
  std::uint64_t offset_ = 0, nal_start_ = 0;
  bool in_slices_ = false;
  std::vector<std::uint64_t> starts_;
};

// gdppay's framing (GStreamer's data protocol) around a stream with none of its own
// (VP8, VP9, AV1): a 62-byte header whose bytes 4-5 give the payload's type (1: a buffer;
// caps and events otherwise) and 6-9 its length, big-endian, then the payload. Marks
// where each buffer, one encoded frame, ends.
class gdp_buffers {
 public:
  void feed(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
      if (left_ > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
        left_ -= k;
        i += k;
        offset_ += k;
        if (left_ == 0 && buffer_) ends_.push_back(offset_);
        continue;
      }
      header_[got_++] = p[i++];
      ++offset_;
      if (got_ < sizeof header_) continue;
      got_ = 0;
      buffer_ = (header_[4] << 8 | header_[5]) == 1;
      left_ = static_cast<std::uint64_t>(header_[6]) << 24 | header_[7] << 16 | header_[8] << 8 | header_[9];
      if (left_ == 0 && buffer_) ends_.push_back(offset_);
    }
  }
  // Byte offsets just past each buffer's payload.
  const std::vector<std::uint64_t>& ends() const { return ends_; }

 private:
  std::uint8_t header_[62] = {};
  std::size_t got_ = 0;
  std::uint64_t left_ = 0, offset_ = 0;
  bool buffer_ = false;
  std::vector<std::uint64_t> ends_;
};

// The rate of the frames received and, on a traced run, each one's delay.
void add_receipts(trial& t, const std::vector<clock_type::time_point>& received, dequeue_trace* trace,
                  double period_s, std::size_t measured) {
  if (received.size() > 1)
    t.frames_per_s = static_cast<double>(received.size() - 1) / seconds_between(received.front(), received.back());
  if (trace != nullptr) {
    const auto& dequeues = trace->stop();
    t.captured = dequeues.size();
    t.delays_ms = delays(dequeues, received, period_s, measured);
    t.lost = static_cast<double>(lost_frames(dequeues, std::min(measured, dequeues.size())));
  }
}

// ---- running a peer -----------------------------------------------------------------

enum class stream_kind { h264, gdp, opaque };

struct peer_run {
  std::vector<std::string> command;
  env_list env;
  stream_kind kind = stream_kind::opaque;
  std::size_t expected_frames = 0;  // for an opaque stream: what the command was told
};

trial run_piped(const paths& where, const peer_run& run, dequeue_trace* trace, double period_s,
                std::size_t measured) {
  trial t;
  const std::string log_file = where.work + "/peer.log";
  const auto argv_text = metered(where, run.command);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return t.failure = "pipe", t;
  const int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto spawned = clock_type::now();
  pid_t pid = -1;
  try {
    pid = camtap::spawn(spawn_of(argv_text, run.env, {{0, -1}, {1, out[1]}, {2, log}}));
  } catch (const std::system_error& e) {
    t.failure = e.what();
  }
  if (log >= 0) close(log);
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return t;
  }
  close(out[1]);

  access_units units;
  gdp_buffers buffers;
  std::vector<std::pair<std::uint64_t, clock_type::time_point>> reads;  // end offset, time
  std::vector<std::uint8_t> chunk(1 << 20);
  const auto deadline = spawned + std::chrono::seconds(300);
  for (;;) {
    pollfd ready{out[0], POLLIN, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      t.failure = "timed out";
      break;
    }
    if (poll(&ready, 1, left) <= 0) continue;
    const ssize_t got = read(out[0], chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const auto now = clock_type::now();
    if (reads.empty()) t.first_data_ms = 1000.0 * seconds_between(spawned, now);
    units.feed(chunk.data(), static_cast<std::size_t>(got));
    if (run.kind == stream_kind::gdp) buffers.feed(chunk.data(), static_cast<std::size_t>(got));
    if (reads.empty()) find_x264_options(t, chunk.data(), static_cast<std::size_t>(got));
    reads.emplace_back(units.size(), now);
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!read_measures(where, t) && t.failure.empty()) t.failure = "no figures from /usr/bin/time or perf";
  if (t.failure.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    t.failure = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " (see " + log_file + ")";

  std::vector<clock_type::time_point> received;
  if (run.kind == stream_kind::opaque) {
    t.frames = run.expected_frames;
  } else {
    std::vector<std::uint64_t> ends = buffers.ends();
    if (run.kind == stream_kind::h264) {
      const auto& starts = units.starts();
      ends.clear();
      for (std::size_t i = 0; i < starts.size(); ++i) ends.push_back(i + 1 < starts.size() ? starts[i + 1] : units.size());
    }
    // A frame is received with the read that brought its last byte.
    for (const std::uint64_t end : ends) {
      auto it = std::lower_bound(reads.begin(), reads.end(), end,
                                 [](const auto& r, std::uint64_t v) { return r.first < v; });
      if (it != reads.end()) received.push_back(it->second);
    }
    t.frames = received.size();
  }
  add_receipts(t, received, trace, period_s, measured);
  return t;
}

// ---- running camtap -----------------------------------------------------------------

enum class camtap_stream { h264, theora, frames /* every buffer a frame */ };

// Theora's three header packets open the stream; they are not frames.
bool is_frame(camtap_stream kind, const camtap::data_frame& f) {
  if (kind == camtap_stream::theora) return !f.bytes.empty() && (f.bytes[0] & 0x80) == 0;
  return true;
}

// A program that speaks camtap's side of the wire (camtap, or the floor with
// --messages), read through the client library as a parent reads camtap.
trial run_framed(const paths& where, const std::string& program, const std::vector<std::string>& args,
                 const env_list& env, camtap_stream kind, std::size_t frames, dequeue_trace* trace,
                 double period_s) {
  trial t;
  std::vector<std::string> command{program};
  command.insert(command.end(), args.begin(), args.end());
  if (!where.profile.empty() && program == where.camtap) {
    // A profile of this run, numbered; its CPU figures then carry perf's own cost.
    static int profiled = 0;
    const std::string data = where.profile + "/camtap-" + std::to_string(++profiled) + ".data";
    command.insert(command.begin(), {"/usr/bin/perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-o", data, "--"});
    std::fprintf(stderr, "camtap_bench:   profile: %s\n", data.c_str());
  }
  auto argv = metered(where, command);
  camtap::launch how;
  how.program = argv.front();
  how.args.assign(argv.begin() + 1, argv.end());
  how.env = env;
  how.unset = {"DISPLAY"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("FAKE_V4L2_", 0) == 0) how.unset.push_back(entry.substr(0, entry.find('=')));
  }

  const auto spawned = clock_type::now();
  std::optional<camtap::child> child;
  try {
    child.emplace(how);
  } catch (const std::exception& e) {
    t.failure = e.what();
    return t;
  }
  std::vector<clock_type::time_point> received;
  bool first = true;
  const auto deadline = spawned + std::chrono::seconds(300);
  while (received.size() < frames) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    auto f = child->next_frame(std::max(left, std::chrono::milliseconds(1)));
    if (!f) {
      t.failure = "got " + std::to_string(received.size()) + " of " + std::to_string(frames) + " frames";
      break;
    }
    const auto now = clock_type::now();
    if (first) t.first_data_ms = 1000.0 * seconds_between(spawned, now);
    first = false;
    if (is_frame(kind, *f)) received.push_back(now);
    if (received.size() == 1) find_x264_options(t, f->bytes.data(), f->bytes.size());
  }
  // Closing standard input is how a parent ends camtap.
  child->close_input();
  const auto status = child->wait(std::chrono::seconds(30));
  if (!status) {
    child->kill_now();
    if (t.failure.empty()) t.failure = "did not end";
  } else if (t.failure.empty() && child->exit_code() != 0) {
    t.failure = "exit status " + std::to_string(child->exit_code());
  }
  if (!read_measures(where, t) && t.failure.empty()) t.failure = "no figures from /usr/bin/time or perf";
  if (!t.failure.empty() && !child->standard_error().empty())
    t.failure += ": " + child->standard_error().substr(0, 200);
  t.frames = received.size();
  add_receipts(t, received, trace, period_s, frames);
  return t;
}

trial run_camtap(const paths& where, const std::vector<std::string>& args, const env_list& env,
                 camtap_stream kind, std::size_t frames, dequeue_trace* trace, double period_s) {
  return run_framed(where, where.camtap, args, env, kind, frames, trace, period_s);
}

// ---- statistics and the table -------------------------------------------------------

double lowest(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

double highest(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

// Half the range of the runs: the figure moved by at most this much around its median.
double spread(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.size() < 2) return 0;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return (*hi - *lo) / 2;
}

struct contender {
  std::string name;
  std::function<trial(dequeue_trace*)> run;
  bool floor = false;  // shown, but not a peer to beat
  // Another floor, shown with camtap's ratio to it beside the floor's; not a peer.
  bool other_floor = false;
  bool compared = false;  // another build of camtap (--compare): shown, not a peer
  std::vector<trial> trials;
};

struct figure {
  std::string label;
  std::function<double(const trial&)> of;
  bool lower_is_better = true;
  int precision = 2;
  std::string target;                       // how to read the ratio; empty: none
  std::function<std::string(double ratio, double camtap, double floor_ratio)> verdict;
  // The lowest of the rounds instead of their median, for CPU and start-up times:
  // interference from the rest of the machine only ever adds to them.
  bool lowest = false;
  // The highest of the rounds, for a figure whose target is about every run.
  bool highest = false;
  // The verdict also gives camtap's ratio to every other floor.
  bool each_floor = false;

  const char* aggregate_name() const { return lowest ? ", lowest" : highest ? ", worst" : ""; }
  double aggregate(const std::vector<double>& rounds) const {
    if (lowest) return ::lowest(rounds);
    if (highest) return ::highest(rounds);
    return median(rounds);
  }
};

struct bench_case {
  std::string key;  // for --only
  std::string title;
  std::string note;
  std::vector<contender> contenders;
  std::vector<figure> figures;
  bool traced = false;
  bool start_up = false;  // timed from spawn: nothing but /usr/bin/time in front of the program
  int runs_per_round = 1;
  std::function<bool()> prepare;  // run once before the case's first run, if at all
  std::string scale;              // a row of the scaling table: the size
  bool encodes = false;           // the contenders run x264 themselves: compare its settings
  bool pinned = false;            // each run on one core, the driver on another (pin_for)
  std::string encoder;            // a row of the encoders' table: the encoder's factory
};

// The figure of each contender's rounds that worked, as the table shows it.
std::vector<double> rounds_of(const figure& f, const contender& k) {
  std::vector<double> values;
  for (const auto& t : k.trials) values.push_back(t.failure.empty() ? f.of(t) : NAN);
  return values;
}

std::string cell(double m, double s, int precision) {
  if (std::isnan(m)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f ±%.*f", precision, m, precision, s);
  return text;
}

std::string fixed(double v, int precision) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", precision, v);
  return text;
}

void print_case(const bench_case& c, std::FILE* out) {
  std::fprintf(out, "\n### %s\n\n", c.title.c_str());
  if (!c.note.empty()) std::fprintf(out, "%s\n\n", c.note.c_str());
  std::fprintf(out, "| figure |");
  for (const auto& k : c.contenders) std::fprintf(out, " %s |", k.name.c_str());
  std::fprintf(out, " camtap / best peer | target |\n|---|");
  for (std::size_t i = 0; i < c.contenders.size(); ++i) std::fprintf(out, "---:|");
  std::fprintf(out, "---:|---|\n");
  for (const auto& f : c.figures) {
    std::vector<std::vector<double>> values;  // per contender, per round
    std::vector<double> figures;              // per contender: the median, or the lowest
    std::fprintf(out, "| %s%s |", f.label.c_str(), f.aggregate_name());
    for (const auto& k : c.contenders) {
      values.push_back(rounds_of(f, k));
      figures.push_back(f.aggregate(values.back()));
      std::fprintf(out, " %s |", cell(figures.back(), spread(values.back()), f.precision).c_str());
    }
    // contenders[0] is camtap; the best peer is the one with the best figure, the floor
    // aside.
    std::size_t best = 0, floor_index = 0;
    for (std::size_t i = 1; i < c.contenders.size(); ++i) {
      const double m = figures[i];
      if (std::isnan(m)) continue;
      if (c.contenders[i].compared || c.contenders[i].other_floor) continue;
      if (c.contenders[i].floor) {
        floor_index = i;
        continue;
      }
      if (best == 0 || (f.lower_is_better ? m < figures[best] : m > figures[best])) best = i;
    }
    // A median's ratio is taken round by round, camtap against the run next to it, and
    // then their median: the machine's speed drifts between rounds far more than
    // between two neighbouring runs.
    const auto ratio_to = [&](std::size_t other, double* half_range) -> double {
      *half_range = 0;
      if (other == 0) return NAN;
      if (f.lowest || f.highest) return figures[0] / figures[other];
      std::vector<double> ratios;
      for (std::size_t r = 0; r < values[0].size() && r < values[other].size(); ++r)
        ratios.push_back(values[0][r] / values[other][r]);
      *half_range = spread(ratios);
      return median(ratios);
    };
    double ratio_spread = 0, floor_spread = 0;
    const double ratio = ratio_to(best, &ratio_spread);
    const double floor_ratio = ratio_to(floor_index, &floor_spread);
    std::fprintf(out, " %s |", std::isnan(ratio)   ? "-"
                               : f.lowest || f.highest ? fixed(ratio, 2).c_str()
                                                   : cell(ratio, ratio_spread, 2).c_str());
    std::string verdict = f.target;
    if (f.verdict && !std::isnan(figures[0])) verdict += " " + f.verdict(ratio, figures[0], floor_ratio);
    for (std::size_t i = 1; f.each_floor && i < c.contenders.size(); ++i) {
      double unused = 0;
      if (c.contenders[i].other_floor) verdict += ", ×" + c.contenders[i].name + " " + fixed(ratio_to(i, &unused), 2);
    }
    std::fprintf(out, " %s |\n", verdict.c_str());
  }
  // The encoders' own account of their settings, where they wrote one.
  std::string reference, writers, differing;
  for (const auto& k : c.contenders) {
    bool wrote = false;
    for (const auto& t : k.trials) {
      if (t.x264_options.empty()) continue;
      wrote = true;
      if (reference.empty()) reference = t.x264_options;
      if (t.x264_options != reference && differing.find(k.name) == std::string::npos)
        differing += "; " + k.name + ": " + t.x264_options;
    }
    if (wrote) writers += (writers.empty() ? "" : ", ") + k.name;
  }
  if (c.encodes && !reference.empty())
    std::fprintf(out, "\nx264's own record of its settings, from the streams of %s: %s%s\n", writers.c_str(),
                 differing.empty() ? "the same in every run: " : "NOT the same: ", (reference + differing).c_str());
  for (const auto& k : c.contenders)
    for (std::size_t i = 0; i < k.trials.size(); ++i)
      if (!k.trials[i].failure.empty())
        std::fprintf(out, "\n%s, run %zu failed: %s\n", k.name.c_str(), i + 1, k.trials[i].failure.c_str());
}

std::string met(bool ok) { return ok ? "(met)" : "(NOT met)"; }

// One contender's figure of a case, as its table shows it.
double figure_of(const bench_case& c, const std::string& label, const std::string& who) {
  for (const auto& f : c.figures)
    for (const auto& k : c.contenders)
      if (f.label == label && k.name == who) return f.aggregate(rounds_of(f, k));
  return NAN;
}

// camtap's road at each size, from the cases that name a scale: what a frame costs,
// against the floor, and whether the two cores keep up with the camera.
void print_scaling(const std::vector<bench_case>& cases, std::FILE* out) {
  bool header = false;
  for (const auto& c : cases) {
    if (c.scale.empty() || !c.encoder.empty() || c.contenders.front().trials.empty()) continue;
    auto value = [&](const std::string& label, const std::string& who) { return figure_of(c, label, who); };
    if (!header) {
      std::fprintf(out, "\n### Scaling: camtap's MJPEG road\n\n"
                        "Cores busy: CPU per frame times 30 frames a second; the machine has %u. From the tables above.\n\n"
                        "| size | camtap CPU ms per frame, lowest | floor CPU ms per frame, lowest | cores busy at 30/1 | "
                        "delay ms, 99th percentile | frames lost, worst | keeps up |\n|---|---:|---:|---:|---:|---:|---|\n",
                   std::thread::hardware_concurrency());
      header = true;
    }
    const double cpu = value("CPU ms per frame", "camtap"), lost = value("frames lost", "camtap");
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s |\n", c.scale.c_str(), fixed(cpu, 2).c_str(),
                 fixed(value("CPU ms per frame", "floor"), 2).c_str(), fixed(cpu * 30 / 1000, 2).c_str(),
                 fixed(value("delay ms, 99th percentile", "camtap"), 1).c_str(), fixed(lost, 0).c_str(),
                 std::isnan(lost) ? "-" : lost == 0 ? "yes" : "no");
  }
}

// camtap and gst-launch-1.0 on each encoder of camtap's table, from the encoder cases.
void print_encoders(const std::vector<bench_case>& cases, std::FILE* out) {
  bool header = false;
  for (const auto& c : cases) {
    if (c.encoder.empty() || c.contenders.front().trials.empty()) continue;
    auto value = [&](const std::string& label, const std::string& who) { return figure_of(c, label, who); };
    if (!header) {
      std::fprintf(out, "\n### Encoders: camtap against gst-launch-1.0 with the same elements and settings\n\n"
                        "From the tables above: CPU the lowest run, delay the median run's 99th percentile, frames lost "
                        "the worst run.\n\n"
                        "| encoder | picture | CPU ms per frame: camtap | gst-launch-1.0 | camtap / gst-launch-1.0 | "
                        "delay ms p99: camtap | gst-launch-1.0 | frames lost: camtap | gst-launch-1.0 |\n"
                        "|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
      header = true;
    }
    const std::string cpu = "CPU ms per frame", p99 = "delay ms, 99th percentile", lost = "frames lost";
    const double mine = value(cpu, "camtap"), theirs = value(cpu, "gst-launch-1.0");
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", c.encoder.c_str(), c.scale.c_str(),
                 fixed(mine, 2).c_str(), fixed(theirs, 2).c_str(), fixed(mine / theirs, 2).c_str(),
                 fixed(value(p99, "camtap"), 1).c_str(), fixed(value(p99, "gst-launch-1.0"), 1).c_str(),
                 fixed(value(lost, "camtap"), 0).c_str(), fixed(value(lost, "gst-launch-1.0"), 0).c_str());
  }
}

figure peak_rss_figure(double target = 1.10) {
  return {"peak RSS MiB", [](const trial& t) { return t.rss_kb / 1024.0; }, true, 1, "≤ " + fixed(target, 2),
          [target](double r, double, double) { return met(r <= target); }};
}

// ---- the shipped encoder preset, for the peers --------------------------------------

using settings_list = std::vector<std::pair<std::string, std::string>>;

// The settings of camtap's x264enc preset ("key=value" lines of its section).
settings_list read_preset(const std::string& path) {
  settings_list out;
  std::ifstream in(path);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      inside = line == "[Profile Tamrel VKRH264WebCam]";
      continue;
    }
    const auto eq = line.find('=');
    if (inside && eq != std::string::npos && line.rfind("_meta", 0) != 0)
      out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// The same settings as ffmpeg's libx264 options. Every key the preset sets needs its
// counterpart here, so a changed preset cannot leave the peers unequal unnoticed:
// `unknown` names the first key that has none. x264enc writes an access unit
// delimiter before each picture unless told otherwise; libx264 does not, hence aud=1.
std::vector<std::string> ffmpeg_x264_options(const settings_list& preset, std::string* unknown) {
  std::map<std::string, std::string> v(preset.begin(), preset.end());
  std::vector<std::string> out;
  std::string params = "aud=1";
  for (const auto& [key, value] : preset) {
    if (key == "speed-preset") out.insert(out.end(), {"-preset", value});
    else if (key == "tune") out.insert(out.end(), {"-tune", value});
    else if (key == "bframes") out.insert(out.end(), {"-bf", value});
    else if (key == "key-int-max") out.insert(out.end(), {"-g", value});
    else if (key == "rc-lookahead") out.insert(out.end(), {"-rc-lookahead", value});
    else if (key == "b-adapt") params += std::string(":b-adapt=") + (value == "true" ? "1" : "0");
    else if (key == "sync-lookahead") params += ":sync-lookahead=" + value;
    else if (key == "byte-stream" && value == "true") continue;  // -f h264 writes Annex B
    else if (key == "pass" && value == "cbr" && v.count("bitrate") && v.count("vbv-buf-capacity")) {
      // x264enc's constant bitrate: an average of `bitrate` kbit/s capped at it, with
      // a buffer of vbv-buf-capacity ms of it.
      const long kbit = std::atol(v["bitrate"].c_str());
      const std::string rate = std::to_string(kbit) + "k";
      out.insert(out.end(), {"-b:v", rate, "-maxrate", rate, "-bufsize",
                             std::to_string(kbit * std::atol(v["vbv-buf-capacity"].c_str()) / 1000) + "k"});
    } else if (key == "bitrate" || key == "vbv-buf-capacity") continue;  // with the pass
    else {
      *unknown = key + "=" + value;
      return {};
    }
  }
  out.insert(out.end(), {"-x264-params", params});
  return out;
}

// An encoder of camtap's table as camtap runs it: its codec, and the element with the
// properties camtap sets on it, taken from camtap's own table (camtap::intent_of) the
// way camtap applies them: the row's fixed properties, then the preset's bitrate in
// the property's unit and its GOP. A row with no fixed properties has a preset file,
// which the driver reads for x264enc alone. None for an encoder the table lacks.
struct table_encoder {
  camtap::codec codec;
  std::vector<std::string> element;  // the factory, then name=value words
};
std::optional<table_encoder> table_encoder_of(const std::string& factory, const settings_list& x264_preset) {
  const camtap::encoder_intent* intent = camtap::intent_of(factory);
  std::optional<camtap::codec> codec;
  for (const camtap::encoder_candidate& candidate : camtap::encoder_candidates())
    if (factory == candidate.factory) codec = candidate.encodes;
  if (intent == nullptr || !codec) return std::nullopt;
  table_encoder e{*codec, {factory}};
  if (intent->fixed == nullptr) {
    if (factory != "x264enc") return std::nullopt;
    for (const auto& [key, value] : x264_preset) e.element.push_back(key + "=" + value);
    return e;
  }
  std::istringstream fixed_words(intent->fixed);
  for (std::string word; fixed_words >> word;) e.element.push_back(word);
  if (intent->bitrate_property != nullptr)
    e.element.push_back(std::string(intent->bitrate_property) + "=" +
                        std::to_string(camtap::bitrate_in_unit(*intent, camtap::preset_bitrate)));
  if (intent->gop_property != nullptr)
    e.element.push_back(std::string(intent->gop_property) + "=" + std::to_string(camtap::preset_gop));
  return e;
}

std::string joined(const settings_list& preset) {
  std::string text;
  for (const auto& [key, value] : preset) text += (text.empty() ? "" : " ") + key + "=" + value;
  return text;
}

// ---- the fixture and the meter ----------------------------------------------------------

// The emulated camera makes its loop of frames once per format and size, at the first
// STREAMON (x264 at 1280x720 costs about half a second of CPU). With the loop cache
// only the first process that streams a format makes it; this one, before any
// measured run, so no measured process pays for it.
bool prime_loop(const paths& where, const env_list& env, const std::string& fourcc, int w, int h) {
  peer_run run{{where.floor, "/dev/video0", fourcc, std::to_string(w), std::to_string(h), "1"}, env,
               stream_kind::opaque, 1};
  const trial t = run_piped(where, run, nullptr, 0, 0);
  if (!t.failure.empty()) std::fprintf(stderr, "camtap_bench: making the %s loop failed: %s\n", fourcc.c_str(), t.failure.c_str());
  return t.failure.empty();
}

// perf's task-clock of a command, NAN when perf cannot count here.
double task_clock_of(const paths& where, std::vector<std::string> command) {
  const std::string file = where.work + "/probe.perf";
  unlink(file.c_str());
  std::vector<std::string> argv{"/usr/bin/perf", "stat", "-x", ",", "-e", "task-clock", "-o", file, "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  pid_t pid = -1;
  try {
    pid = camtap::spawn(spawn_of(argv, {}, {{0, -1}, {1, -1}, {2, -1}}));
  } catch (const std::system_error&) {
    return NAN;
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return NAN;
  return read_task_clock(file);
}

// perf when it counts; its figure less what /usr/bin/time itself costs, measured as
// the difference between `time true` and `true`.
meter choose_meter(const paths& where) {
  meter m;
  if (access("/usr/bin/perf", X_OK) != 0 || std::isnan(task_clock_of(where, {"/bin/true"}))) return m;
  std::vector<double> overhead;
  for (int i = 0; i < 7; ++i)
    overhead.push_back(task_clock_of(where, {"/usr/bin/time", "-f", time_format, "-o", where.work + "/probe.time", "/bin/true"}) -
                       task_clock_of(where, {"/bin/true"}));
  m.perf = true;
  m.overhead_s = median(overhead);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  paths where;
  int reps = 7;
  bool quick = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--camtap") where.camtap = next();
    else if (a == "--fakecam") where.fakecam = next();
    else if (a == "--floor") where.floor = next();
    else if (a == "--codec-floor") where.codec_floor = next();
    else if (a == "--preset") where.preset = next();
    else if (a == "--compare") where.compare = next();
    else if (a == "--profile") where.profile = next();
    else if (a == "--reps") reps = std::max(1, std::atoi(next().c_str()));
    else if (a == "--quick") quick = true;
    else if (a == "--only") only = next();
    else {
      std::fprintf(stderr, "usage: %s --camtap PATH --fakecam PATH --floor PATH --codec-floor PATH --preset FILE "
                           "[--reps N] [--quick] [--only CASE] [--compare CAMTAP] [--profile DIR]\n", argv[0]);
      return 2;
    }
  }
  if (where.camtap.empty() || where.fakecam.empty() || where.floor.empty() || where.codec_floor.empty() ||
      where.preset.empty()) {
    std::fprintf(stderr, "camtap_bench: --camtap, --fakecam, --floor, --codec-floor and --preset are needed\n");
    return 2;
  }
  const settings_list preset = read_preset(where.preset);
  std::string unknown;
  const std::vector<std::string> ffmpeg_x264 = ffmpeg_x264_options(preset, &unknown);
  if (preset.empty() || !unknown.empty()) {
    std::fprintf(stderr, "camtap_bench: %s: %s\n", where.preset.c_str(),
                 preset.empty() ? "no x264enc preset" : ("no ffmpeg counterpart for " + unknown).c_str());
    return 2;
  }
  char work[] = "/tmp/camtap-bench.XXXXXX";
  if (mkdtemp(work) == nullptr) return 2;
  where.work = work;

  // Enough frames that start-up weighs little: gst_init alone (the 1.2 MB registry read)
  // costs about 30 ms of CPU, a fifth of camtap's figure at 3,000 frames, where the
  // floor starts in a few ms. Start-up has its own table.
  const std::size_t camera_frames = quick ? 600 : 30000;
  const std::size_t theora_frames = quick ? 300 : 1500;
  const std::size_t encode_frames = quick ? 120 : 300;  // 30 settling, then the measured ones
  const double period_30 = 1.0 / 30;

  const std::string loops = where.work + "/loops";
  mkdir(loops.c_str(), 0700);
  const env_list base{{"LD_PRELOAD", where.fakecam}, {"GST_DEBUG", "0"}, {"FAKE_V4L2_LOOP_CACHE", loops}};
  auto with = [&](env_list extra) {
    env_list e = base;
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  const env_list camera_env = with({{"FAKE_V4L2_FORMATS", "H264:1280x720=1/30"}, {"FAKE_V4L2_PACE", "max"}});
  const env_list raw_max_env = with({{"FAKE_V4L2_PACE", "max"}});
  // At the camera's real pace, with its trace read live.
  auto traced = [&](const env_list& camera, dequeue_trace* trace) {
    env_list e = camera;
    e.insert(e.end(), {{"FAKE_V4L2_PACE", "real"}, {"FAKE_V4L2_TRACE", trace->path()}});
    return e;
  };

  // The PipeWire case's daemon, from its preparation to the end of the run. Its
  // programs reach it through the runtime folder, never a remote named by the caller.
  std::optional<test::pipewire_daemon> pipewire;
  unsetenv("PIPEWIRE_REMOTE");

  std::vector<bench_case> cases;

  sched_getaffinity(0, sizeof driver_cpus, &driver_cpus);
  perf_meter = choose_meter(where);
  if (perf_meter.perf)
    std::fprintf(stderr, "camtap_bench: CPU from perf task-clock, less %.1f ms for /usr/bin/time\n", 1000 * perf_meter.overhead_s);
  else
    std::fprintf(stderr, "camtap_bench: perf cannot count here; CPU from /usr/bin/time (10 ms steps)\n");
  auto prime = [&](const env_list& env, const std::string& fourcc, int w, int h) {
    return [&, env, fourcc, w, h] { return prime_loop(where, env, fourcc, w, h); };
  };

  // ---- camera H.264 --------------------------------------------------------------
  {
    bench_case c;
    c.key = "camera";
    c.title = "H.264 from the camera, 1280x720, FAKE_V4L2_PACE=max, " + std::to_string(camera_frames) +
              " frames, on one core";
    c.note = "Each run on one core, the driver reading its output on another: on two shared cores the "
             "camera's producer thread, the reader and the driver meet in a different order each run, "
             "and the floor's CPU for the same frames moved by a third between rounds. Every contender also "
             "runs a tenth of the frames, for the figure with start-up aside.";
    c.pinned = true;
    c.prepare = prime(camera_env, "H264", 1280, 720);
    // Each contender runs twice a round: the short run's CPU, taken from the long one's,
    // leaves the cost of the frames between them, start-up and ending aside.
    const std::size_t short_frames = camera_frames / 10;
    auto long_and_short = [short_frames, camera_frames](std::function<trial(std::size_t frames)> run) {
      return [=](dequeue_trace*) {
        trial t = run(camera_frames);
        const trial s = run(short_frames);
        t.short_cpu_s = s.cpu_s;
        if (t.failure.empty() && !s.failure.empty()) t.failure = "the short run: " + s.failure;
        return t;
      };
    };
    c.contenders.push_back({"camtap", long_and_short([&](std::size_t frames) {
                              return run_camtap(where, {"-e", "-a", "-w", "1280", "-h", "720", "-N", "30", "-D", "1"},
                                                camera_env, camtap_stream::h264, frames, nullptr, 0);
                            })});
    c.contenders.push_back({"gst-launch-1.0", long_and_short([&](std::size_t frames) {
                              peer_run r{{"/usr/bin/gst-launch-1.0", "-q", "v4l2src", "device=/dev/video0",
                                          "num-buffers=" + std::to_string(frames), "!",
                                          "video/x-h264,width=1280,height=720,framerate=30/1", "!", "fdsink", "fd=1"},
                                         camera_env, stream_kind::h264, 0};
                              return run_piped(where, r, nullptr, 0, 0);
                            })});
    c.contenders.push_back({"ffmpeg", long_and_short([&](std::size_t frames) {
                              peer_run r{{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "v4l2",
                                          "-input_format", "h264", "-video_size", "1280x720", "-framerate", "30", "-i",
                                          "/dev/video0", "-frames:v", std::to_string(frames), "-c", "copy", "-f", "h264",
                                          "pipe:1"},
                                         camera_env, stream_kind::h264, 0};
                              return run_piped(where, r, nullptr, 0, 0);
                            })});
    // The floor sends camtap's messages and is read as camtap is: how often the reader
    // finds the pipe empty and sleeps sets what waking it costs the writer.
    c.contenders.push_back({"floor", long_and_short([&](std::size_t frames) {
                              return run_framed(where, where.floor,
                                                {"--messages", "/dev/video0", "H264", "1280", "720", std::to_string(frames)},
                                                camera_env, camtap_stream::h264, frames, nullptr, 0);
                            }),
                            true});
    contender bare{"bare floor", long_and_short([&](std::size_t frames) {
                     peer_run r{{where.floor, "/dev/video0", "H264", "1280", "720", std::to_string(frames)},
                                camera_env, stream_kind::h264, 0};
                     return run_piped(where, r, nullptr, 0, 0);
                   })};
    bare.other_floor = true;
    c.contenders.push_back(std::move(bare));
    const double frames = static_cast<double>(camera_frames);
    const double between = static_cast<double>(camera_frames - short_frames);
    c.figures.push_back({"CPU s per 1,000 frames", [=](const trial& t) { return t.cpu_s * 1000.0 / frames; },
                         true, 4, "≤ 1.00 × best peer", [](double r, double, double fr) {
                           return met(r <= 1.0) + " ×floor " + fixed(fr, 2);
                         }});
    c.figures.back().lowest = c.figures.back().each_floor = true;
    c.figures.push_back({"CPU s per 1,000 frames, start-up aside",
                         [=](const trial& t) { return (t.cpu_s - t.short_cpu_s) * 1000.0 / between; }, true, 4,
                         "≤ 1.15 × floor", [](double, double, double fr) { return met(fr <= 1.15) + " ×floor " + fixed(fr, 2); }});
    c.figures.back().lowest = c.figures.back().each_floor = true;
    c.figures.push_back({"frames a second", [](const trial& t) { return t.frames_per_s; }, false, 0, "", nullptr});
    c.figures.push_back({"frames delivered", [](const trial& t) { return static_cast<double>(t.frames); }, false, 0,
                         "every frame", [=](double, double v, double) { return met(v >= frames); }});
    c.figures.push_back(peak_rss_figure(1.00));
    cases.push_back(std::move(c));
  }

  // ---- Theora, and its start-up -----------------------------------------------------
  // The gst-launch-1.0 pipeline with camtap's elements, caps and quality.
  auto theora_peer = [&](std::size_t frames) {
    return [&, frames](dequeue_trace*) {
      peer_run r{{"/usr/bin/gst-launch-1.0", "-q", "v4l2src", "device=/dev/video0", "num-buffers=" + std::to_string(frames),
                  "!", "videoconvert", "!", "videoscale", "!",
                  "video/x-raw,format=I420,width=352,height=288,framerate=15/1,bpp=16,depth=16,endianness=1234", "!",
                  "theoraenc", "quality=16", "!", "fdsink", "fd=1"},
                 raw_max_env, stream_kind::opaque, frames};
      return run_piped(where, r, nullptr, 0, 0);
    };
  };
  auto theora_camtap = [&](std::size_t frames) {
    return [&, frames](dequeue_trace*) {
      return run_camtap(where, {}, raw_max_env, camtap_stream::theora, frames, nullptr, 0);
    };
  };
  {
    bench_case c;
    c.key = "theora";
    c.title = "Theora, 352x288 15/1 (camtap's defaults), FAKE_V4L2_PACE=max, " + std::to_string(theora_frames) + " frames";
    c.note = "Same elements, caps and quality in both.";
    c.prepare = prime(raw_max_env, "YUYV", 352, 288);
    c.contenders.push_back({"camtap", theora_camtap(theora_frames)});
    c.contenders.push_back({"gst-launch-1.0", theora_peer(theora_frames)});
    const double frames = static_cast<double>(theora_frames);
    c.figures.push_back({"CPU s per 1,000 frames", [=](const trial& t) { return t.cpu_s * 1000.0 / frames; },
                         true, 3, "≤ 1.05", [](double r, double, double) { return met(r <= 1.05); }});
    c.figures.back().lowest = true;
    c.figures.push_back(peak_rss_figure());
    cases.push_back(std::move(c));
  }
  {
    bench_case c;
    c.key = "start-up";
    c.title = "Start-up, the Theora road, 15 frames";
    c.note = "From spawn to the first data (message or byte). Run under /usr/bin/time only, "
             "since perf would add its own start; three runs of each a round.";
    c.start_up = true;
    c.runs_per_round = 3;
    c.prepare = prime(raw_max_env, "YUYV", 352, 288);
    c.contenders.push_back({"camtap", theora_camtap(15)});
    c.contenders.push_back({"gst-launch-1.0", theora_peer(15)});
    c.figures.push_back({"start-up ms (spawn to first data)", [](const trial& t) { return t.first_data_ms; }, true, 1,
                         "≤ 0.90", [](double r, double, double) { return met(r <= 0.90); }});
    c.figures.back().lowest = true;
    cases.push_back(std::move(c));
  }

  // ---- H.264 encoded by camtap: the YUYV road and the MJPEG road ---------------------
  // camtap, gst-launch-1.0 and ffmpeg on the same camera at its real pace, each with
  // the shipped preset's x264 settings; the floor runs the same elements on the camera's
  // own frames from memory.
  std::vector<std::string> x264enc{"x264enc"};
  for (const auto& [key, value] : preset) x264enc.push_back(key + "=" + value);
  struct encode_road {
    std::string key;
    bool mjpeg;  // MJPEG at the asked rate and raw video only at a low one, as webcams offer 720p and up
    int width, height;
    // An encoder of camtap's table, chosen with --codec and --encoder, against gst-launch-1.0
    // with the same element and properties; none: camtap's -e against every peer.
    const char* encoder = nullptr;
  };
  // The encoders' rows: x264 as the MJPEG road at 720p, the others beside it; AV1 at
  // 640x480, where libaom keeps up with the camera.
  const encode_road roads[] = {{"yuyv-480", false, 640, 480},
                               {"mjpeg-480", true, 640, 480},
                               {"mjpeg-720", true, 1280, 720},
                               {"mjpeg-1080", true, 1920, 1080},
                               {"mjpeg-2160", true, 3840, 2160},
                               {"encoders-x264", true, 1280, 720, "x264enc"},
                               {"encoders-openh264", true, 1280, 720, "openh264enc"},
                               {"encoders-vp8", true, 1280, 720, "vp8enc"},
                               {"encoders-vp9", true, 1280, 720, "vp9enc"},
                               {"encoders-av1", true, 640, 480, "av1enc"}};
  for (const encode_road& road : roads) {
    std::optional<table_encoder> chosen;
    if (road.encoder != nullptr) {
      chosen = table_encoder_of(road.encoder, preset);
      if (!chosen) {
        std::fprintf(stderr, "camtap_bench: %s is no encoder of camtap's table\n", road.encoder);
        return 2;
      }
    }
    const bool h264 = !chosen || chosen->codec == camtap::codec::h264;
    const std::vector<std::string>& encoder_element = chosen ? chosen->element : x264enc;
    const std::string w = std::to_string(road.width), h = std::to_string(road.height), size = w + "x" + h;
    const std::string fourcc = road.mjpeg ? "MJPG" : "YUYV";
    const env_list camera =
        road.mjpeg ? with({{"FAKE_V4L2_FORMATS", "MJPG:" + size + "=1/30;YUYV:" + size + "=1/5"}, {"FAKE_V4L2_MJPEG_WEBCAM", "1"}})
                   : with({{"FAKE_V4L2_FORMATS", "YUYV:" + size + "=1/30"}});
    const std::string frames_dir = where.work + "/frames-" + fourcc + "-" + size;
    const std::string camera_caps = road.mjpeg ? "image/jpeg,width=" + w + ",height=" + h + ",framerate=30/1"
                                               : "video/x-raw,format=YUY2,width=" + w + ",height=" + h + ",framerate=30/1";
    // What turns the camera's frames into the encoder's I420, as in camtap's road.
    const std::vector<std::string> to_i420{road.mjpeg ? "jpegdec" : "videoconvert", "!", "video/x-raw,format=I420", "!"};
    const std::string n = std::to_string(encode_frames);

    bench_case c;
    c.key = road.key;
    c.title = std::string(road.mjpeg ? "MJPEG" : "YUYV") + " road: H.264 encoded by camtap, " + size +
              " 30/1, camera at its real pace, " + n + " frames";
    if (chosen) {
      c.encoder = road.encoder;
      c.title = std::string("Encoder ") + road.encoder + ": MJPEG " + size + " 30/1 to " + camtap::codec_name(chosen->codec) +
                ", camera at its real pace, " + n + " frames";
    }
    c.note = std::string("Camera: ") + (road.mjpeg ? "MJPG at 30/1 and YUYV only at 1/5 (FAKE_V4L2_MJPEG_WEBCAM=1: "
                                                     "4:2:2 JPEG of a textured picture)"
                                                   : "YUYV at 30/1") +
             ". Every encoder runs the shipped preset: " + joined(preset) + ". gst-launch-1.0: `v4l2src ! " +
             camera_caps + " ! " + to_i420[0] + " ! video/x-raw,format=I420 ! x264enc (those settings) ! fdsink`. ffmpeg: `-f v4l2 -input_format " +
             (road.mjpeg ? "mjpeg" : "yuyv422") + " -pix_fmt " + (road.mjpeg ? "yuvj420p" : "yuv420p") + " -c:v libx264";
    for (const auto& o : ffmpeg_x264) c.note += " " + o;
    c.note += " -fps_mode passthrough -flush_packets 1 -f h264 pipe:1`. Floor: the camera's frames from memory, at 30 a second, through `" +
              to_i420[0] + " ! video/x-raw,format=I420 ! x264enc` into a fakesink (`codec_floor.cpp`). "
              "Delay: from the moment the camera made a frame to the parent's receipt of its last byte, over the frames "
              "after the first second. Frames lost: the camera's frames that found no free buffer (gaps in its sequence), "
              "worst run. CPU per frame counts the frames the camera handed out (the floor: the frames it pushed).";
    if (chosen) {
      std::string element;
      for (const auto& word : encoder_element) element += (element.empty() ? "" : " ") + word;
      c.note = std::string("Camera: MJPG at 30/1 and YUYV only at 1/5 (FAKE_V4L2_MJPEG_WEBCAM=1). camtap: `--codec ") +
               camtap::codec_name(chosen->codec) + " --encoder " + road.encoder + " -w " + w + " -h " + h +
               " -N 30 -D 1`. gst-launch-1.0: `v4l2src ! " + camera_caps + " ! jpegdec ! video/x-raw,format=I420 ! " +
               element + (h264 ? " ! video/x-h264,stream-format=byte-stream,alignment=au" : " ! gdppay") +
               " ! fdsink`: the properties camtap sets on the encoder, from its own table" +
               (h264 ? "" : "; gdppay frames each buffer, which the stream does not itself") +
               ". Delay and frames lost as on the MJPEG road.";
    }
    c.traced = true;
    c.encodes = true;
    if (road.mjpeg) c.scale = size;
    c.prepare = [&, camera, frames_dir, fourcc, road] {
      mkdir(frames_dir.c_str(), 0700);
      env_list e = camera;
      e.emplace_back("FAKE_V4L2_DUMP_DIR", frames_dir);
      return prime_loop(where, e, fourcc, road.width, road.height);
    };
    std::vector<std::string> args{"-e"};
    if (chosen) args = {"--codec", camtap::codec_name(chosen->codec), "--encoder", road.encoder};
    args.insert(args.end(), {"-w", w, "-h", h, "-N", "30", "-D", "1"});
    const camtap_stream camtap_kind = h264 ? camtap_stream::h264 : camtap_stream::frames;
    c.contenders.push_back({"camtap", [&, camera, args, camtap_kind](dequeue_trace* trace) {
                              return run_camtap(where, args, traced(camera, trace), camtap_kind, encode_frames, trace, period_30);
                            }});
    std::vector<std::string> gst{"/usr/bin/gst-launch-1.0", "-q", "v4l2src", "device=/dev/video0", "num-buffers=" + n, "!",
                                 camera_caps, "!"};
    gst.insert(gst.end(), to_i420.begin(), to_i420.end());
    gst.insert(gst.end(), encoder_element.begin(), encoder_element.end());
    if (h264) gst.insert(gst.end(), {"!", "video/x-h264,stream-format=byte-stream,alignment=au"});
    else gst.insert(gst.end(), {"!", "gdppay"});
    gst.insert(gst.end(), {"!", "fdsink", "fd=1"});
    const stream_kind gst_kind = h264 ? stream_kind::h264 : stream_kind::gdp;
    c.contenders.push_back({"gst-launch-1.0", [&, camera, gst, gst_kind](dequeue_trace* trace) {
                              return run_piped(where, {gst, traced(camera, trace), gst_kind, 0}, trace, period_30,
                                               encode_frames);
                            }});
    // ffmpeg and the floor run x264 alone.
    if (!chosen) {
      std::vector<std::string> ffmpeg{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "v4l2",
                                      "-input_format", road.mjpeg ? "mjpeg" : "yuyv422", "-video_size", size, "-framerate", "30",
                                      "-i", "/dev/video0", "-frames:v", n, "-fps_mode", "passthrough", "-pix_fmt",
                                      road.mjpeg ? "yuvj420p" : "yuv420p", "-c:v", "libx264"};
      ffmpeg.insert(ffmpeg.end(), ffmpeg_x264.begin(), ffmpeg_x264.end());
      ffmpeg.insert(ffmpeg.end(), {"-flush_packets", "1", "-f", "h264", "pipe:1"});
      c.contenders.push_back({"ffmpeg", [&, camera, ffmpeg](dequeue_trace* trace) {
                                return run_piped(where, {ffmpeg, traced(camera, trace), stream_kind::h264, 0}, trace, period_30,
                                                 encode_frames);
                              }});
      std::string elements;
      for (const auto& word : to_i420) elements += word + " ";
      for (const auto& word : x264enc) elements += word + " ";
      c.contenders.push_back({"floor", [&, frames_dir, camera_caps, elements, n](dequeue_trace*) {
                                return run_piped(where, {{where.codec_floor, frames_dir, camera_caps, elements, n, "30"}, base,
                                                         stream_kind::opaque, encode_frames},
                                                 nullptr, 0, 0);
                              },
                              true});
    }

    const bool targets = road.key == "mjpeg-720" || road.key == "mjpeg-1080";
    const bool delay_targets = road.key == "mjpeg-1080";
    c.figures.push_back({"CPU ms per frame",
                         [](const trial& t) {
                           const std::size_t frames = t.captured ? t.captured : t.frames;
                           return frames ? t.cpu_s * 1000.0 / static_cast<double>(frames) : NAN;
                         },
                         true, 2, chosen ? "≤ 1.00 × gst-launch-1.0" : targets ? "≤ 1.00 × best peer, ≤ 1.15 × floor" : "",
                         [targets, table = chosen.has_value()](double r, double, double fr) {
                           if (table) return met(r <= 1.0);
                           return (targets ? met(r <= 1.0 && fr <= 1.15) + " " : "") + "×floor " + fixed(fr, 2);
                         }});
    c.figures.back().lowest = true;
    c.figures.push_back({"delay ms, median", [](const trial& t) { return median(t.delays_ms); }, true, 1, "", nullptr});
    c.figures.push_back({"delay ms, 99th percentile", [](const trial& t) { return percentile(t.delays_ms, 99); }, true, 1,
                         delay_targets ? "≤ 33 ms and ≤ best peer" : "",
                         delay_targets ? std::function<std::string(double, double, double)>(
                                             [](double r, double v, double) { return met(v <= 1000.0 / 30 && r <= 1.0); })
                                       : nullptr});
    c.figures.push_back({"frames lost", [](const trial& t) { return t.lost; }, true, 0, delay_targets ? "none" : "",
                         delay_targets ? std::function<std::string(double, double, double)>(
                                             [](double, double v, double) { return met(v == 0); })
                                       : nullptr});
    c.figures.back().highest = true;
    c.figures.push_back(peak_rss_figure());
    cases.push_back(std::move(c));
  }

  // ---- H.264 encoded by camtap from a camera behind PipeWire -------------------------
  // The tests' private daemon, whose V4L2 node reads the emulated camera: the camera
  // lives in the daemon, so the programs run without the emulated camera's library and
  // its dequeues are not theirs to trace. One daemon serves every round of the case.
  {
    const std::pair<std::string, std::string> formats{"FAKE_V4L2_FORMATS", "YUYV:1280x720=1/30"};
    const std::string n = std::to_string(encode_frames);
    auto client = [&] {
      env_list e = pipewire->client_env();
      e.emplace_back("GST_DEBUG", "0");
      return e;
    };

    bench_case c;
    c.key = "pipewire-720";
    c.title = "1280x720 raw to H.264 through PipeWire, camera at its real pace, " + n + " frames";
    c.note = "A private PipeWire daemon with WirePlumber (tests/support/pipewire_daemon.h); its node fake-camera is "
             "PipeWire's V4L2 source over the emulated camera, YUYV 1280x720 at 30/1. Every encoder runs the shipped "
             "preset: " + joined(preset) + ". gst-launch-1.0: `pipewiresrc target-object=fake-camera "
             "stream-properties=props,media.type=Video ! video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1 ! "
             "videoconvert ! video/x-raw,format=I420 ! x264enc (those settings) ! fdsink`. CPU per frame counts the "
             "frames received; the camera's own work and PipeWire's are the daemon's, in neither program's figure.";
    c.encodes = true;
    c.prepare = [&, formats] {
      // The daemon maps the loop of frames from the cache, as the measured processes of
      // the other roads do.
      if (!prime_loop(where, with({formats}), "YUYV", 1280, 720)) return false;
      pipewire.emplace(test::pipewire_options{.env = {formats, {"FAKE_V4L2_LOOP_CACHE", loops}}});
      if (!pipewire->ok()) std::fprintf(stderr, "camtap_bench: the PipeWire daemon: %s\n", pipewire->error().c_str());
      return pipewire->ok();
    };
    c.contenders.push_back({"camtap", [&](dequeue_trace*) {
                              return run_camtap(where, {"-i", "pipewire:fake-camera", "-e", "-w", "1280", "-h", "720", "-N", "30",
                                                        "-D", "1"},
                                                client(), camtap_stream::h264, encode_frames, nullptr, 0);
                            }});
    std::vector<std::string> gst{"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc", "target-object=fake-camera",
                                 "stream-properties=props,media.type=Video", "num-buffers=" + n, "!",
                                 "video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1", "!", "videoconvert", "!",
                                 "video/x-raw,format=I420", "!"};
    gst.insert(gst.end(), x264enc.begin(), x264enc.end());
    gst.insert(gst.end(), {"!", "video/x-h264,stream-format=byte-stream,alignment=au", "!", "fdsink", "fd=1"});
    c.contenders.push_back({"gst-launch-1.0", [&, gst](dequeue_trace*) {
                              return run_piped(where, {gst, client(), stream_kind::h264, 0}, nullptr, 0, 0);
                            }});
    c.figures.push_back({"CPU ms per frame",
                         [](const trial& t) { return t.frames ? t.cpu_s * 1000.0 / static_cast<double>(t.frames) : NAN; },
                         true, 2, "≤ 1.00 × best peer", [](double r, double, double) { return met(r <= 1.0); }});
    c.figures.back().lowest = true;
    c.figures.push_back(peak_rss_figure());
    cases.push_back(std::move(c));
  }

  // --compare runs another build of camtap beside this one, in every case, with the
  // same arguments: the same run with the program swapped.
  if (!where.compare.empty()) {
    for (auto& c : cases) {
      auto run = c.contenders.front().run;
      contender other{"camtap, compared build", [&where, run](dequeue_trace* trace) {
                        std::swap(where.camtap, where.compare);
                        trial t = run(trace);
                        std::swap(where.camtap, where.compare);
                        return t;
                      }};
      other.compared = true;
      c.contenders.insert(c.contenders.begin() + 1, std::move(other));
    }
  }

  // --only takes a case's key or the start of it ("mjpeg": every MJPEG size).
  auto wanted = [&](const bench_case& c) { return only.empty() || c.key.rfind(only, 0) == 0; };
  std::fprintf(stderr, "camtap_bench: making the camera's loops of frames...\n");
  for (auto& c : cases)
    if (wanted(c) && c.prepare && !c.prepare()) return 1;
  // Warm-up: plugin registry, page cache, the loader; not counted.
  std::fprintf(stderr, "camtap_bench: warm-up...\n");
  for (auto& c : cases) {
    if (c.traced || !wanted(c)) continue;
    cpu_meter = c.start_up ? meter{} : perf_meter;
    pin_for(c.pinned);
    for (auto& k : c.contenders) (void)k.run(nullptr);
  }

  // Alternate: each round runs every contender of a case once, starting one further
  // along each time, so no program always runs first or right after the same one.
  for (int rep = 0; rep < reps; ++rep) {
    for (auto& c : cases) {
      if (!wanted(c)) continue;
      cpu_meter = c.start_up ? meter{} : perf_meter;
      pin_for(c.pinned);
      const std::size_t k = c.contenders.size();
      for (std::size_t j = 0; j < k * static_cast<std::size_t>(c.runs_per_round); ++j) {
        contender& who = c.contenders[(j + static_cast<std::size_t>(rep)) % k];
        std::fprintf(stderr, "camtap_bench: round %d/%d, %s: %s\n", rep + 1, reps, c.title.substr(0, 28).c_str(), who.name.c_str());
        std::optional<dequeue_trace> trace;
        if (c.traced) trace.emplace(where.work + "/trace.fifo");
        who.trials.push_back(who.run(trace ? &*trace : nullptr));
        const trial& t = who.trials.back();
        if (std::getenv("CAMTAP_BENCH_DELAYS") != nullptr && !t.delays_ms.empty()) {
          std::fprintf(stderr, "camtap_bench:   delays ms:");
          for (double d : t.delays_ms) std::fprintf(stderr, " %.1f", d);
          std::fprintf(stderr, "\n");
        }
        if (!t.failure.empty())
          std::fprintf(stderr, "camtap_bench:   failed: %s\n", t.failure.c_str());
        else
          std::fprintf(stderr, "camtap_bench:   cpu %.3f s, wall %.2f s, rss %ld kB, first data %.1f ms, %zu frames, %.0f/s, "
                               "p99 %.1f ms, %.0f lost\n",
                       t.cpu_s, t.wall_s, t.rss_kb, t.first_data_ms, t.frames, t.frames_per_s, percentile(t.delays_ms, 99),
                       t.lost);
      }
    }
  }

  pin_for(false);
  if (pipewire && !pipewire->stop())
    std::fprintf(stderr, "camtap_bench: the PipeWire daemon did not end cleanly:\n%s", pipewire->log().c_str());

  utsname host{};
  uname(&host);
  std::printf("camtap benchmarks: %d rounds; each figure the median of the rounds (\"lowest\": their lowest) ±half their range\n", reps);
  std::printf("machine: %s %s, %u cores\n", host.machine, host.release, std::thread::hardware_concurrency());
  for (const auto& c : cases) {
    if (c.contenders.front().trials.empty()) continue;
    print_case(c, stdout);
  }
  print_scaling(cases, stdout);
  print_encoders(cases, stdout);
  std::printf("\nThe peak RSS of every road is in its own table.\n");
  std::string cleanup = "rm -rf '" + where.work + "'";
  if (std::system(cleanup.c_str()) != 0) {
  }
  return 0;
}
