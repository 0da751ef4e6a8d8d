// The parent's live controls of a running capture: a keyframe now, another bitrate now.
// Called on the main thread. Each returns what keeps the road from carrying the
// command out, or nothing when it was carried out (or no capture runs any more).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

std::optional<std::string> request_keyframe();
std::optional<std::string> set_target_bitrate(std::uint32_t bits_per_second);
