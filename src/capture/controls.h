// SPDX-License-Identifier: MIT
// The parent's live controls of a running capture: a keyframe now, another bitrate now.
// Called on the main thread. What keeps the road from carrying a command out is told to
// `refused`: at once, or on the camera's own road from the camera's thread once the
// camera has answered. Nothing is told when no capture runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <glib.h>

struct capture_run;

using control_refusal = std::function<void(const std::string& reason)>;

void request_keyframe(capture_run& run, const control_refusal& refused);
// The bitrate is rounded to whole kbit/s, at least 1, for the encoders that take it so,
// and then clamped to the encoder's own range.
void set_target_bitrate(capture_run& run, std::uint32_t bits_per_second, const control_refusal& refused);

// A bitrate in kbit/s as the encoders take it: rounded, at least 1, never wrapped.
guint kilobits_of(std::uint32_t bits_per_second);
