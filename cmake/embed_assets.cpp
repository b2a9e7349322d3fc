// Build step: compresses every file of the built page (ui/dist) with Brotli and writes a C++ source
// holding the asset table, with the SHA-256 hash source of the page script.
//
//   kolvanet-embed-assets DIST_DIR OUTPUT.cpp
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string brotli(const std::string& plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string hash_source(const std::string& script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The module script that index.html loads.
std::string entry_script(const std::string& index_html) {
  std::smatch m;
  static const std::regex script(R"re(<script[^>]*\bsrc="(/[^"]+\.js)")re");
  if (std::regex_search(index_html, m, script)) return m[1];
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kolvanet-embed-assets DIST_DIR OUTPUT.cpp\n";
    return 2;
  }
  try {
    const fs::path dist = argv[1];
    if (!fs::is_regular_file(dist / "index.html")) throw std::runtime_error("no index.html in " + dist.string());
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) paths.push_back("/" + fs::relative(e.path(), dist).generic_string());
    std::sort(paths.begin(), paths.end());

    const std::string script_path = entry_script(read(dist / "index.html"));
    if (script_path.empty() || std::find(paths.begin(), paths.end(), script_path) == paths.end())
      throw std::runtime_error("index.html names no built module script");

    std::ostringstream out;
    out << "// Generated from ui/dist by the build; do not edit.\n"
        << "#include \"shell/assets.h\"\n\nnamespace kolvanet {\nnamespace {\n\n";
    std::ostringstream table;
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string plain = read(dist / paths[i].substr(1));
      const std::string packed = brotli(plain);
      out << "const unsigned char a" << i << "[] = {";
      for (size_t j = 0; j < packed.size(); ++j) {
        if (j % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ",";
      }
      out << "\n};\n";
      table << "    {\"" << paths[i] << "\", a" << i << ", sizeof a" << i << ", " << plain.size() << "},\n";
    }
    out << "\nconst EmbeddedAsset kEntries[] = {\n" << table.str() << "};\n\n}  // namespace\n\n"
        << "const AssetTable& embedded_assets() {\n"
        << "  static const AssetTable table(kEntries, sizeof kEntries / sizeof kEntries[0], \""
        << hash_source(read(dist / script_path.substr(1))) << "\");\n  return table;\n}\n\n}  // namespace kolvanet\n";

    // Rewrite only on change, so an unchanged page compiles nothing again.
    const std::string text = out.str();
    if (read(argv[2]) != text) {
      const std::string tmp = std::string(argv[2]) + ".tmp";
      std::ofstream(tmp, std::ios::binary) << text;
      fs::rename(tmp, argv[2]);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kolvanet-embed-assets: " << e.what() << "\n";
    return 1;
  }
}
