#pragma once
// Video frames and durations through FFmpeg (libavformat, libavcodec, libswscale). A file is opened
// only through the file protocol and only by the demuxers of real media containers, so a playlist or
// concat list renamed .mp4 cannot make FFmpeg open other files or addresses. Frames are capped at the
// picture pixel cap. The thread's decode limit (decode_limit.h) ends opening and decoding at the next
// read or packet.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/image.h"

namespace kolvanet {

// A decoded frame as 8-bit luma and chroma planes inside the decoder's own buffers, with their real
// line strides (rows may be padded). Valid until the decoder's next call.
struct YuvFrameView {
  int width = 0;
  int height = 0;
  const uint8_t* luma = nullptr;
  ptrdiff_t luma_stride = 0;
  const uint8_t* cb = nullptr;  // none for a grey frame
  const uint8_t* cr = nullptr;
  ptrdiff_t chroma_stride = 0;
  int chroma_step = 1;      // bytes between neighbouring chroma samples of a row (2 when interleaved)
  int chroma_shift_x = 0;   // log2 of the horizontal and vertical chroma subsampling
  int chroma_shift_y = 0;

  uint8_t y_at(int x, int y) const { return luma[ptrdiff_t(y) * luma_stride + x]; }
  // Chroma of the pixel at (x, y) centred on 0; 0 for a grey frame.
  int cb_at(int x, int y) const { return cb ? int(chroma(cb, x, y)) - 128 : 0; }
  int cr_at(int x, int y) const { return cr ? int(chroma(cr, x, y)) - 128 : 0; }

 private:
  uint8_t chroma(const uint8_t* plane, int x, int y) const {
    return plane[ptrdiff_t(y >> chroma_shift_y) * chroma_stride + ptrdiff_t(x >> chroma_shift_x) * chroma_step];
  }
};

// Whether opening a file needs a video stream. Files without one (audio only) open for their
// duration alone when allowed; they then have no frames.
enum class VideoOpen { RequireVideoStream, AllowAudioOnly };

class VideoDecoder {
 public:
  // Opens a video file; none when it cannot be opened, holds no decodable video stream (unless
  // `mode` allows audio-only files), or is not one of the allowed containers.
  static std::unique_ptr<VideoDecoder> open_file(const std::filesystem::path& path,
                                                 VideoOpen mode = VideoOpen::RequireVideoStream);
  // Opens the bytes of a video (for example the head of a phone video) held in memory; the bytes must
  // outlive the decoder.
  static std::unique_ptr<VideoDecoder> open_memory(const uint8_t* data, size_t size);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  bool has_video() const;
  // The video stream's coded size; 0 without a video stream.
  int width() const;
  int height() const;
  // The container's duration, or the video stream's; none when neither is known.
  std::optional<double> duration_seconds() const;

  // The first frame shown at or after `seconds` (seeking to the key frame before it and decoding
  // forward); none when the video ends before that point or decoding fails. RGB.
  std::optional<Image> frame_at(double seconds);
  // The first decodable frame from the start of the stream. RGB.
  std::optional<Image> first_frame();
  // The frame frame_at would give, as its luma and chroma planes, converted only when the decoder's
  // own pixel format is not 8-bit YUV or grey. Asked in rising order, times within one key-frame
  // interval decode onwards from the last frame instead of seeking back to the key frame again.
  std::optional<YuvFrameView> yuv_frame_at(double seconds);

  struct Impl;

 private:
  explicit VideoDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The container demuxers a VideoDecoder accepts (FFmpeg's format_whitelist).
inline constexpr std::string_view kVideoDemuxerWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,asf,mpegts,mpeg,mpegvideo,ogg,h264,hevc,m4v,rm,dv";

}  // namespace kolvanet
