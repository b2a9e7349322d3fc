/*
 * Compares the page files embedded in the program with the built page on disk, and checks how
 * requests are mapped to them. Files are looked up by a path with a leading slash, then unpacked
 * with Brotli and compared byte for byte. The script hash is recomputed independently with OpenSSL
 * from the script that index.html names. The last test feeds hand-made streams to the decoder to
 * show that the recorded plain size must match exactly.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <regex>

#include "test_util.h"

namespace kolvanet {
namespace {

const std::filesystem::path kDist = std::filesystem::path(KOLVANET_SOURCE_DIR) / "ui" / "dist";

// Builds the quoted hash form used in a content security policy. The 32-byte digest becomes 44
// base64 characters, which with the 8 before and the closing quote makes the 53 expected below.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // EVP_EncodeBlock also writes a terminating zero, which the conversion to a string relies on; 45
  // bytes are needed.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(EmbeddedAssets, EveryFileOfTheBuiltPageDecodesToItsBytes) {
  const AssetTable& table = embedded_assets();
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kDist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // generic_string gives forward slashes on any platform, so the result has the form of the
    // table's keys, such as "/index.html".
    const std::string path = "/" + std::filesystem::relative(e.path(), kDist).generic_string();
    const EmbeddedAsset* a = table.find(path);
    ASSERT_NE(a, nullptr) << path;
    // The slack of 16 bytes allows for files, such as images, that are already compressed and may
    // grow slightly.
    EXPECT_LT(a->compressed_size, a->plain_size + 16) << path;
    auto plain = decode_asset(*a);
    ASSERT_TRUE(plain) << path;
    EXPECT_EQ(*plain, test::read_file(e.path())) << path;
  }
  // Each file on disk was found above, so equal counts mean that the table holds no stale extra
  // entries.
  EXPECT_EQ(table.size(), files);
  for (const char* logo : {"/baidu-logo.jpeg", "/ali-logo.jpg", "/weiyun-logo.png"}) ASSERT_NE(table.find(logo), nullptr);
  // The leading signature bytes show that the logos are real JPEG and PNG images, not just files
  // with those names.
  EXPECT_EQ(decode_asset(*table.find("/ali-logo.jpg"))->substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(decode_asset(*table.find("/baidu-logo.jpeg"))->substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(decode_asset(*table.find("/weiyun-logo.png"))->substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST(EmbeddedAssets, ScriptHashIsTheHashSourceOfThePlainScript) {
  const AssetTable& table = embedded_assets();
  const std::string html = *decode_asset(*table.find("/index.html"));
  std::smatch m;
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote. The match points into html, which must stay alive while m is used.
  ASSERT_TRUE(std::regex_search(html, m, std::regex(R"re(<script type="module" crossorigin src="(/assets/[^"]+\.js)")re")));
  const EmbeddedAsset* script = table.find(m[1].str());
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(table.script_hash().size(), 53u);
  EXPECT_EQ(table.script_hash(), sha256_source(*decode_asset(*script)));
  EXPECT_NE(html.find("rel=\"stylesheet\" crossorigin href=\"/assets/"), std::string::npos);
}

TEST(EmbeddedAssets, RoutesAnswerThePageAndMissingFilesAreNotFound) {
  const AssetTable& table = embedded_assets();
  const EmbeddedAsset* index = table.find("/index.html");
  struct Case {
    const char* path;
    const EmbeddedAsset* want;
  };
  // Paths without an extension are page routes and get the index. A missing file with an
  // extension, anything absent under /assets/, and a path without a leading slash give null, so a
  // broken reference is not answered with HTML.
  const Case cases[] = {
      {"/", index},           {"/index.html", index},        {"/search", index},     {"/source/E盘", index},
      {"/tag/3", index},      {"/cloud/baidu", index},       {"/missing.png", nullptr}, {"/assets/gone.js", nullptr},
      {"/assets/x", nullptr}, {"relative", nullptr},         {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_asset_request(table, c.path), c.want) << c.path;
  EXPECT_EQ(resolve_asset_request(table, "/weiyun-logo.png"), table.find("/weiyun-logo.png"));
}

TEST(EmbeddedAssets, ContentTypeByExtension) {
  // In "/dir.v1/file" the dot belongs to the folder, so it must not be taken for an extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/assets/a.js", "text/javascript; charset=utf-8"},
      {"/assets/a.css", "text/css; charset=utf-8"}, {"/a.png", "image/png"},
      {"/a.jpg", "image/jpeg"},                     {"/a.jpeg", "image/jpeg"},
      {"/a.bin", "application/octet-stream"},       {"/dir.v1/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(EmbeddedAssets, StreamsOfAnyBrotliSettingsDecodeAndDamageIsRefused) {
  const std::string plain(5000, 'k');
  for (int quality : {0, 5, 11}) {
    std::string packed(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    // Goes in as the room available and comes back as the length written, to which the buffer is
    // then cut.
    size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(quality, 10, BROTLI_MODE_TEXT, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<uint8_t*>(packed.data())));
    packed.resize(size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(packed.data());
    // The recorded size is exact: for 5000 bytes, both 4999 and 5001 are refused, as is a stream
    // cut in half.
    EXPECT_EQ(decode_asset({"/x", bytes, packed.size(), plain.size()}), plain);
    EXPECT_EQ(decode_asset({"/x", bytes, packed.size(), plain.size() - 1}), std::nullopt);  // longer than recorded
    EXPECT_EQ(decode_asset({"/x", bytes, packed.size(), plain.size() + 1}), std::nullopt);
    EXPECT_EQ(decode_asset({"/x", bytes, packed.size() / 2, plain.size()}), std::nullopt);  // truncated
  }
}

}  // namespace
}  // namespace kolvanet
