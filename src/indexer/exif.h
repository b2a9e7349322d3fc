#pragma once
// What a picture's EXIF block says about its capture, in the forms the catalogue stores.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "platform/byte_source.h"
#include "platform/tiff_reader.h"

namespace kolvanet {

struct ExifInfo {
  std::optional<double> gps_lat;            // decimal degrees, negative south
  std::optional<double> gps_lng;            // decimal degrees, negative west
  std::optional<std::string> taken_at;      // "YYYY-MM-DD HH:MM:SS" normally
  std::optional<std::string> camera_model;  // quoted display form: "\"Canon EOS R5\""
  std::optional<std::string> focal_length;  // millimetres, decimal text
  std::optional<std::string> aperture;      // f-number, decimal text
  std::optional<uint32_t> iso;
  std::optional<uint32_t> width;   // from IFD0's ImageWidth
  std::optional<uint32_t> height;  // from IFD0's ImageLength
  KV_FIELDS(gps_lat, gps_lng, taken_at, camera_model, focal_length, aperture, iso, width, height)
};

// The picture's ExifInfo; none when the file cannot be opened or holds no readable EXIF block.
std::optional<ExifInfo> read_exif(const std::filesystem::path& path);
// The same over bytes of a picture file (any supported container).
std::optional<ExifInfo> read_exif(const ByteSource& file);
// The same over a bare TIFF block.
std::optional<ExifInfo> exif_info_from_block(const ByteSource& tiff_block);

// Decimal degrees from a GPS coordinate (three unsigned rationals) and its reference ("N", "S",
// "E", "W"): negative for S and W. None when the coordinate is absent, not such a value, or not
// finite (a zero denominator).
std::optional<double> gps_to_decimal(const tiff::Value* coordinate, const tiff::Value* reference);

// Display forms of field values.
// Each ASCII string quoted with `"` and `\` escaped and bytes outside 0x20..0x7E as \xHH, joined by
// ", "; numbers written plainly.
std::string default_display(const tiff::Value& v);
// A date-time "YYYY:MM:DD HH:MM:SS" as "YYYY-MM-DD HH:MM:SS"; a blank one as "unknown"; anything
// else in the default display.
std::string datetime_display(const tiff::Value& v);
// Rationals as decimal numbers (28/10 → 2.8, 50/1 → 50, x/0 → inf or NaN); other types in the
// default display.
std::string decimal_display(const tiff::Value& v);

}  // namespace kolvanet
