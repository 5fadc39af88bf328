/*
 * Checks an address by hand, has libcurl parse the same text, and accepts it only when both
 * readings agree on host and port. The hand-made split of the authority exists for that
 * comparison; the fields handed back come from libcurl, with scheme and host lowered and an empty
 * path made "/". The test for this computer's own addresses is separate: it takes a host as the
 * parser returns it and works on the text and the numeric address, without a name lookup.
 */
#include "helpers/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

#include "helpers/helpers.hpp"

namespace cav::helpers::url {

namespace {

Err invalid(std::string_view text) { return err(fmt::format("invalid url: {}", text)); }

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '+' && c != '.' && c != '-') return false;
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The decimal value of a port text of digits; -1 when it has too many to be one.
long port_value(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Five digits are enough for 65535, and the limit keeps the sum far from overflow. Leading zeros
  // are gone by now, so "000443" still gives 443.
  if (digits.size() > 5) return -1;
  long v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Whether a numeric address (brackets allowed) is this computer.
bool is_local_ip(std::string_view ip) {
  std::string text(ip);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // A zone such as "%eth0" is cut off because inet_pton accepts the bare address only.
  if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  std::array<unsigned char, 16> a{};
  if (inet_pton(AF_INET, text.c_str(), a.data()) == 1) return a[0] == 127 || a[0] == 0;
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return false;
  static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<unsigned char, 16> any{};
  if (a == loopback || a == any) return true;
  // The IPv4-mapped form (::ffff:a.b.c.d) reaches the IPv4 address.
  bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) && a[10] == 0xff &&
                a[11] == 0xff;
  return mapped && (a[12] == 127 || a[12] == 0);
}

}  // namespace

std::string Url::origin() const { return scheme + "://" + host + ":" + port; }

Result<Url> parse(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return invalid(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || !is_scheme(text.substr(0, sep))) return invalid(text);
  std::string_view authority = text.substr(sep + 3);
  // The authority ends at the first "/", "?" or "#"; with none of them, npos makes substr keep the
  // whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("@%") != std::string_view::npos) return invalid(text);
  std::string_view host_text = authority, port_text;
  bool has_port = false;
  // Brackets are handled first because the colons inside an IPv6 address do not start a port.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid(text);
    host_text = authority.substr(0, close + 1);
    // An IPv4 address written inside IPv6 brackets is serialised differently by each parser.
    if (host_text.find('.') != std::string_view::npos) return invalid(text);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid(text);
      has_port = true;
      port_text = rest.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    has_port = true;
  }
  if (host_text.empty() || host_text.back() == '.') return invalid(text);
  if (has_port && !all_digits(port_text)) return invalid(text);

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return err("out of memory");
  const std::string copy(text);
  // The flag lets libcurl parse schemes it cannot transfer itself; which schemes are acceptable is
  // left to the caller.
  if (curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return invalid(text);
  auto part = [&](CURLUPart which, unsigned flags = 0) {
    char* v = nullptr;
    std::string out;
    // A part that is absent reads as empty text, so a missing query and an empty one look the same
    // in the result.
    if (curl_url_get(h.get(), which, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  Url u;
  u.scheme = lower_ascii(part(CURLUPART_SCHEME));
  u.host = lower_ascii(part(CURLUPART_HOST));
  u.port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  u.path = part(CURLUPART_PATH);
  u.query = part(CURLUPART_QUERY);
  u.fragment = part(CURLUPART_FRAGMENT);
  if (u.scheme.empty() || !part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty()) return invalid(text);
  // The host and port the transfer will contact are the ones the text shows, or nothing.
  if (u.host != lower_ascii(host_text)) return invalid(text);
  if (has_port) {
    // Asked again without the flag, so that a default port written in the text can be compared as
    // well. The comparison is by value: "0443" matches "443", while the -1 of an overlong port
    // matches nothing.
    std::string named = part(CURLUPART_PORT);
    if (named.empty() || std::to_string(port_value(port_text)) != named) return invalid(text);
  }
  if (u.path.empty()) u.path = "/";
  return u;
}

bool is_local_host(std::string_view host) {
  std::string h = lower_ascii(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  return is_local_ip(h);
}

}  // namespace cav::helpers::url
