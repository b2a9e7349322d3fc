#pragma once
// Thumbnails of videos from one decoded frame: the first frame at or after five seconds, or, for
// clips that end sooner (or whose seek finds nothing), the first frame of the video.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/image.h"

namespace kolvanet {

// Where the frame of a video thumbnail is taken.
inline constexpr double kVideoThumbnailSeconds = 5.0;

// The frame of a video file (RGB), or none.
std::optional<Image> first_video_frame(const std::filesystem::path& video);
// The same from video bytes in memory (the head of a phone video).
std::optional<Image> first_video_frame_in_memory(const uint8_t* data, size_t size);

// Caches the frame of a video file under its own path unless a thumbnail exists. Answers whether a
// thumbnail of the path is cached afterwards.
bool video_thumbnail_from_file(std::string_view video_path, const std::filesystem::path& cache_dir);
// Caches the frame of a temporary copy under the video's catalogue path, replacing any thumbnail.
std::optional<std::filesystem::path> video_thumbnail_from_temp(const std::filesystem::path& temp_copy,
                                                               std::string_view catalogue_path,
                                                               const std::filesystem::path& cache_dir, uint32_t edge);
// The same from bytes in memory, without a temporary file.
std::optional<std::filesystem::path> video_thumbnail_from_memory(const uint8_t* data, size_t size,
                                                                 std::string_view catalogue_path,
                                                                 const std::filesystem::path& cache_dir,
                                                                 uint32_t edge);

}  // namespace kolvanet
