// SPDX-License-Identifier: MIT
// The command channel under stress during a real capture: random records, records cut
// across writes, records queued behind a state change, and hang-ups at random points.
// Whatever arrives, camtap neither crashes nor hangs, and a hang-up ends it with 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>

#include "harness.h"

namespace {

using namespace reliability;

// RELIABILITY_SEED repeats a run; otherwise each run draws its own, printed.
std::mt19937_64 random_source(const char* test) {
  const char* given = std::getenv("RELIABILITY_SEED");
  const std::uint64_t seed = given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  std::cout << "[seed] " << test << ": RELIABILITY_SEED=" << seed << "\n";
  return std::mt19937_64(seed);
}

std::array<std::uint8_t, command_size> record_of(std::uint8_t code, std::uint64_t value, std::mt19937_64& random) {
  std::array<std::uint8_t, command_size> record;
  for (auto& byte : record) byte = static_cast<std::uint8_t>(random());  // ignored bytes too
  record[5] = code;
  std::memcpy(&record[8], &value, sizeof value);
  return record;
}

// Takes whatever the child has sent so far, so that it never waits on a full pipe.
std::size_t drain(camtap::child& c) {
  std::size_t frames = 0;
  while (c.next_frame(0ms)) ++frames;
  while (c.next_event(0ms)) {
  }
  return frames;
}

// Hangs up and expects the protocol's end: status 0, soon.
void expect_hang_up_ends_with_zero(camtap::child& c, const std::string& what) {
  c.close_input();
  ASSERT_TRUE(c.wait(30s)) << what << ": still running after the hang-up";
  EXPECT_EQ(c.exit_code(), 0) << what;
}

camtap::launch capture() { return test::camtap_on_camera({}); }

TEST(CommandStress, ThousandsOfRandomRecordsDuringACapture) {
  auto random = random_source("random records");
  camtap::child c(capture());
  ASSERT_TRUE(c.next_frame(30s)) << "capture under way";
  // 3,000 records fit the pipe, so the writes never wait even while camtap reads
  // nothing (a state change in progress).
  const std::size_t count = 3000;
  constexpr std::uint64_t states[] = {1, 3, 4};  // paused, playing, ready
  std::size_t frames = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t code;
    std::uint64_t value;
    switch (random() % 3) {
      case 0:
        code = READER_CMD_SET_STATE;
        value = (random() % 2) ? states[random() % 3] | (random() << 32) : random();
        break;
      case 1:
        code = READER_CMD_FLOW_CONTROL;
        value = (random() % 2) ? random() % 2 : random();
        break;
      default:
        code = static_cast<std::uint8_t>(random());
        value = random();
        break;
    }
    const auto record = record_of(code, value, random);
    if (!c.write_input(record.data(), record.size())) break;  // it may have ended
    if (i % 50 == 0) frames += drain(c);
  }
  // Whatever the records did to the pipeline, it still answers the hang-up.
  std::cout << "[figures] random records: " << count << " sent, " << frames << " buffers meanwhile\n";
  expect_hang_up_ends_with_zero(c, "random records");
}

TEST(CommandStress, RecordsSplitAcrossWrites) {
  auto random = random_source("split records");
  camtap::child c(capture());
  ASSERT_TRUE(c.next_frame(30s));
  // Each record in two writes cut at a random byte. A read that finds only the first
  // part is a short record, which ends the capture: allowed, as long as the end
  // is orderly.
  for (int i = 0; i < 500; ++i) {
    const auto record = record_of(READER_CMD_FLOW_CONTROL, i % 2, random);
    const std::size_t cut = 1 + random() % (command_size - 1);
    if (!c.write_input(record.data(), cut) || !c.write_input(record.data() + cut, command_size - cut)) break;
    drain(c);
  }
  EXPECT_TRUE(c.flow(true) || !c.running());
  expect_hang_up_ends_with_zero(c, "split records");
  EXPECT_EQ(c.stray_data_bytes(), 0u);
}

TEST(CommandStress, RecordsWaitingBehindAStateChange) {
  auto random = random_source("stalled state change");
  const struct {
    const char* name;
    bool hang_up_while_stalled;
  } cases[] = {{"the capture carries on afterwards", false}, {"a hang-up while stalled", true}};
  for (const auto& k : cases) {
    camtap::child c(capture());
    ASSERT_TRUE(c.next_frame(30s)) << k.name;
    // Ready, then playing: the way back to playing is asynchronous (the pipeline
    // prerolls), so command reading stops and the records below wait in the pipe.
    ASSERT_TRUE(c.set_state(camtap::requested_state::ready));
    ASSERT_TRUE(c.set_state(camtap::requested_state::playing));
    for (int i = 0; i < 2000; ++i) {
      const auto record = record_of(READER_CMD_FLOW_CONTROL, i % 2 == 0 ? 0 : 1 + random() % 1000, random);
      ASSERT_TRUE(c.write_input(record.data(), record.size())) << k.name;
    }
    if (!k.hang_up_while_stalled) {
      // The last record lets the flow run: buffers come again.
      drain(c);
      std::size_t after = 0;
      while (after < 10 && c.next_frame(20s)) ++after;
      EXPECT_EQ(after, 10u) << k.name << ": the capture did not carry on";
    }
    expect_hang_up_ends_with_zero(c, k.name);
    EXPECT_EQ(c.stray_data_bytes(), 0u) << k.name;
  }
}

TEST(CommandStress, HangUpAtRandomPoints) {
  auto random = random_source("hang-ups");
  std::vector<std::size_t> points;
  for (int run = 0; run < 10; ++run) {
    // 0: before the first buffer, possibly still during start-up.
    const std::size_t after = run == 0 ? 0 : random() % 40;
    camtap::child c(capture());
    std::size_t frames = 0;
    while (frames < after && c.next_frame(30s)) ++frames;
    // Some flow commands in flight at the moment of the hang-up.
    for (std::uint64_t i = random() % 8; i > 0; --i) c.flow(i % 2 == 0);
    points.push_back(frames);
    expect_hang_up_ends_with_zero(c, "hang-up after " + std::to_string(frames) + " buffers");
  }
  std::cout << "[figures] hang-ups after buffers:";
  for (auto p : points) std::cout << ' ' << p;
  std::cout << "\n";
}

}  // namespace
