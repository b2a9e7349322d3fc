#pragma once
// The catalogue's vocabulary in one place: source kinds and file classes with their wire names (the
// texts stored in `files` and sent to the page), and the display names of sources.
#include <optional>
#include <string>
#include <string_view>

namespace kolvanet {

// `files.source_type`. Files the watcher finds on network, optical or unrecognised drives have none
// (the empty text).
enum class SourceType { Local, Usb, Phone, Cloud };

constexpr std::string_view wire_name(SourceType t) {
  switch (t) {
    case SourceType::Local: return "local";
    case SourceType::Usb: return "usb";
    case SourceType::Phone: return "phone";
    case SourceType::Cloud: return "cloud";
  }
  return "";
}

constexpr std::optional<SourceType> parse_source_type(std::string_view text) {
  for (auto t : {SourceType::Local, SourceType::Usb, SourceType::Phone, SourceType::Cloud})
    if (wire_name(t) == text) return t;
  return std::nullopt;
}

// `files.file_type`.
enum class FileClass { Image, Video, Document, Audio, Software, Other };

constexpr std::string_view wire_name(FileClass c) {
  switch (c) {
    case FileClass::Image: return "image";
    case FileClass::Video: return "video";
    case FileClass::Document: return "document";
    case FileClass::Audio: return "audio";
    case FileClass::Software: return "software";
    case FileClass::Other: return "other";
  }
  return "other";
}

constexpr std::optional<FileClass> parse_file_class(std::string_view text) {
  for (auto c : {FileClass::Image, FileClass::Video, FileClass::Document, FileClass::Audio, FileClass::Software,
                 FileClass::Other})
    if (wire_name(c) == text) return c;
  return std::nullopt;
}

// Display names of the cloud drives (`files.source` and the `last_scan_` keys).
inline constexpr std::string_view kBaiduSource = "百度网盘";
inline constexpr std::string_view kAliSource = "阿里云盘";
inline constexpr std::string_view kWeiyunSource = "腾讯微云";

// A phone's source name: "手机-" + its model.
inline constexpr std::string_view kPhoneSourcePrefix = "手机-";
inline std::string phone_source_name(std::string_view model) {
  return std::string(kPhoneSourcePrefix) + std::string(model);
}
constexpr bool is_phone_source_name(std::string_view source) { return source.starts_with(kPhoneSourcePrefix); }

// A drive's source name: its letter and "盘" ("D盘").
inline std::string drive_source_name(char letter) { return std::string(1, letter) + "盘"; }

}  // namespace kolvanet
