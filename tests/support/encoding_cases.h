// SPDX-License-Identifier: MIT
// The encoding options' values, good and bad, as camtap and camtap-record both take
// them: the same words, the same refusals.
#pragma once

#include <string>
#include <vector>

namespace test {

// Pairs command lines that set encoding options with their outcome: taken, or refused with the
// exact text given. Each entry stands alone, and some turn on how options combine: --profile high
// is refused without a codec, since theora has no profiles, but taken with -e, which means h264. A
// refused value is quoted as typed, even an empty one.
struct encoding_case {
  std::vector<std::string> args;
  std::string refusal;  // empty: taken
};

// Built on the first call and then shared, so the reference stays good for the rest of the run.
// Limits are tried from both sides: 4294M is 4294000000 and fits under 4294967295, while 4295M is
// 4295000000 and does not; --gop takes 1 and 100000 but refuses 0 and 100001. A new entry needs
// the refusal word for word, with the offending value inside it.
inline const std::vector<encoding_case>& encoding_cases() {
  static const std::vector<encoding_case> cases = {
      {{"--codec", "vp8", "--profile", "3"}, ""},
      {{"--codec=av1", "--profile", "professional"}, ""},
      {{"-e", "--codec", "h264", "--profile", "constrained-baseline"}, ""},
      {{"-e", "--profile", "high"}, ""},
      {{"--encoder", "auto"}, ""},
      {{"--encoder", "my_enc-2"}, ""},
      {{"--bitrate", "800k", "--gop", "1"}, ""},
      {{"--bitrate", "4294M", "--gop", "100000"}, ""},
      {{"--bitrate=4294967295"}, ""},
      {{"--codec", "h265"}, "--codec wants h264, vp8, vp9, av1 or theora, not 'h265'"},
      {{"-e", "--codec", "vp9"}, "-e means --codec h264, so it does not go with --codec vp9"},
      {{"--encoder", "x264enc ! fakesink"},
       "--encoder wants auto or a GStreamer element factory name (letters, digits, - and _), not 'x264enc ! "
       "fakesink'"},
      {{"--encoder="}, "--encoder wants auto or a GStreamer element factory name (letters, digits, - and _), not ''"},
      {{"--bitrate", "0"},
       "--bitrate wants bits per second from 1 to 4294967295 (k for 1000, M for 1000000: 800k, 2M), not '0'"},
      {{"--bitrate", "4295M"},
       "--bitrate wants bits per second from 1 to 4294967295 (k for 1000, M for 1000000: 800k, 2M), not '4295M'"},
      {{"--bitrate", "4294967296"},
       "--bitrate wants bits per second from 1 to 4294967295 (k for 1000, M for 1000000: 800k, 2M), not "
       "'4294967296'"},
      {{"--bitrate", "1.5M"},
       "--bitrate wants bits per second from 1 to 4294967295 (k for 1000, M for 1000000: 800k, 2M), not '1.5M'"},
      {{"--bitrate=-1"},
       "--bitrate wants bits per second from 1 to 4294967295 (k for 1000, M for 1000000: 800k, 2M), not '-1'"},
      {{"--gop", "0"}, "--gop wants the most frames from one keyframe to the next, from 1 to 100000, not '0'"},
      {{"--gop", "100001"},
       "--gop wants the most frames from one keyframe to the next, from 1 to 100000, not '100001'"},
      {{"--profile", "high"}, "--profile goes with --codec h264, vp8, vp9 or av1: theora has no profiles"},
      {{"--codec", "vp8", "--profile", "main"}, "--profile for vp8 wants 0, 1, 2 or 3, not 'main'"},
      {{"--codec", "h264", "--profile", "high10"},
       "--profile for h264 wants constrained-baseline, baseline, main or high, not 'high10'"},
      {{"--codec", "av1", "--profile", "0"}, "--profile for av1 wants main, high or professional, not '0'"},
  };
  return cases;
}

}  // namespace test
