/*
 * Checks that verify accepts a package only when its minisign signature, the signed trusted
 * comment and the configured key all fit together. Packages, signatures and keys are committed
 * fixtures, and each refusal is made by changing one of these inputs and leaving the others good.
 * Error texts are compared whole, because they show which step refused: the key id is compared
 * first, then the signature over the package, then the one over the trusted comment.
 */
#include <gtest/gtest.h>

#include "autoupdate/minisign.hpp"
#include "autoupdate_rig.hpp"

namespace cav::test::update {
namespace {

using autoupdate::verify;

// The leading newline avoids a match inside "untrusted comment: " on the first line. Skipping it
// and the 17 characters of the label puts the "x" at the start of the comment text.
std::string edit_trusted_comment(std::string sig) {
  auto at = sig.find("\ntrusted comment: ") + 1;
  sig.insert(at + 17, "x");
  return sig;
}

TEST(AutoupdateMinisign, AcceptsThePrehashedSignatureOfTheKeyInBothForms) {
  auto pkg = bytes_of(fixture("pkg-1.3.0.tar.gz"));
  auto sig = fixture("pkg-1.3.0.tar.gz.minisig");
  EXPECT_TRUE(verify(pkg, sig, pubkey_a()).ok());
  EXPECT_TRUE(verify(pkg, b64(sig), pubkey_a()).ok());  // as the feed carries it
  // The bare key line is accepted as the configured key too.
  auto key_text = *autoupdate::base64_decode(pubkey_a());
  // The decoded key is a comment line followed by the key line, so everything after the first
  // newline is the bare key.
  auto key_line = key_text.substr(key_text.find('\n') + 1);
  EXPECT_TRUE(verify(pkg, sig, key_line).ok());
}

TEST(AutoupdateMinisign, RefusesEveryForgery) {
  auto pkg = fixture("pkg-1.3.0.tar.gz");
  auto sig = fixture("pkg-1.3.0.tar.gz.minisig");
  auto tampered = pkg;
  tampered[tampered.size() / 2] ^= 0x01;
  auto truncated = pkg.substr(0, pkg.size() - 1);
  struct Case {
    const char* name;
    std::string data, sig, key;
    const char* error;
  };
  const Case cases[] = {
      {"tampered package", tampered, sig, pubkey_a(), "signature verification failed"},
      {"truncated package", truncated, sig, pubkey_a(), "signature verification failed"},
      {"edited trusted comment", pkg, edit_trusted_comment(sig), pubkey_a(), "trusted comment verification failed"},
      {"other key", pkg, fixture("pkg-1.3.0.tar.gz.other-key.minisig"), pubkey_a(),
       "signature was made with a different key"},
      {"configured other key", pkg, sig, pubkey_b(), "signature was made with a different key"},
      {"legacy signature", pkg, fixture("pkg-1.3.0.tar.gz.legacy.minisig"), pubkey_a(),
       "legacy signatures are not accepted"},
      {"signature of another file", pkg, fixture("pkg-mismatch.tar.gz.minisig"), pubkey_a(),
       "signature verification failed"},
      {"garbage signature", pkg, "not a signature", pubkey_a(), "invalid signature: not base64"},
      {"no key configured", pkg, sig, "", "no update public key is configured"},
      {"broken key", pkg, sig, "RWQAAA==", "invalid update public key"},
  };
  for (const auto& c : cases) {
    auto r = verify(bytes_of(c.data), c.sig, c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(AutoupdateMinisign, KeyIdOfAForgedKeyDoesNotHelp) {
  // A signature that claims our key id but was made by the other key fails on the signature itself.
  auto sig = fixture("pkg-1.3.0.tar.gz.other-key.minisig");
  auto good = fixture("pkg-1.3.0.tar.gz.minisig");
  // Returns the second line of a signature file, the base64 text that holds algorithm, key id and
  // signature.
  auto line = [](const std::string& s) {
    auto a = s.find('\n') + 1;
    return s.substr(a, s.find('\n', a) - a);
  };
  auto other = *autoupdate::base64_decode(line(sig));
  auto ours = *autoupdate::base64_decode(line(good));
  // The decoded line starts with 2 bytes of algorithm, then 8 bytes of key id, then the signature.
  // Only the id is swapped, which passes the key comparison and leaves the signature check to
  // refuse it.
  other.replace(2, 8, ours.substr(2, 8));
  auto forged = sig;
  forged.replace(forged.find(line(sig)), line(sig).size(), b64(other));
  auto r = verify(bytes_of(fixture("pkg-1.3.0.tar.gz")), forged, pubkey_a());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "signature verification failed");
}

}  // namespace
}  // namespace cav::test::update
