// SPDX-License-Identifier: MIT
// A parent of camtap: starts it, takes N buffers, stops the flow of data and lets it
// run again, takes one buffer more, then closes camtap's standard input, which ends it,
// and prints what it got.
//
//   camtap-parent [N [CAMTAP_OPTION...]]      N defaults to 10
//
// Exit status 0 when N buffers came and camtap ended with status 0.
#include <camtap/client.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#ifndef CAMTAP_PROGRAM
#define CAMTAP_PROGRAM "camtap"  // looked up in PATH
#endif

namespace {

using namespace std::chrono_literals;

// The first buffer says which codec camtap chose: Theora opens with its identification
// header, H.264 with an Annex-B start code.
const char* codec_of(const std::vector<std::uint8_t>& first) {
  const std::string head(first.begin(), first.begin() + std::min<std::size_t>(first.size(), 7));
  if (head == "\x80theora") return "Theora";
  if (head.rfind(std::string("\0\0\1", 3), 0) == 0 || head.rfind(std::string("\0\0\0\1", 4), 0) == 0)
    return "H.264";
  return "unknown";
}

const char* kind_name(camtap::event_kind kind) {
  switch (kind) {
    case camtap::event_kind::eos:
      return "end of stream";
    case camtap::event_kind::error:
      return "error";
    case camtap::event_kind::warning:
      return "warning";
    case camtap::event_kind::fatal:
      return "fatal";
  }
  return "?";
}

// Prints the events that have already arrived; true when one ends the capture.
bool print_events(camtap::child& camtap) {
  bool ended = false;
  while (auto e = camtap.next_event(0ms)) {
    std::printf("event: %s%s%s\n", kind_name(e->kind), e->text.empty() ? "" : ": ", e->text.c_str());
    ended = ended || e->kind != camtap::event_kind::warning;
  }
  return ended;
}

void print_frame(std::size_t index, const camtap::data_frame& frame) {
  std::printf("buffer %zu: %zu bytes in %zu message%s, %llu-%llu ms\n", index, frame.bytes.size(),
              frame.messages, frame.messages == 1 ? "" : "s", static_cast<unsigned long long>(frame.start_ms),
              static_cast<unsigned long long>(frame.end_ms));
}

}  // namespace

int main(int argc, char** argv) {
  const long wanted = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10;
  if (wanted <= 0) {
    std::fprintf(stderr, "usage: %s [N [CAMTAP_OPTION...]]  (N > 0)\n", argv[0]);
    return 2;
  }
  camtap::launch how;
  how.program = CAMTAP_PROGRAM;
  for (int i = 2; i < argc; ++i) how.args.emplace_back(argv[i]);

  try {
    camtap::child camtap(how);  // descriptors 3 and 4 and standard input are wired here
    std::printf("camtap %s started, pid %d\n", how.program.c_str(), static_cast<int>(camtap.pid()));

    // The capture starts by itself: no command is needed before the first buffer.
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(wanted)) {
      auto frame = camtap.next_frame(10s);
      if (!frame) break;
      if (got == 0) std::printf("codec: %s\n", codec_of(frame->bytes));
      print_frame(++got, *frame);
      if (print_events(camtap)) break;
    }

    const bool stopped = camtap.flow(false);
    const bool running = camtap.flow(true);
    std::printf("flow stopped and running again: %s\n", stopped && running ? "sent" : "camtap has gone");
    if (auto frame = camtap.next_frame(10s)) print_frame(++got, *frame);
    print_events(camtap);

    camtap.close_input();  // the way to end camtap
    const auto status = camtap.wait(10s);
    print_events(camtap);
    if (!status) {
      std::printf("camtap did not end in time\n");
      return 1;
    }
    std::printf("camtap %s\n", camtap::describe_status(*status).c_str());
    if (!camtap.failure().empty()) std::fprintf(stderr, "%s\n", camtap.failure().c_str());
    std::printf("%zu buffers\n", got);
    return got > static_cast<std::size_t>(wanted) && camtap.exit_code() == 0 ? 0 : 1;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
