#include "shell/assets.h"

#include <brotli/decode.h>

#include <cstring>

namespace kolvanet {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (size_t i = 0; i < count_; ++i)
    if (path == entries_[i].path) return &entries_[i];
  return nullptr;
}

std::optional<std::string> decode_asset(const EmbeddedAsset& asset) {
  // One extra byte of room tells a stream that is longer than recorded from an exact one.
  std::string out(asset.plain_size + 1, '\0');
  size_t decoded = out.size();
  auto r = BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &decoded,
                                   reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) return std::nullopt;
  out.resize(decoded);
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    const char* ext;
    const char* type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},             {".json", "application/json"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& k : kinds)
      if (ext == k.ext) return k.type;
  }
  return "application/octet-stream";
}

const EmbeddedAsset* resolve_asset_request(const AssetTable& table, std::string_view path) {
  if (path.empty() || path.front() != '/') return nullptr;
  if (const EmbeddedAsset* a = table.find(path)) return a;
  // A missing file of a kind the page is built from is not found; any other address is a route.
  if (content_type_for(path) != "application/octet-stream" || path.starts_with("/assets/")) return nullptr;
  return table.find("/index.html");
}

}  // namespace kolvanet
