/*
 * Decodes a minisign public key and signature and checks a block of data against them. Both
 * parsers cut the text into lines, base64-decode the key or signature line and split the result at
 * fixed offsets: two algorithm bytes, eight key id bytes, then the payload. verify runs both
 * parsers, compares the key ids, checks the signature over the data's digest and last the global
 * signature, stopping at the first failure.
 */
#include "autoupdate/minisign.hpp"
#include "helpers/helpers.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace cav::autoupdate {

namespace {


// Returns views into s, so the text behind it must outlive the result. A final newline adds no
// empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    auto line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

bool init_sodium() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. The static runs it once, even with several threads.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (!init_sodium()) return err("libsodium could not be initialised");
  // Room for three bytes per full group of four characters, plus three for a partial group; 56
  // characters reserve 45 bytes and decode to 42. The resize below cuts off the surplus.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return err("invalid base64");
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view configured) {
  configured = helpers::trim(configured);
  if (configured.empty()) return err("no update public key is configured");
  std::string key_line;
  // A bare key line is valid base64 too, but decodes to bytes starting with "Ed", so it fails the
  // prefix test and is used as it stands.
  if (auto decoded = base64_decode(configured); decoded && decoded->starts_with(kUntrusted)) {
    auto ls = lines(*decoded);
    if (ls.size() < 2) return err("invalid update public key: missing key line");
    key_line = std::string(helpers::trim(ls[1]));
  } else {
    key_line = std::string(configured);
  }
  auto raw = base64_decode(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the exact size keeps
  // the copies below in bounds.
  if (!raw || raw->size() != 42) return err("invalid update public key");
  if (raw->compare(0, 2, "Ed") != 0) return err("invalid update public key: unknown algorithm");
  PublicKey pk;
  std::memcpy(pk.key_id.data(), raw->data() + 2, 8);
  std::memcpy(pk.key.data(), raw->data() + 10, 32);
  return pk;
}

Result<Signature> parse_signature(std::string_view text) {
  text = helpers::trim(text);
  std::string owned;
  if (!text.starts_with(kUntrusted)) {
    auto decoded = base64_decode(text);
    if (!decoded) return err("invalid signature: not base64");
    // owned keeps the decoded text alive, because text and the lines cut from it are only views.
    owned = std::move(*decoded);
    text = owned;
  }
  auto ls = lines(text);
  if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
    return err("invalid signature: malformed");
  auto raw = base64_decode(helpers::trim(ls[1]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return err("invalid signature: malformed");
  if (raw->compare(0, 2, "Ed") == 0) return err("legacy signatures are not accepted");
  if (raw->compare(0, 2, "ED") != 0) return err("invalid signature: unknown algorithm");
  Signature s;
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, 64);
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = base64_decode(helpers::trim(ls[3]));
  if (!global || global->size() != 64) return err("invalid signature: malformed global signature");
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

Status verify(std::span<const std::uint8_t> data, std::string_view signature_text, std::string_view configured_key) {
  if (!init_sodium()) return err("libsodium could not be initialised");
  auto pk = parse_public_key(configured_key);
  if (!pk) return pk.take_err();
  auto sig = parse_signature(signature_text);
  if (!sig) return sig.take_err();
  // Gives a clearer message than a failed check would; the match alone proves nothing about the
  // data.
  if (sig->key_id != pk->key_id) return err("signature was made with a different key");

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, digest.size());
  crypto_generichash_update(&st, data.data(), data.size());
  crypto_generichash_final(&st, digest.data(), digest.size());
  if (crypto_sign_verify_detached(sig->sig.data(), digest.data(), digest.size(), pk->key.data()) != 0)
    return err("signature verification failed");

  // The global signature covers the 64 signature bytes followed directly by the comment text
  // without its prefix, so the order here must not change.
  std::vector<std::uint8_t> global(sig->sig.begin(), sig->sig.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_sig.data(), global.data(), global.size(), pk->key.data()) != 0)
    return err("trusted comment verification failed");
  return {};
}

}  // namespace cav::autoupdate
