/*
 * Turns bytes into %XX escapes and back. Both directions work byte by byte, so a non-ASCII UTF-8
 * character becomes one escape per byte and decoding rebuilds it from them.
 */
#include "helpers/percent.hpp"

namespace cav::helpers {

namespace {

bool kept(unsigned char c, PercentSet set) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '.' || c == '_' || c == '~') return true;
  return set == PercentSet::path && c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view text, PercentSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (kept(c, set)) {
      out += static_cast<char>(c);
    } else {
      // The high four bits come first: "/" is 0x2F and becomes "%2F". `c` is unsigned, so the
      // shift gives an index from 0 to 15.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, BadEscape bad) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "%4" index 2 is past the end, so both values become
    // -1.
    const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (bad == BadEscape::fail) return std::nullopt;
      // What follows a kept "%" is read afresh: "%%41" gives "%A".
      out.push_back('%');
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace cav::helpers
