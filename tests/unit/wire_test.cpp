// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/sender.h"
#include "base/wire.h"

namespace {

TEST(Header, EndOfStreamIsTypeFiveAndNineteenZeroBytes) {
  reader_input_header h;
  h.type = READER_INPUT_EOS;
  const auto bytes = pack_header(h);
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(bytes[0], 5);
  for (std::size_t i = 1; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

// The fields lie packed, 1 + 1 + 2 + 8 + 8 = 20 bytes. A struct with the usual 8-byte alignment
// would put the 64-bit fields at 8 and 16 and grow to 24, so its plain copy would not match.
TEST(Header, SixtyFourBitFieldsSitAtOffsetsFourAndTwelve) {
  reader_input_header h{READER_INPUT_DATA, 0, 0x1234, 0x0102030405060708ull, 0x1112131415161718ull};
  const auto bytes = pack_header(h);
  std::uint16_t length;
  std::uint64_t p1, p2;
  std::memcpy(&length, &bytes[2], 2);
  std::memcpy(&p1, &bytes[4], 8);
  std::memcpy(&p2, &bytes[12], 8);
  EXPECT_EQ(length, 0x1234);
  EXPECT_EQ(p1, 0x0102030405060708ull);
  EXPECT_EQ(p2, 0x1112131415161718ull);
  const reader_input_header back = unpack_header(bytes.data());
  EXPECT_EQ(back.param1, h.param1);
  EXPECT_EQ(back.param2, h.param2);
  EXPECT_EQ(back.payload_length, h.payload_length);
}

struct times_case {
  const char* name;
  GstClockTime timestamp, duration;
  std::uint64_t start, end;
};

// 1'999'999 ns rounds down to 1 ms, so start 1 plus duration 1 gives an end of 2; rounding the
// sum, 3'999'998 ns, would give 3. An end of 0 also stands for an unknown end.
TEST(Times, MillisecondsEachRoundedDownOnItsOwn) {
  const times_case cases[] = {
      {"each quotient rounded down before the sum", 1'999'999, 1'999'999, 1, 2},
      {"unknown timestamp zeroes both", GST_CLOCK_TIME_NONE, 40 * GST_MSECOND, 0, 0},
      {"unknown duration zeroes the end only", 5 * GST_SECOND, GST_CLOCK_TIME_NONE, 5000, 0},
      {"below a millisecond starts at zero", 999'999, 33 * GST_MSECOND, 0, 33},
      {"both unknown", GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, 0, 0},
  };
  for (const auto& c : cases) {
    const data_times t = data_times_of(c.timestamp, c.duration);
    EXPECT_EQ(t.start_ms, c.start) << c.name;
    EXPECT_EQ(t.end_ms, c.end) << c.name;
  }
}

// The end moves with the start: 400 to 433 lasts 33, so with a last start of 669 it becomes 669 to
// 702. An end of 0 means none and must stay 0; subtracting the start from it would wrap round, as
// the values are unsigned.
TEST(Times, AStartNeverGoesBack) {
  const struct {
    const char* name;
    data_times times;
    std::uint64_t last, start, end;
  } cases[] = {
      {"after the last: as it is", {700, 733}, 669, 700, 733},
      {"at the last: as it is", {669, 0}, 669, 669, 0},
      {"without a time: the last start, no end", {0, 0}, 669, 669, 0},
      {"before the last: the last start, its length kept", {400, 433}, 669, 669, 702},
      {"before the last without an end", {400, 0}, 669, 669, 0},
  };
  for (const auto& c : cases) {
    const data_times t = not_before(c.times, c.last);
    EXPECT_EQ(t.start_ms, c.start) << c.name;
    EXPECT_EQ(t.end_ms, c.end) << c.name;
  }
}

struct text_case {
  const char* name;
  std::string message;
  const char* debug;
  bool is_error;
  std::string expected;
};

// The debug text holds two ':' and the split is at the second, after "fn ()". An error drops it
// with the newline behind it and puts two newlines in front; a warning adds a space and keeps the
// rest from the ':' on.
TEST(ErrorText, ComposedByKind) {
  const std::string m = "0123456789";       // 10 bytes
  const std::string r = "remainder-14ch";   // 14 bytes
  const std::string debug = "gstsrc.c(12): fn ():\n" + r;
  const text_case cases[] = {
      {"error skips the ':' and the character after it", m, debug.c_str(), true, m + "\n\n" + r},
      {"warning keeps the ':' onwards", m, debug.c_str(), false, m + " :\n" + r},
      {"error debug text without ':' appended whole", m, "no colon here", true, m + "\n\nno colon here"},
      {"warning debug text without ':' appended whole", m, "no colon here", false, m + " no colon here"},
      {"no debug text", m, nullptr, true, m},
      {"a ':' at the very end appends nothing after the newlines", m, "ends with:", true, m + "\n\n"},
      {"warning with a final ':' keeps just the ':'", m, "ends with:", false, m + " :"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.message, c.debug, c.is_error), c.expected) << c.name;
  // The worked example's payload lengths, NUL included.
  EXPECT_EQ(error_text(m, debug.c_str(), true).size() + 1, 27u);
  // The error is 10 + 2 + 14 and the NUL, 27; the warning has a space, the ':' and the kept
  // newline in place of two newlines, so one more.
  EXPECT_EQ(error_text(m, debug.c_str(), false).size() + 1, 28u);
}

// The text stops at 5119 characters, 5120 with a NUL. The lengths are the exact fit, one over and
// far over; even the exact fit gets no newlines.
TEST(ErrorText, LongMessageIsCutAndLeavesNoRoomForDebug) {
  for (std::size_t length : {5119u, 5120u, 9000u}) {
    const std::string message(length, 'x');
    const std::string text = error_text(message, "a: debug", true);
    EXPECT_EQ(text, std::string(5119, 'x')) << length;
  }
}

TEST(FatalText, NameErrorNumberAndDescription) {
  EXPECT_EQ(fatal_text("VIDIOC_QBUF", 22), std::string("VIDIOC_QBUF error 22, ") + std::strerror(22) + "\n");
  // The limit here is 499 characters, so a name of 600 fills the text, and the number, the
  // description and the final newline are lost.
  const std::string long_name(600, 'n');
  EXPECT_EQ(fatal_text(long_name.c_str(), 5), std::string(499, 'n'));
}

// Builds a 16-byte command with the value in the machine's byte order. The filler marks the other
// bytes: 0xEE shows that decoding ignores them, 0 that encoding clears them.
std::vector<std::uint8_t> record(std::uint8_t code, std::uint64_t value, std::uint8_t filler) {
  std::vector<std::uint8_t> r(16, filler);
  r[5] = code;
  std::memcpy(&r[8], &value, 8);
  return r;
}

TEST(StreamInfo, TextReadsBackAsTheSameDescription) {
  stream_info h264{"h264", 1280, 720, 30000, 1001, "constrained-baseline", "3.1"};
  const std::string text = format_stream_info(h264);
  EXPECT_EQ(text, "codec=h264\nwidth=1280\nheight=720\nframerate=30000/1001\nprofile=constrained-baseline\nlevel=3.1\n");
  const auto back = camtap::parse_stream_info(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(format_stream_info(*back), text);
  // No profile or level where none is known (Theora); keys a parent does not know are skipped.
  EXPECT_EQ(format_stream_info({"theora", 352, 288, 15, 1, "", ""}), "codec=theora\nwidth=352\nheight=288\nframerate=15/1\n");
  // bitdepth is an unknown key and is passed over, while a bad value under a known key is refused.
  // A rate of 0/1 is accepted, so users of the numerator must allow for 0.
  const auto newer = camtap::parse_stream_info("codec=theora\nwidth=352\nheight=288\nframerate=0/1\nbitdepth=8\n");
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->width, 352);
  EXPECT_EQ(newer->framerate_numerator, 0);
  // What encodes, at which bitrate and GOP, after the picture's keys.
  const stream_info vp8{"vp8", 640, 480, 30, 1, "0", "", "vp8enc", 500000, 15};
  const std::string vp8_text = format_stream_info(vp8);
  EXPECT_EQ(vp8_text,
            "codec=vp8\nwidth=640\nheight=480\nframerate=30/1\nprofile=0\nencoder=vp8enc\nbitrate=500000\ngop=15\n");
  const auto vp8_back = camtap::parse_stream_info(vp8_text);
  ASSERT_TRUE(vp8_back);
  EXPECT_EQ(vp8_back->encoder, "vp8enc");
  EXPECT_EQ(vp8_back->bitrate, 500000u);
  EXPECT_EQ(vp8_back->gop, 15);
}

TEST(StreamInfo, TextsThatDescribeNothingAreRefused) {
  for (const char* text : {"", "width=640\n", "codec=h264\nwidth=six\n", "codec=h264\nframerate=30\n",
                           "codec=h264\nheight=480x\n", "codec=vp8\nbitrate=fast\n", "codec=vp8\ngop=-\n"})
    EXPECT_FALSE(camtap::parse_stream_info(text)) << text;
}

// The low five bits after a start code give the unit's type: 0x67 is 7, an SPS. Profile,
// constraint flags and level follow it: 66, 0xc0, 30 reads as constrained-baseline 3. An access
// unit delimiter (0x09) is passed over, but a slice (0x41) ends the search, even with an SPS
// behind it.
TEST(StreamInfo, ProfileAndLevelFromTheSequenceParameterSet) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> unit;
    std::optional<std::pair<std::string, std::string>> read;
  } cases[] = {
      {"constrained baseline 3.0, SPS after an AUD", {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x67, 66, 0xc0, 30, 0xda},
       std::pair<std::string, std::string>{"constrained-baseline", "3"}},
      {"high 4.1", {0, 0, 1, 0x67, 100, 0x00, 41, 0xac}, std::pair<std::string, std::string>{"high", "4.1"}},
      {"main 1b (level 11 with constraint_set3)", {0, 0, 1, 0x67, 77, 0x10, 11, 0x00},
       std::pair<std::string, std::string>{"main", "1b"}},
      {"a slice before any SPS", {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x67, 66, 0, 30, 0}, std::nullopt},
      {"an SPS cut short", {0, 0, 1, 0x67, 66, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = h264_profile_level_of(c.unit.data(), c.unit.size());
    // This must be an ASSERT, as the lines below dereference both optionals.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.name;
    if (!read) continue;
    EXPECT_EQ(read->profile, c.read->first) << c.name;
    EXPECT_EQ(read->level, c.read->second) << c.name;
  }
}

TEST(Command, ReadsCodeAtFiveAndValueAtEight) {
  const auto r = record(13, 0x0102030405060708ull, 0xEE);
  const reader_command c = decode_command(r.data());
  EXPECT_EQ(c.code, 13);
  EXPECT_EQ(c.value, 0x0102030405060708ull);
}

TEST(Command, EncodedWithZerosAroundCodeAndValue) {
  const auto encoded = encode_command({13, 0x0102030405060708ull});
  EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), record(13, 0x0102030405060708ull, 0));
}

// The numbers are not GstState's own: 3 is PLAYING and 4 is READY here, where GStreamer has PAUSED
// and PLAYING, so a cast would go wrong. 4'294'967'299 is 2^32 + 3, whose low half is 3; 2^32
// itself leaves 0, which names no state.
TEST(Command, SetStateUsesLowThirtyTwoBits) {
  const struct {
    std::uint64_t value;
    std::optional<GstState> state;
  } cases[] = {
      {3, GST_STATE_PLAYING},          {4, GST_STATE_READY},
      {1, GST_STATE_PAUSED},           {4'294'967'299ull, GST_STATE_PLAYING},
      {2, std::nullopt},               {0, std::nullopt},
      {4'294'967'296ull, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_state_of(c.value), c.state) << c.value;
}

// 2^32 has a low half of 0, so cutting the value to 32 bits, as for set-state, would read it as a
// stop.
TEST(Command, FlowControlUsesAllSixtyFourBits) {
  EXPECT_TRUE(flow_stops(0));
  EXPECT_FALSE(flow_stops(1));
  EXPECT_FALSE(flow_stops(4'294'967'296ull));
}

// The data sender, on a pipe standing in for descriptor 4.
std::vector<std::uint8_t> sent_on_data_fd(const std::vector<std::uint8_t>& buffer) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Sending finishes before reading starts, on the same thread, so the pipe must hold the whole
  // output, up to 150,000 bytes and three headers. Linux's usual 64 KiB would fill up and block
  // the write.
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  const int saved = dup(data_fd);
  dup2(fds[1], data_fd);
  send_data(buffer.data(), buffer.size(), 2000, 2040);
  dup2(saved, data_fd);
  close(saved);
  // read() reports the end only when no write end is left open, so this one must be closed before
  // the loop below.
  close(fds[1]);
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[65536];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
  close(fds[0]);
  return out;
}

// The 16-bit length holds at most 65535, and a shorter message marks the buffer's end. 150,000 is
// 2 * 65535 + 18930 and ends by itself; 131,070 is exactly 2 * 65535, so an empty third message
// must close it.
TEST(DataSender, LargeBufferGoesAsConsecutiveFullMessages) {
  const struct {
    std::size_t size;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {150'000, {65535, 65535, 18930}},
      {100, {100}},
      {65535, {65535, 0}},  // an exact fill is closed by an empty message
      {131070, {65535, 65535, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buffer(c.size);
    // The bytes count up and wrap at 256. 65535 is no multiple of 256, so the second message
    // starts at 255 and not 0, and swapped pieces show up in `joined`.
    std::iota(buffer.begin(), buffer.end(), 0);
    const auto wire = sent_on_data_fd(buffer);
    std::vector<std::uint8_t> joined;
    std::vector<std::size_t> lengths;
    std::size_t at = 0;
    while (at + header_size <= wire.size()) {
      const reader_input_header h = unpack_header(&wire[at]);
      EXPECT_EQ(h.type, READER_INPUT_DATA);
      EXPECT_EQ(h.param1, 2000u);
      EXPECT_EQ(h.param2, 2040u);
      lengths.push_back(h.payload_length);
      // The parents' rule finds the buffer's end where the sender put it.
      EXPECT_EQ(ends_buffer(h.payload_length), at + header_size + h.payload_length == wire.size()) << c.size;
      joined.insert(joined.end(), wire.begin() + at + header_size,
                    wire.begin() + at + header_size + h.payload_length);
      at += header_size + h.payload_length;
    }
    EXPECT_EQ(at, wire.size()) << c.size;
    EXPECT_EQ(lengths, c.lengths) << c.size;
    EXPECT_EQ(joined, buffer) << c.size;
  }
}

}  // namespace
