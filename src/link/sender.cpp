// SPDX-License-Identifier: MIT
#include "link/sender.h"

#include <algorithm>
#include <string>

#include "base/wire.h"
#include "link/pipe_room.h"
#include "link/writes.h"

using namespace channel;

namespace {

// Calls `each(offset, chunk)` for the messages of a buffer of `size` bytes, in order.
template <typename F>
void for_each_message(std::size_t size, F each) {
  for (std::size_t offset = 0;;) {
    const std::size_t chunk = std::min(size - offset, max_payload);
    if (!each(offset, chunk) || ends_buffer(chunk)) return;
    offset += chunk;
  }
}

// The messages of one buffer, with the data lock held. A buffer too large for one
// message goes as consecutive messages with the same times, every one but the last
// full; a buffer that fills its last message exactly is closed by an empty one, so the
// parent always knows where a buffer ends.
void write_buffer(const std::uint8_t* bytes, std::size_t size, std::uint64_t start_ms, std::uint64_t end_ms,
                  bool keyframe, const data_copy& copy, const camtap::frame_info* info) {
  if (closing() || data_closed()) return;
  // Only a buffer that goes out is copied, so the copy holds what the parent got.
  if (copy) copy(bytes, size);
  if (info != nullptr) {
    reader_input_header facts;
    facts.type = camtap::READER_INPUT_FRAME_INFO;
    facts.payload_length = camtap::frame_info_size;
    facts.param1 = start_ms;
    facts.param2 = end_ms;
    const auto payload = camtap::encode_frame_info(*info);
    if (!send_message(data_fd, facts, payload.data())) return;
  }
  reader_input_header header;
  header.type = READER_INPUT_DATA;
  header.reserved = keyframe ? 1 : 0;
  header.param1 = start_ms;
  header.param2 = end_ms;
  for_each_message(size, [&](std::size_t offset, std::size_t chunk) {
    header.payload_length = static_cast<std::uint16_t>(chunk);
    return send_message(data_fd, header, bytes + offset);
  });
}

}  // namespace

void send_data(const std::uint8_t* bytes, std::size_t size, std::uint64_t start_ms,
               std::uint64_t end_ms, bool keyframe, const data_copy& copy, const camtap::frame_info* info) {
  // The lock keeps the messages of one buffer together.
  std::lock_guard hold(data_lock());
  write_buffer(bytes, size, start_ms, end_ms, keyframe, copy, info);
}

bool send_data_at_once(const std::uint8_t* bytes, std::size_t size, std::uint64_t start_ms,
                       std::uint64_t end_ms, bool keyframe, const data_copy& copy, const camtap::frame_info* info) {
  std::unique_lock hold(data_lock(), std::try_to_lock);
  if (!hold.owns_lock()) return false;
  pipe_room* room = data_room();
  if (room == nullptr) return false;
  std::size_t pages = info != nullptr ? room->pages_of(header_size + camtap::frame_info_size) : 0;
  for_each_message(size, [&](std::size_t, std::size_t chunk) {
    pages += room->pages_of(header_size + chunk);
    return true;
  });
  if (!room->has_pages(pages)) return false;
  write_buffer(bytes, size, start_ms, end_ms, keyframe, copy, info);
  return true;
}

namespace {

// A text message on descriptor 4, between buffers.
void send_data_text(reader_input_type type, const std::string& text) {
  std::lock_guard hold(data_lock());
  if (closing() || data_closed()) return;
  reader_input_header header;
  header.type = type;
  header.payload_length = static_cast<std::uint16_t>(std::min(text.size() + 1, max_payload));
  send_message(data_fd, header, text.c_str());
}

}  // namespace

void send_stream_info(const std::string& text) { send_data_text(READER_INPUT_STREAM_INFO, text); }

void send_controls(const std::string& text) { send_data_text(READER_INPUT_CONTROLS, text); }
