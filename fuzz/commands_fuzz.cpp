// SPDX-License-Identifier: MIT
// Command records as they come off standard input: any 16 bytes decode, and only the
// documented values ask for a state or stop the flow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at + command_size <= size; at += command_size) {
    // A copy of exactly one record, so a read past it is caught.
    auto* record = static_cast<std::uint8_t*>(std::malloc(command_size));
    std::memcpy(record, data + at, command_size);
    const reader_command command = decode_command(record);
    std::uint64_t value;
    std::memcpy(&value, record + 8, sizeof value);
    if (command.code != record[5] || command.value != value) std::abort();
    const auto state = requested_state_of(command.value);
    const std::uint32_t low = static_cast<std::uint32_t>(command.value);
    if (state.has_value() != (low == 1 || low == 3 || low == 4)) std::abort();
    if (flow_stops(command.value) != (command.value == 0)) std::abort();
    std::free(record);
  }
  return 0;
}
