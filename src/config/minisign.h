#pragma once
// Verification of minisign signatures with libsodium (Ed25519): the prehashed form "ED" (the
// signature covers the BLAKE2b-512 digest of the file) and the legacy form "Ed" (it covers the file
// itself). The key id of the signature must match the public key's, and the global signature over the
// signature and its trusted comment must hold too.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kolvanet {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Accepts the base64 text of a whole public-key file (as the updater_public_key setting holds it),
// the public-key file's text, or its bare key line. Throws CommandError when it is none of these.
MinisignPublicKey parse_minisign_public_key(std::string_view text);

// Verifies a file against a signature given as the base64 text of a .minisig file or as the file's
// text. Answers the trusted comment; throws CommandError with the reason when anything fails.
std::string minisign_verify_file(const std::filesystem::path& file, std::string_view signature,
                                 const MinisignPublicKey& key);

}  // namespace kolvanet
