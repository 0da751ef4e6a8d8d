// SPDX-License-Identifier: MIT
// Frames the camera sent broken (empty, flagged as errors, cut short), which camtap
// drops before they reach the encoder or the parent. The parent hears of the first at
// once and then at most once a second, with the count since it last heard and in all,
// so a camera that breaks every frame does not flood descriptor 3.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class drop_tally {
 public:
  using clock = std::chrono::steady_clock;

  // One more frame dropped at `now`: the text to tell the parent now, if it is time.
  std::optional<std::string> dropped(clock::time_point now);
  // Drops not told yet, once their second has passed: the text, if any.
  std::optional<std::string> due(clock::time_point now);
  // At the end: the drops not told yet, however soon after the last report.
  std::optional<std::string> rest();
  // Every drop so far.
  std::uint64_t total() const;

 private:
  std::optional<std::string> untold_text();  // under lock_

  // The thread that sees the frames counts; the end of the run reads from another.
  mutable std::mutex lock_;
  std::uint64_t total_ = 0, untold_ = 0;
  std::optional<clock::time_point> told_at_;
};

// "dropped 3 corrupt frames from the camera (12 in all)"
std::string drop_text(std::uint64_t since, std::uint64_t total);
