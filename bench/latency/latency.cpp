// SPDX-License-Identifier: MIT
// camtap_latency: how long a frame takes from the camera to the parent on the encodebin
// H.264 road at 640x480 and 30/1, with the shipped encoder preset and with x264enc's
// own defaults. Prints one table of medians and 99th percentiles.
//
//   camtap_latency --camtap PATH --fakecam PATH [--frames N] [--warmup N]
//
// The clock: the emulated camera stamps every frame with CLOCK_MONOTONIC when it fills
// it and records that stamp in its trace (ts= on each dequeue); this program takes
// CLOCK_MONOTONIC (steady_clock) when a whole buffer has arrived. The data message's
// start time (the buffer's PTS, running time in ms) says which frame a buffer holds:
// running time and the camera's stamps differ by one constant, fixed by the first frame,
// since the first buffer the encoder sends out is always the first frame it was given.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camtap/client.h"

namespace {

using namespace std::chrono_literals;

struct received {
  std::uint64_t pts_ms;
  double arrival_s;  // CLOCK_MONOTONIC
};

struct result {
  std::vector<double> delays_ms;
  std::size_t unmatched = 0;
  std::string trouble;
};

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<double> capture_times(const std::string& trace_path) {
  std::vector<double> times;
  std::ifstream in(trace_path);
  for (std::string line; std::getline(in, line);) {
    if (line.find("VIDIOC_DQBUF index=") == std::string::npos) continue;
    const auto ts = line.find(" ts=");
    if (ts != std::string::npos) times.push_back(std::strtod(line.c_str() + ts + 4, nullptr));
  }
  return times;
}

std::string make_temp_dir() {
  char name[] = "/tmp/camtap-latency-XXXXXX";
  return mkdtemp(name) ? name : "";
}

// One run: captures until `warmup + frames` buffers have arrived, then hangs up.
result measure(const std::string& camtap, const std::string& fakecam, std::size_t warmup,
               std::size_t frames) {
  result r;
  const std::string dir = make_temp_dir();
  camtap::launch how;
  how.program = camtap;
  how.args = {"-e", "-w", "640", "-h", "480", "-N", "30", "-D", "1"};
  how.env = {{"LD_PRELOAD", fakecam}, {"FAKE_V4L2_TRACE", dir + "/trace"}};
  std::vector<received> got;
  {
    camtap::child c(how);
    while (got.size() < warmup + frames) {
      auto f = c.next_frame(10s);
      if (!f) {
        r.trouble = "camtap stopped sending after " + std::to_string(got.size()) + " buffers";
        break;
      }
      got.push_back({f->start_ms, monotonic_now()});
    }
    c.close_input();
    c.wait(20s);
  }
  const std::vector<double> captured = capture_times(dir + "/trace");
  std::remove((dir + "/trace").c_str());
  rmdir(dir.c_str());
  if (got.empty() || captured.empty()) {
    if (r.trouble.empty()) r.trouble = "nothing captured";
    return r;
  }

  std::uint64_t first_pts = got.front().pts_ms;
  for (const auto& g : got) first_pts = std::min(first_pts, g.pts_ms);
  const double offset = captured.front() - static_cast<double>(first_pts) / 1000.0;
  for (std::size_t i = warmup; i < got.size(); ++i) {
    // The camera frame whose stamp is nearest; within half a frame interval, or none.
    const double when = static_cast<double>(got[i].pts_ms) / 1000.0 + offset;
    const auto next = std::lower_bound(captured.begin(), captured.end(), when);
    double best = 1e9;
    if (next != captured.end()) best = *next;
    if (next != captured.begin() && std::fabs(*(next - 1) - when) < std::fabs(best - when))
      best = *(next - 1);
    if (std::fabs(best - when) > 0.5 / 30) {
      ++r.unmatched;
      continue;
    }
    r.delays_ms.push_back((got[i].arrival_s - best) * 1000.0);
  }
  return r;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// A copy of the program in a fresh bin/ with no config/ beside it: camtap finds no
// preset directory, so x264enc keeps its own defaults.
std::string copy_without_presets(const std::string& camtap) {
  const std::string root = make_temp_dir();
  const std::string bin = root + "/bin";
  mkdir(bin.c_str(), 0755);
  const std::string copy = bin + "/camtap";
  std::ifstream from(camtap, std::ios::binary);
  std::ofstream(copy, std::ios::binary) << from.rdbuf();
  chmod(copy.c_str(), 0755);
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  std::string camtap, fakecam;
  std::size_t frames = 300, warmup = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--camtap") camtap = argv[i + 1];
    else if (option == "--fakecam") fakecam = argv[i + 1];
    else if (option == "--frames") frames = std::strtoul(argv[i + 1], nullptr, 10);
    else if (option == "--warmup") warmup = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (camtap.empty() || fakecam.empty() || frames == 0) {
    std::fprintf(stderr, "usage: camtap_latency --camtap PATH --fakecam PATH [--frames N] [--warmup N]\n");
    return 2;
  }
  const std::string plain = copy_without_presets(camtap);
  const struct {
    const char* name;
    std::string program;
  } configurations[] = {{"shipped preset", camtap}, {"x264enc defaults", plain}};

  std::printf("H.264 through encodebin, 640x480 at 30/1, %zu frames after %zu of warm-up\n",
              frames, warmup);
  std::printf("capture (camera stamp, CLOCK_MONOTONIC) to receipt by the parent\n\n");
  std::printf("%-18s %8s %12s %12s %10s\n", "encoder settings", "frames", "median ms", "p99 ms",
              "unmatched");
  int status = 0;
  for (const auto& c : configurations) {
    const result r = measure(c.program, fakecam, warmup, frames);
    if (r.delays_ms.empty()) {
      std::printf("%-18s %8s   %s\n", c.name, "-", r.trouble.c_str());
      status = 1;
      continue;
    }
    std::printf("%-18s %8zu %12.1f %12.1f %10zu%s%s\n", c.name, r.delays_ms.size(),
                percentile(r.delays_ms, 0.5), percentile(r.delays_ms, 0.99), r.unmatched,
                r.trouble.empty() ? "" : "  ", r.trouble.c_str());
  }
  std::remove(plain.c_str());
  const std::string bin = plain.substr(0, plain.rfind('/'));
  rmdir(bin.c_str());
  rmdir(bin.substr(0, bin.rfind('/')).c_str());
  return status;
}
