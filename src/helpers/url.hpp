#pragma once
// Addresses from outside (the page's requests, redirect hops, the update feed) read once, with the
// parser the transfer itself uses (libcurl's URL API). Where two URL parsers can read one text as
// two different hosts, the text is refused rather than guessed at: the page's own parser and curl
// must contact the very host the user was shown.
#include <string>
#include <string_view>

#include "host/result.hpp"

namespace cav::helpers::url {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  std::string port;    // empty when the address names none or its scheme's default port
  std::string path;    // "/" at least
  std::string query;
  std::string fragment;

  // "scheme://host:port" (the port empty when it is the default one): what two addresses share
  // when they reach the same server.
  std::string origin() const;
};

// An absolute address the two parsers read alike, or the error "invalid url: {text}". Refused:
// anything curl cannot parse; bytes outside printable ASCII (control characters, blanks, raw
// non-ASCII: names are sent in their "xn--" form); a backslash anywhere; user info, "%" escapes
// or an empty host in the authority; a host ending in "."; a port that is not decimal digits; and
// any host that curl reads differently from the text (IPv4 written in short or hexadecimal forms,
// IPv6 not in its compressed form).
Result<Url> parse(std::string_view text);

// Whether `host` (as `parse` gives it) names this computer: "localhost" and names under
// ".localhost", 127.0.0.0/8, 0.0.0.0/8, "[::1]", "[::]" and the IPv4-mapped forms of those IPv4 ranges.
bool is_local_host(std::string_view host);

}  // namespace cav::helpers::url
