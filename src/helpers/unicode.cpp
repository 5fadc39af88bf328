// The Unicode-aware text helpers (ICU): normalisation, case mapping, white space, repair of
// ill-formed UTF-8.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "helpers/helpers.hpp"

namespace cav::helpers {

namespace {

// fromUTF8 turns every ill-formed sequence into U+FFFD.
icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Well-formed text is copied as it is; the round trip through UTF-16 is needed only for repair.
std::string to_valid_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  return to_utf8(from_utf8(bytes));
}

std::string nfc(std::string_view text) {
  // ASCII text is its own NFC form.
  if (is_ascii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString u = from_utf8(text);
  // When ICU cannot supply or apply the normaliser, the result is still well-formed UTF-8, but not
  // normalised.
  if (U_FAILURE(status) || n == nullptr) return to_utf8(u);
  icu::UnicodeString out = n->normalize(u, status);
  if (U_FAILURE(status)) return to_utf8(u);
  return to_utf8(out);
}

std::string lower_unicode(std::string_view text) {
  if (is_ascii(text)) return lower_ascii(text);
  icu::UnicodeString u = from_utf8(text);
  // The root locale keeps the result the same on every computer: under Turkish rules "I" would
  // become a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

// Moves one offset in from each end, a whole code point at a time, and returns a view into the
// memory of `text`. For the bytes C2 A0 61 20 (no-break space, "a", space) `begin` stops at 2 and
// `end` at 3, which leaves "a".
std::string_view trim_unicode(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = len;
  // The backward walk is bounded by `begin`, so text that is all white space ends with both
  // offsets equal and gives an empty view.
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace cav::helpers
