#pragma once
// The embedded interface: every file of the built page, Brotli-compressed at build time and compiled
// into the executable. Lookup is by exact path; a file is decompressed when it is requested.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kolvanet {

struct EmbeddedAsset {
  const char* path;                 // "/index.html", "/assets/index-….js", "/baidu-logo.jpeg" …
  const unsigned char* compressed;  // a Brotli stream of the whole file
  size_t compressed_size;
  size_t plain_size;
};

class AssetTable {
 public:
  AssetTable(const EmbeddedAsset* entries, size_t count, const char* script_hash)
      : entries_(entries), count_(count), script_hash_(script_hash) {}

  const EmbeddedAsset* find(std::string_view path) const;
  size_t size() const { return count_; }
  const EmbeddedAsset& at(size_t i) const { return entries_[i]; }
  // "'sha256-" + base64(SHA-256 of the plain page script) + "'": 53 characters.
  std::string_view script_hash() const { return script_hash_; }

 private:
  const EmbeddedAsset* entries_;
  size_t count_;
  const char* script_hash_;
};

// The plain bytes of an asset; none when the stream does not decode to its recorded size.
std::optional<std::string> decode_asset(const EmbeddedAsset& asset);

// The content type of a path, by its extension.
std::string_view content_type_for(std::string_view path);

// What the asset facility answers for a request path (query and fragment already removed): the
// asset itself when the table has it, else index.html for "/" and for every address without a file
// extension (the page's routes), else nothing.
const EmbeddedAsset* resolve_asset_request(const AssetTable& table, std::string_view path);

// The Content-Security-Policy sent with every page.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'none'; "
    "object-src 'none'; base-uri 'none'";

// The table compiled from ui/dist (generated at build time; linked into the program and the tests).
const AssetTable& embedded_assets();

}  // namespace kolvanet
