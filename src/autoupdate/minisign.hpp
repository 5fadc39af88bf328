#pragma once
// Minisign signatures, checked with libsodium: Ed25519 over the BLAKE2b-512 digest of the file
// ("ED"), then the global signature over the file signature and the trusted comment. Only the
// prehashed form is accepted; legacy signatures over the raw file ("Ed") are refused.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/result.hpp"

namespace cav::autoupdate {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Decodes the configured key: the base64 form of the two-line public-key text ("untrusted
// comment: ..." and the key line). The bare key line is accepted as well.
Result<PublicKey> parse_public_key(std::string_view configured);

struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_sig{};
};

// Decodes a signature as the feed carries it: the base64 form of the whole signature file. The
// plain four-line text is accepted as well.
Result<Signature> parse_signature(std::string_view text);

// Checks `data` against the signature text and the configured key. Success also means the
// trusted comment is authentic.
Status verify(std::span<const std::uint8_t> data, std::string_view signature_text, std::string_view configured_key);

// Standard base64 (with padding) without white space; nullopt-like failure as an error text.
Result<std::string> base64_decode(std::string_view text);

}  // namespace cav::autoupdate
