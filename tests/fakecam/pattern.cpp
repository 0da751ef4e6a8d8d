// SPDX-License-Identifier: MIT
#include "pattern.h"

#include <cstring>

namespace fakecam {
namespace {

constexpr uint8_t black = 16;
constexpr uint8_t white = 235;
constexpr int data_bits = 16;

// Block values, left to right, for one loop index.
void barcode_bits(uint32_t index, bool bits[pattern_blocks]) {
  int n = 0;
  bits[n++] = true;
  bits[n++] = false;
  bits[n++] = true;
  bool parity = false;
  // Just the low 16 bits are drawn, so index 65536 looks like 0.
  for (int i = data_bits - 1; i >= 0; --i) {
    bool bit = (index >> i) & 1u;
    parity ^= bit;
    bits[n++] = bit;
  }
  bits[n++] = parity;
  bits[n++] = false;
  bits[n++] = true;
}

uint32_t noise(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

}  // namespace

int pattern_block_size(int width) {
  if (width >= pattern_blocks * 16) return 16;
  // Rounded down to even so that a block covers whole chroma samples: width 160 gives 7, then 6,
  // while width 43 gives 1, then 0, which means no barcode.
  int b = (width / pattern_blocks) & ~1;
  return b >= 2 ? b : 0;
}

void draw_pattern(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, uint32_t index,
                  bool textured) {
  const int b = pattern_block_size(width);
  const int cw = width / 2, ch = height / 2;
  // A bar sweeps across once per 64 frames over a gradient that drifts the other way.
  const int bar_w = width / 16 > 0 ? width / 16 : 1;
  const int bar_x = static_cast<int>((index % 64) * static_cast<uint32_t>(width) / 64);
  const int drift = static_cast<int>(index * 3);
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<size_t>(row) * width;
    for (int col = 0; col < width; ++col) {
      // Adding width before taking off the drift keeps the left side of the remainder from going
      // negative. The gradient runs from 16 to at most 215.
      int value = 16 + ((col + row / 2 + width - drift % width) % width) * 200 / width;
      if (col >= bar_x && col < bar_x + bar_w) value = 225;
      // The noise depends on the position alone, so it is the same in each frame; it shifts a
      // pixel by -24 to 24.
      if (textured) value += static_cast<int>(noise(static_cast<uint32_t>(row) * 65599u + static_cast<uint32_t>(col)) % 49) - 24;
      line[col] = static_cast<uint8_t>(value < 16 ? 16 : value > 235 ? 235 : value);
    }
  }
  for (int row = 0; row < ch; ++row) {
    for (int col = 0; col < cw; ++col) {
      u[static_cast<size_t>(row) * cw + col] = static_cast<uint8_t>(64 + col * 128 / cw);
      v[static_cast<size_t>(row) * cw + col] = static_cast<uint8_t>(192 - row * 128 / (ch ? ch : 1));
    }
  }
  if (b == 0 || height < b) return;
  bool bits[pattern_blocks];
  barcode_bits(index, bits);
  for (int row = 0; row < b; ++row) {
    uint8_t* line = y + static_cast<size_t>(row) * width;
    for (int k = 0; k < pattern_blocks; ++k) std::memset(line + k * b, bits[k] ? white : black, b);
  }
  // Neutral chroma under the barcode keeps it black and white in RGB too.
  for (int row = 0; row < b / 2; ++row)
    for (int col = 0; col < pattern_blocks * b / 2; ++col) {
      u[static_cast<size_t>(row) * cw + col] = 128;
      v[static_cast<size_t>(row) * cw + col] = 128;
    }
}

}  // namespace fakecam

std::optional<uint32_t> read_sequence(const uint8_t* luma, int width, int height, int stride) {
  using namespace fakecam;
  const int b = pattern_block_size(width);
  if (luma == nullptr || b == 0 || height < b || stride < width) return std::nullopt;
  // Average the middle half of each block, away from edges that codecs smear.
  bool bits[pattern_blocks];
  for (int k = 0; k < pattern_blocks; ++k) {
    int sum = 0, n = 0;
    // With b = 16 this takes rows and columns 4 to 11 of the block, 64 pixels.
    for (int row = b / 4; row < b - b / 4; ++row)
      for (int col = k * b + b / 4; col < (k + 1) * b - b / 4; ++col) {
        sum += luma[static_cast<size_t>(row) * stride + col];
        ++n;
      }
    int mean = sum / (n ? n : 1);
    if (mean > 80 && mean < 170) return std::nullopt;  // neither black nor white
    bits[k] = mean >= 128;
  }
  if (!bits[0] || bits[1] || !bits[2] || bits[20] || !bits[21]) return std::nullopt;
  uint32_t index = 0;
  bool parity = false;
  for (int i = 0; i < 16; ++i) {
    index = index << 1 | (bits[3 + i] ? 1u : 0u);
    parity ^= bits[3 + i];
  }
  // Parity catches one flipped bit but not two.
  if (parity != bits[19]) return std::nullopt;
  return index;
}
