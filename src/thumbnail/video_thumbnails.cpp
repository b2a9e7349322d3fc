/*
 * Takes one decoded frame of a video, from a file or from a buffer, and hands it to save_thumbnail
 * under the video's cache path. All the ways in meet in frame_of, which picks the frame. Failure
 * to open or decode comes back as an empty optional or false, with nothing saved.
 */
#include "thumbnail/video_thumbnails.h"

#include "platform/video_decoder.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {
namespace {

constexpr uint32_t kVideoEdge = 300;

std::optional<Image> frame_of(std::unique_ptr<VideoDecoder> decoder) {
  // Callers pass the open result on unchecked, so a null decoder ends here as no frame.
  if (!decoder) return std::nullopt;
  // A 3-second clip has no frame at 5.0 s, so it falls through to first_frame.
  if (auto frame = decoder->frame_at(kVideoThumbnailSeconds)) return frame;
  return decoder->first_frame();
}

}  // namespace

std::optional<Image> first_video_frame(const std::filesystem::path& video) {
  return frame_of(VideoDecoder::open_file(video));
}

std::optional<Image> first_video_frame_in_memory(const uint8_t* data, size_t size) {
  return frame_of(VideoDecoder::open_memory(data, size));
}

bool video_thumbnail_from_file(std::string_view video_path, const std::filesystem::path& cache_dir) {
  const auto cache_file = thumbnail_cache_path(cache_dir, video_path);
  // Tested before the video is opened, so a cached path costs no decoding.
  if (is_cached_thumbnail_file(cache_file)) return true;
  auto frame = first_video_frame(std::filesystem::path(std::string(video_path)));
  return frame && save_thumbnail(kVideoEdge, *frame, cache_file);
}

std::optional<std::filesystem::path> video_thumbnail_from_temp(const std::filesystem::path& temp_copy,
                                                               std::string_view catalogue_path,
                                                               const std::filesystem::path& cache_dir, uint32_t edge) {
  auto frame = first_video_frame(temp_copy);
  if (!frame) return std::nullopt;
  // Keyed by the catalogue path, not temp_copy, whose name means nothing to later lookups.
  return save_thumbnail(edge, *frame, thumbnail_cache_path(cache_dir, catalogue_path));
}

std::optional<std::filesystem::path> video_thumbnail_from_memory(const uint8_t* data, size_t size,
                                                                 std::string_view catalogue_path,
                                                                 const std::filesystem::path& cache_dir,
                                                                 uint32_t edge) {
  auto frame = first_video_frame_in_memory(data, size);
  if (!frame) return std::nullopt;
  return save_thumbnail(edge, *frame, thumbnail_cache_path(cache_dir, catalogue_path));
}

}  // namespace kolvanet
