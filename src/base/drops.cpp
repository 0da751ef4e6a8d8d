// SPDX-License-Identifier: MIT
#include "base/drops.h"

// Counts drops under one lock and words them as reports at least a second apart; wording a report
// zeroes the untold count, so each drop is new in one text only.
std::optional<std::string> drop_tally::dropped(clock::time_point now) {
  {
    std::lock_guard hold(lock_);
    ++total_;
    ++untold_;
  }
  // The block above has let go of lock_, which due() takes itself; std::mutex is not recursive.
  return due(now);
}

std::optional<std::string> drop_tally::due(clock::time_point now) {
  std::lock_guard hold(lock_);
  // Drops at 0, 0.3 and 0.6 s: the first is told at once, and a call at 1 s tells 2, 3 in all.
  if (told_at_ && now - *told_at_ < std::chrono::seconds(1)) return std::nullopt;
  std::optional<std::string> text = untold_text();
  // An empty check does not restart the second.
  if (text) told_at_ = now;
  return text;
}

std::optional<std::string> drop_tally::rest() {
  std::lock_guard hold(lock_);
  return untold_text();
}

std::uint64_t drop_tally::total() const {
  std::lock_guard hold(lock_);
  return total_;
}

std::optional<std::string> drop_tally::untold_text() {
  if (untold_ == 0) return std::nullopt;
  std::string text = drop_text(untold_, total_);
  // total_ stays, so a text the caller loses still shows in later totals.
  untold_ = 0;
  return text;
}

std::string drop_text(std::uint64_t since, std::uint64_t total) {
  return "dropped " + std::to_string(since) + (since == 1 ? " corrupt frame" : " corrupt frames") +
         " from the camera (" + std::to_string(total) + " in all)";
}
