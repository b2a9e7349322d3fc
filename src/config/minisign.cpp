/*
 * Checks Ed25519 signatures in minisign's text form and answers the trusted comment once
 * everything holds. Both entry points take text that is plain or wrapped in base64, cut it into
 * lines and decode the lines they need into fixed binary layouts. The public key is parsed first
 * and its result handed to the file check. That check tests form, algorithm and key id before it
 * reads the file, and tests the signature over the trusted comment last.
 */
#include "config/minisign.h"

#include <sodium.h>

#include <fstream>
#include <optional>
#include <vector>

#include "base/errors.h"

namespace kolvanet {

namespace {

constexpr uint64_t kMaxLegacyFile = 256ull << 20;  // the legacy form needs the whole file in memory
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

[[noreturn]] void fail(const std::string& why) { throw CommandError("minisign: " + why); }

// The buffer allows three bytes per four characters plus three for an incomplete last group: 56
// characters get 45 bytes, which len then trims to 42. Blanks and line ends are skipped; another
// character outside the alphabet makes the whole text none.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Blank lines inside the text are kept, because callers pick lines by index; a final line end adds
// no extra line. The carriage return of a Windows line end is dropped so that it cannot spoil a
// comparison or the signed comment.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    pos = end + 1;
  }
  return out;
}

// The text of a minisign file given either as itself or as the base64 of itself.
std::string file_text(std::string_view given) {
  if (given.substr(0, kUntrusted.size()) == kUntrusted) return std::string(given);
  auto raw = from_base64(given);
  if (!raw) return {};
  return std::string(raw->begin(), raw->end());
}

bool verify(const unsigned char* sig, const unsigned char* msg, size_t len, const MinisignPublicKey& key) {
  return crypto_sign_verify_detached(sig, msg, len, key.key.data()) == 0;
}

}  // namespace

MinisignPublicKey parse_minisign_public_key(std::string_view text) {
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  std::string key_line;
  std::string file = file_text(text);
  // A bare key line is valid base64 too, but its bytes do not start with the comment prefix, so it
  // goes to the else branch, which uses the text as given.
  if (!file.empty() && file.substr(0, kUntrusted.size()) == kUntrusted) {
    auto lines = lines_of(file);
    if (lines.size() < 2) fail("the public key file has no key line");
    key_line = lines[1];
  } else {
    key_line = std::string(text);
  }
  auto raw = from_base64(key_line);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The size is tested first, which
  // keeps the indexing and the copies below in range.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') fail("not a minisign public key");
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::string minisign_verify_file(const std::filesystem::path& path, std::string_view signature,
                                 const MinisignPublicKey& key) {
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  auto lines = lines_of(file_text(signature));
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    fail("the signature is not in minisign form");
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // The signature line holds 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all; the
  // global signature is the bare 64.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    fail("the signature is not in minisign form");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) fail("unknown signature algorithm");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    fail("the signature was made with another key");
  const unsigned char* ed_sig = sig->data() + 10;

  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::vector<char> buf(1 << 16);
  bool ok = false;
  if (prehashed) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    // The last, shorter block makes read fail but leaves gcount above zero, so it is still hashed;
    // the next round reads nothing and ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(in.gcount()));
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&st, digest, sizeof digest);
    ok = verify(ed_sig, digest, sizeof digest, key);
  } else {
    std::error_code ec;
    // When the size cannot be read, file_size answers the largest possible value, so that case is
    // refused here as well.
    if (std::filesystem::file_size(path, ec) > kMaxLegacyFile) fail("the file is too large for a legacy signature");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    ok = verify(ed_sig, reinterpret_cast<const unsigned char*>(content.data()), content.size(), key);
  }
  if (!ok) fail("the signature does not match the file");

  std::string trusted = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix or line end.
  std::vector<unsigned char> global_msg(ed_sig, ed_sig + crypto_sign_BYTES);
  global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
  if (!verify(global->data(), global_msg.data(), global_msg.size(), key)) fail("the trusted comment does not match");
  return trusted;
}

}  // namespace kolvanet
