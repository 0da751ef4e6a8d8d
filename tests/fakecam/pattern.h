// SPDX-License-Identifier: MIT
// The emulated camera's test pattern: a moving picture with a barcode in its top
// block row that carries the frame's index within the camera's frame loop.
//
// Layout of the barcode (block size b = pattern_block_size(width), 16 from 352
// pixels wide up): 22 blocks of b x b luma pixels at the top left, black = 0,
// white = 1: start marker 1 0 1, the 16-bit loop index (most significant bit
// first), an even-parity bit over those 16 bits, end marker 0 1.
#pragma once

#include <cstdint>
#include <optional>

namespace fakecam {

inline constexpr int pattern_blocks = 22;

// Side of one barcode block for a frame this wide (0 when the frame is too narrow
// to carry the barcode).
int pattern_block_size(int width);

// Draws frame `index` of the loop into I420 planes (strides: width, width / 2).
// `textured` adds per-pixel noise below the barcode so that encoders produce
// large frames.
void draw_pattern(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, uint32_t index,
                  bool textured);

}  // namespace fakecam

// Reads the loop index back from decoded luma (I420 Y plane or grey), or nothing
// when the frame does not carry the barcode.
std::optional<uint32_t> read_sequence(const uint8_t* luma, int width, int height, int stride);
