#pragma once
// Video frames and durations through FFmpeg (libavformat, libavcodec, libswscale). A file is opened
// only through the file protocol and only by the demuxers of real media containers, so a playlist or
// concat list renamed .mp4 cannot make FFmpeg open other files or addresses. Frames are capped at the
// picture pixel cap.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/image.h"

namespace kolvanet {

class VideoDecoder {
 public:
  // Opens a video file; none when it cannot be opened, holds no decodable video stream, or is not
  // one of the allowed containers.
  static std::unique_ptr<VideoDecoder> open_file(const std::filesystem::path& path);
  // Opens the bytes of a video (for example the head of a phone video) held in memory; the bytes must
  // outlive the decoder.
  static std::unique_ptr<VideoDecoder> open_memory(const uint8_t* data, size_t size);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  int width() const;
  int height() const;
  // The container's duration, or the video stream's; none when neither is known.
  std::optional<double> duration_seconds() const;

  // The first frame shown at or after `seconds` (seeking to the key frame before it and decoding
  // forward); none when the video ends before that point or decoding fails. RGB.
  std::optional<Image> frame_at(double seconds);
  // The first decodable frame from the start of the stream. RGB.
  std::optional<Image> first_frame();

  struct Impl;

 private:
  explicit VideoDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The container demuxers a VideoDecoder accepts (FFmpeg's format_whitelist).
inline constexpr std::string_view kVideoDemuxerWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,asf,mpegts,mpeg,mpegvideo,ogg,h264,hevc,m4v,rm,dv";

}  // namespace kolvanet
