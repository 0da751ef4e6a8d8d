// SPDX-License-Identifier: MIT
#include "frames.h"

#include "pattern.h"
#include "config.h"
#include "real.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <csetjmp>
#include <map>
#include <mutex>
#include <tuple>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <jpeglib.h>
#include <x264.h>
}

namespace fakecam {
namespace {

// Renders, encodes and caches whole loops of camera frames. frame_loop looks in the in-process
// cache, then for a loop file, and only then has make_loop draw each picture as planar 4:2:0 and
// turn it into the wanted format by pixel conversion, JPEG or H.264. Whichever way a loop comes
// about, readers reach its frames through the same offsets and keyframe flags. The cache is shared
// state under cache_lock, which stays held while a loop is read or made. shift_luma and dump_loop
// work on finished frames and don't touch the cache.
struct I420 {
  uint32_t width, height;
  std::vector<uint8_t> planes;
  uint8_t* y() { return planes.data(); }
  uint8_t* u() { return planes.data() + width * height; }
  uint8_t* v() { return planes.data() + width * height + (width / 2) * (height / 2); }
};

I420 make_source(uint32_t width, uint32_t height, uint32_t index, bool textured) {
  // One luma byte per pixel and two quarter-size chroma planes without padding: 640x480 takes
  // 307200 + 2 * 76800 = 460800 bytes, with U at 307200 and V at 384000.
  I420 frame{width, height, std::vector<uint8_t>(width * height + 2 * (width / 2) * (height / 2))};
  draw_pattern(frame.y(), frame.u(), frame.v(), static_cast<int>(width), static_cast<int>(height), index,
               textured);
  return frame;
}

// Saturates where a bare cast would wrap: 300 becomes 255 rather than 44, and -20 becomes 0 rather
// than 236.
uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// BT.601 limited range, as cameras deliver it.
void to_rgb(int y, int u, int v, uint8_t* r, uint8_t* g, uint8_t* b) {
  // Fixed point with 8 fraction bits; the + 128 below rounds before the shift. White, Y = 235 with
  // neutral chroma, gives 219 * 298 = 65262, then (65262 + 128) >> 8 = 255; black, Y = 16, gives
  // 0.
  int c = (y - 16) * 298, d = u - 128, e = v - 128;
  *r = clamp8((c + 409 * e + 128) >> 8);
  *g = clamp8((c - 100 * d - 208 * e + 128) >> 8);
  *b = clamp8((c + 516 * d + 128) >> 8);
}

// `out` must hold image_size() bytes for this format. Planar and grey formats are copied and
// return from the first switch; packed ones drop through to the row loop.
void convert_raw(I420& src, uint32_t fourcc, uint8_t* out) {
  const uint32_t w = src.width, h = src.height, cw = w / 2;
  const uint8_t *Y = src.y(), *U = src.u(), *V = src.v();
  switch (fourcc) {
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420: {
      size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4;
      std::copy_n(Y, luma, out);
      // The two formats differ only in which chroma plane comes first.
      std::copy_n(fourcc == V4L2_PIX_FMT_YUV420 ? U : V, chroma, out + luma);
      std::copy_n(fourcc == V4L2_PIX_FMT_YUV420 ? V : U, chroma, out + luma + chroma);
      return;
    }
    case V4L2_PIX_FMT_GREY:
      std::copy_n(Y, static_cast<size_t>(w) * h, out);
      return;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21: {
      size_t luma = static_cast<size_t>(w) * h;
      std::copy_n(Y, luma, out);
      const uint8_t* first = fourcc == V4L2_PIX_FMT_NV12 ? U : V;
      const uint8_t* second = fourcc == V4L2_PIX_FMT_NV12 ? V : U;
      // NV12 and NV21 keep one chroma plane of alternating samples, so sample i of each source
      // plane lands in bytes 2i and 2i + 1 behind the luma.
      for (size_t i = 0; i < luma / 4; ++i) {
        out[luma + 2 * i] = first[i];
        out[luma + 2 * i + 1] = second[i];
      }
      return;
    }
    default:
      break;
  }
  for (uint32_t row = 0; row < h; ++row) {
    const uint8_t* y = Y + static_cast<size_t>(row) * w;
    // A chroma row serves two picture rows: rows 6 and 7 both read chroma row 3.
    const uint8_t* u = U + static_cast<size_t>(row / 2) * cw;
    const uint8_t* v = V + static_cast<size_t>(row / 2) * cw;
    uint8_t* o = out + static_cast<size_t>(row) * bytes_per_line(fourcc, w);
    // Two pixels at a time, as they share one chroma pair. The width has to be even, since y[col +
    // 1] is read for each pair.
    for (uint32_t col = 0; col < w; col += 2) {
      uint8_t y0 = y[col], y1 = y[col + 1], cu = u[col / 2], cv = v[col / 2];
      switch (fourcc) {
        case V4L2_PIX_FMT_YUYV: o[0] = y0; o[1] = cu; o[2] = y1; o[3] = cv; o += 4; break;
        case V4L2_PIX_FMT_UYVY: o[0] = cu; o[1] = y0; o[2] = cv; o[3] = y1; o += 4; break;
        case V4L2_PIX_FMT_YYUV: o[0] = y0; o[1] = y1; o[2] = cu; o[3] = cv; o += 4; break;
        case V4L2_PIX_FMT_YVYU: o[0] = y0; o[1] = cv; o[2] = y1; o[3] = cu; o += 4; break;
        case V4L2_PIX_FMT_VYUY: o[0] = cv; o[1] = y0; o[2] = cu; o[3] = y1; o += 4; break;
        default: {
          uint8_t rgb[2][3];
          to_rgb(y0, cu, cv, &rgb[0][0], &rgb[0][1], &rgb[0][2]);
          to_rgb(y1, cu, cv, &rgb[1][0], &rgb[1][1], &rgb[1][2]);
          for (auto& p : rgb) {
            switch (fourcc) {
              case V4L2_PIX_FMT_RGB24: o[0] = p[0]; o[1] = p[1]; o[2] = p[2]; o += 3; break;
              case V4L2_PIX_FMT_BGR24: o[0] = p[2]; o[1] = p[1]; o[2] = p[0]; o += 3; break;
              case V4L2_PIX_FMT_RGB32: o[0] = 0xff; o[1] = p[0]; o[2] = p[1]; o[3] = p[2]; o += 4; break;
              case V4L2_PIX_FMT_RGB565: {  // little-endian rrrrrggg gggbbbbb
                // Keeps the top 5, 6 and 5 bits: red 255, green 128, blue 0 give 31 << 11 | 32 <<
                // 5 = 0xfc00, stored as the bytes 00 fc.
                const unsigned packed = (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3;
                o[0] = static_cast<uint8_t>(packed & 0xff);
                o[1] = static_cast<uint8_t>(packed >> 8);
                o += 2;
                break;
              }
              default: o[0] = p[2]; o[1] = p[1]; o[2] = p[0]; o[3] = 0xff; o += 4; break;  // BGR32
            }
          }
        }
      }
    }
  }
}

// `mgr` must stay the first member: the error handler gets a pointer to it and casts that back to
// the whole JpegError to find `jump`.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// `webcam`: 4:2:2 chroma, as USB webcams send their JPEG frames; otherwise 4:2:0.
bool encode_jpeg(I420& src, bool webcam, std::vector<uint8_t>* out, std::string* error) {
  jpeg_compress_struct cinfo;
  JpegError jerr;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  // libjpeg's own error_exit ends the process, and a replacement must not return to the library,
  // hence the jump.
  jerr.mgr.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); };
  // With a null pointer and size 0, libjpeg's memory destination allocates the buffer itself and
  // leaves it to the caller to release with free.
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  // Zero on the direct call, 1 when the error handler jumps back. It has to be set before the
  // first libjpeg call that can fail.
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(mem);
    *error = "JPEG encoding failed";
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = src.width;
  cinfo.image_height = src.height;
  cinfo.input_components = 3;
  // The source is YCbCr already, so the input and file colour spaces agree and libjpeg converts
  // nothing. jpeg_set_defaults reads this field, so it is set first.
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  jpeg_set_quality(&cinfo, 85, TRUE);
  // The defaults sample luma 2x2 against chroma 1x1, which is 4:2:0. This comes after
  // jpeg_set_colorspace because that call sets the sampling factors anew.
  if (webcam) cinfo.comp_info[0].v_samp_factor = 1;  // luma 2x1 against chroma 1x1
  cinfo.dct_method = JDCT_IFAST;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> line(src.width * 3);
  const uint32_t cw = src.width / 2;
  while (cinfo.next_scanline < cinfo.image_height) {
    uint32_t row = cinfo.next_scanline;
    // libjpeg takes full-resolution interleaved lines and subsamples them itself, so each chroma
    // sample is repeated over its 2x2 block: the pixel at column 5, row 3 takes chroma column 2,
    // row 1.
    for (uint32_t col = 0; col < src.width; ++col) {
      line[col * 3] = src.y()[row * src.width + col];
      line[col * 3 + 1] = src.u()[(row / 2) * cw + col / 2];
      line[col * 3 + 2] = src.v()[(row / 2) * cw + col / 2];
    }
    JSAMPROW rows[1] = {line.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  // Flushes the last bytes and sets mem and mem_size to their final values, so the copy has to
  // come after it.
  jpeg_finish_compress(&cinfo);
  out->assign(mem, mem + mem_size);
  jpeg_destroy_compress(&cinfo);
  free(mem);
  return true;
}

// Appends one access unit per frame to the loop, whose offsets must already hold the leading 0.
// One encoder runs through all frames, since those between keyframes are predicted from earlier
// ones. After a failure the loop is partly filled and the caller drops it.
bool encode_h264(FrameLoop* loop, uint32_t length, bool large, std::string* error) {
  x264_param_t param;
  // The zerolatency tune makes x264 hand back each frame in the call that passed it in, which the
  // encoding loop relies on.
  x264_param_default_preset(&param, "ultrafast", "zerolatency");
  param.i_width = static_cast<int>(loop->width);
  param.i_height = static_cast<int>(loop->height);
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = 30;
  param.i_fps_den = 1;
  param.i_threads = 1;
  param.b_sliced_threads = 0;
  param.i_bframe = 0;
  // With a fixed group length and scene-cut detection off, keyframes stay on the frames where the
  // loop below asks for an IDR: 0, 16, 32 and so on.
  param.i_keyint_max = static_cast<int>(h264_group);
  param.i_keyint_min = static_cast<int>(h264_group);
  param.i_scenecut_threshold = 0;
  // SPS and PPS go before every keyframe, so that a decoder can join at any of them.
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.b_aud = 0;
  param.i_log_level = X264_LOG_NONE;
  // Constant quantizer for the large variant, against constant quality, where x264 may vary the
  // quantizer. `large` also selects the textured picture below.
  if (large) {
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = 20;
  } else {
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = 20;
  }
  // Applied after the other settings, because it restricts them to what the profile allows, and
  // before the encoder is opened with them.
  if (x264_param_apply_profile(&param, "baseline") < 0) {
    *error = "x264 rejected the baseline profile";
    return false;
  }
  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) {
    *error = "x264 could not open an encoder";
    return false;
  }
  x264_picture_t pic;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_I420;
  pic.img.i_plane = 3;
  bool ok = true;
  for (uint32_t i = 0; i < length && ok; ++i) {
    I420 src = make_source(loop->width, loop->height, i, large);
    // The planes are borrowed from `src`, which lasts for this pass only; x264 copies the picture
    // during the encode call.
    pic.img.plane[0] = src.y();
    pic.img.plane[1] = src.u();
    pic.img.plane[2] = src.v();
    pic.img.i_stride[0] = static_cast<int>(loop->width);
    pic.img.i_stride[1] = pic.img.i_stride[2] = static_cast<int>(loop->width / 2);
    pic.i_pts = i;
    // Groups restart on the frame index, so the loop wraps onto an IDR.
    pic.i_type = i % h264_group == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int n_nals = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder, &nals, &n_nals, &pic, &out);
    // Negative is an error, and 0 means the frame was held back, which would break the pairing of
    // frame i with offsets[i] and offsets[i + 1].
    if (size <= 0) {
      *error = "x264 produced no access unit for frame " + std::to_string(i);
      ok = false;
      break;
    }
    // Payloads of one call are contiguous in x264's buffer.
    loop->bytes.insert(loop->bytes.end(), nals[0].p_payload, nals[0].p_payload + size);
    loop->offsets.push_back(loop->bytes.size());
    loop->keyframes.push_back(out.b_keyframe != 0);
  }
  x264_encoder_close(encoder);
  return ok;
}

using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, bool>;
std::mutex cache_lock;
// Reached only with cache_lock held. Being a bare pointer, it has no destructor to run at exit
// while other threads may still ask for loops.
std::map<Key, std::shared_ptr<const FrameLoop>>* cache = nullptr;

}  // namespace

// Changes luma bytes only, so colours keep their chroma. Both `size` and the pixel count bound the
// walk, so a short frame is not overrun.
void shift_luma(uint32_t fourcc, uint32_t width, uint32_t height, uint8_t* frame, size_t size, int shift) {
  if (shift == 0) return;
  size_t first = 0, stride = 1, count = size_t{width} * height;  // where the luma bytes are
  switch (fourcc) {
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_GREY:
      break;
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YVYU:
      stride = 2;
      break;
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_VYUY:
      // Chroma comes first in these, so luma sits at bytes 1, 3, 5 and so on.
      first = 1;
      stride = 2;
      break;
    case V4L2_PIX_FMT_YYUV:  // Y0 Y1 U V: the first two of every four
      // Each step of four bytes covers two pixels, so i / 2 is the number already done: 4 at i =
      // 8.
      for (size_t i = 0; i + 1 < size && i / 2 < count; i += 4) {
        frame[i] = clamp8(frame[i] + shift);
        frame[i + 1] = clamp8(frame[i + 1] + shift);
      }
      return;
    default:
      return;
  }
  for (size_t i = first, n = 0; i < size && n < count; i += stride, ++n) frame[i] = clamp8(frame[i] + shift);
}

FrameLoop::~FrameLoop() {
  // Goes to the real munmap, since this memory is a loop file's and not a device buffer. Loops
  // made in memory have no mapping.
  if (mapping != nullptr) real::munmap(mapping, mapping_length);
}

// For planar formats this is the line of the luma plane alone; image_size adds the chroma. NV12 at
// width 640 gives 640, YUYV 1280.
uint32_t bytes_per_line(uint32_t fourcc, uint32_t width) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_GREY: return width;
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YYUV:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_VYUY:
    case V4L2_PIX_FMT_RGB565: return width * 2;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24: return width * 3;
    case V4L2_PIX_FMT_RGB32:
    case V4L2_PIX_FMT_BGR32: return width * 4;
    default: return 0;
  }
}

uint32_t image_size(uint32_t fourcc, uint32_t width, uint32_t height) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21: return width * height * 3 / 2;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
    // The floor leaves small pictures room: 160x120 would get 38400 bytes and gets 65536, while
    // 640x480 gets 614400.
    case V4L2_PIX_FMT_H264: return std::max<uint32_t>(width * height * 2, 64 * 1024);
    default: return bytes_per_line(fourcc, width) * height;
  }
}

namespace {

std::shared_ptr<FrameLoop> make_loop(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t length, bool large,
                                     std::string* error) {
  auto loop = std::make_shared<FrameLoop>();
  loop->fourcc = fourcc;
  loop->width = width;
  loop->height = height;
  // The leading 0 gives offsets one entry more than there are frames. Frames of 900, 100 and 120
  // bytes leave 0, 900, 1000, 1120, so size(1) is 1000 - 900.
  loop->offsets.push_back(0);
  if (fourcc == V4L2_PIX_FMT_H264) {
    if (!encode_h264(loop.get(), length, large, error)) return nullptr;
  } else {
    std::vector<uint8_t> frame;
    for (uint32_t i = 0; i < length; ++i) {
      I420 src = make_source(width, height, i, large);
      if (jpeg_fourcc(fourcc)) {
        if (!encode_jpeg(src, large, &frame, error)) return nullptr;
      } else {
        frame.resize(image_size(fourcc, width, height));
        convert_raw(src, fourcc, frame.data());
      }
      loop->bytes.insert(loop->bytes.end(), frame.begin(), frame.end());
      loop->offsets.push_back(loop->bytes.size());
      // Raw and JPEG frames each stand alone, so a stream may start at any of them.
      loop->keyframes.push_back(true);
    }
  }
  // Compressed sizes are known only now, and image_size is what the buffers are sized by, so an
  // oversized frame fails the loop here and not at delivery.
  for (size_t i = 0; i < loop->count(); ++i)
    if (loop->size(i) > image_size(fourcc, width, height)) {
      *error = "frame " + std::to_string(i) + " is larger than the buffers";
      return nullptr;
    }
  return loop;
}

// A loop file: one header line naming the settings, then the frame offsets (64-bit,
// machine order), one keyframe byte per frame, and the frames back to back.
std::string loop_header(const Key& key, size_t count) {
  // Every field of the key goes in, and read_loop compares the line byte for byte, so a file made
  // for other settings is turned down.
  const auto& [fourcc, width, height, length, large] = key;
  return "fakecam-loop 1 " + fourcc_text(fourcc) + " " + std::to_string(width) + "x" + std::to_string(height) +
         " " + std::to_string(length) + (large ? " large " : " plain ") + std::to_string(count) + "\n";
}

std::string loop_file(const std::string& dir, const Key& key) {
  const auto& [fourcc, width, height, length, large] = key;
  return dir + "/" + fourcc_text(fourcc) + "-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
         std::to_string(length) + (large ? "-large" : "") + ".loop";
}

// Nothing when the file is missing, cut or made for other settings.
std::shared_ptr<FrameLoop> read_loop(const std::string& path, const Key& key) {
  // The real calls: this runs inside the library's own ioctl, under its locks.
  const int fd = real::open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  struct stat info {};
  void* base = MAP_FAILED;
  // An empty file can't be mapped, so it counts as missing.
  if (fstat(fd, &info) == 0 && info.st_size > 0)
    base = real::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping outlives the descriptor.
  real::close(fd);
  if (base == MAP_FAILED) return nullptr;
  auto loop = std::make_shared<FrameLoop>();
  // From here the loop owns the mapping, so each early return below unmaps it through the
  // destructor.
  loop->mapping = base;
  loop->mapping_length = static_cast<size_t>(info.st_size);
  std::tie(loop->fourcc, loop->width, loop->height, std::ignore, std::ignore) = key;
  const size_t count = std::get<3>(key);
  const std::string header = loop_header(key, count);
  const auto* bytes = static_cast<const uint8_t*>(base);
  // Where the frames start: for 30 frames and 8-byte offsets, the header plus 31 * 8 + 30 = 278
  // bytes. The length is tested before the header is compared, so nothing is read beyond the
  // mapping.
  const size_t table = header.size() + (count + 1) * sizeof(size_t) + count;
  if (loop->mapping_length < table || std::memcmp(bytes, header.data(), header.size()) != 0) return nullptr;
  loop->offsets.resize(count + 1);
  // Copied out, because behind a text header of any length the offsets need not be aligned.
  std::memcpy(loop->offsets.data(), bytes + header.size(), (count + 1) * sizeof(size_t));
  const uint8_t* keys = bytes + header.size() + (count + 1) * sizeof(size_t);
  loop->keyframes.assign(keys, keys + count);
  // Offsets that start at 0, never fall and end exactly at the end of the file keep data(i) and
  // size(i) inside the mapping.
  if (loop->offsets.front() != 0 || !std::is_sorted(loop->offsets.begin(), loop->offsets.end()) ||
      loop->mapping_length - table != loop->offsets.back())
    return nullptr;
  loop->mapped_frames = bytes + table;
  return loop;
}

// Written under a temporary name and renamed, so a reader never sees half a file.
void write_loop(const std::string& path, const Key& key, const FrameLoop& loop) {
  // The process id keeps two processes that write the same loop from sharing a temporary file.
  const std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  // A loop that can't be saved is no error: the caller has it in memory and goes on.
  if (file == nullptr) return;
  const std::string header = loop_header(key, loop.count());
  // vector<bool> has no byte array to write, so the flags are widened to a byte each, as read_loop
  // expects.
  std::vector<uint8_t> keys(loop.keyframes.begin(), loop.keyframes.end());
  bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
            std::fwrite(loop.offsets.data(), sizeof(size_t), loop.offsets.size(), file) == loop.offsets.size() &&
            std::fwrite(keys.data(), 1, keys.size(), file) == keys.size() &&
            std::fwrite(loop.frames(), 1, loop.offsets.back(), file) == loop.offsets.back();
  // fclose comes first in the expression so that it runs even after a failed write; buffered data
  // may fail only here.
  ok = std::fclose(file) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) std::remove(temporary.c_str());
}

}  // namespace

std::shared_ptr<const FrameLoop> frame_loop(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t length,
                                            bool h264_large, bool mjpeg_webcam, const std::string& cache_dir,
                                            std::string* error) {
  // A flag that doesn't concern the format is dropped, so YUYV loops share one cache entry
  // whatever h264_large says.
  const bool large = (h264_large && fourcc == V4L2_PIX_FMT_H264) || (mjpeg_webcam && fourcc == V4L2_PIX_FMT_MJPEG);
  Key key{fourcc, width, height, length, large};
  // Held through the making, so a second caller for the same settings waits and then finds the
  // loop in the cache.
  std::lock_guard<std::mutex> hold(cache_lock);
  if (cache == nullptr) cache = new std::map<Key, std::shared_ptr<const FrameLoop>>;
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  const std::string path = cache_dir.empty() ? std::string() : loop_file(cache_dir, key);
  std::shared_ptr<FrameLoop> loop = path.empty() ? nullptr : read_loop(path, key);
  if (loop == nullptr) {
    loop = make_loop(fourcc, width, height, length, large, error);
    if (loop == nullptr) return nullptr;
    if (!path.empty()) write_loop(path, key, *loop);
  }
  // Keep only a few loops: large raw loops cost hundreds of megabytes.
  if (cache->size() >= 3) cache->erase(cache->begin());
  cache->emplace(key, loop);
  return loop;
}

bool dump_loop(const FrameLoop& loop, const std::string& dir) {
  const char* ext = loop.fourcc == V4L2_PIX_FMT_H264 ? "h264" : jpeg_fourcc(loop.fourcc) ? "jpg" : "raw";
  for (size_t i = 0; i < loop.count(); ++i) {
    char name[64];
    // Five digits with leading zeros, frame 7 as 00007, so that names sort in frame order.
    std::snprintf(name, sizeof name, "/%s-%ux%u-%05zu.%s", fourcc_text(loop.fourcc).c_str(), loop.width,
                  loop.height, i, ext);
    std::string path = dir + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(loop.data(i), 1, loop.size(i), file) == loop.size(i);
    ok = std::fclose(file) == 0 && ok;
    if (!ok) return false;
  }
  return true;
}

}  // namespace fakecam
