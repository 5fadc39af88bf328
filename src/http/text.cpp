// What the client's callers read out of an answer: the status's reason phrase and the body as text.
#include <unicode/unistr.h>

#include "helpers/helpers.hpp"
#include "http/client.hpp"

namespace cav::http {

// The views point at string literals, so they stay valid for the whole run and a caller may keep
// them. A code without a case here, such as 306 or 599, gives an empty view whose data() is null:
// test it with empty() and don't hand data() to code that wants a C string.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

namespace {

// Works on a lower-cased copy, so the parameter is found in any case and the result can be
// compared with lower-case names. Empty when there is no charset parameter. The result is a new
// string because the views used on the way point into that local copy.
std::string charset_of(std::string_view content_type) {
  auto lc = helpers::lower_ascii(content_type);
  auto pos = lc.find("charset=");
  // A match counts only at the very start or after a semicolon, space or tab, so the tail of a
  // longer parameter name is passed over. In "text/html; x-charset=a; charset=b" the first hit
  // follows a '-', the search moves on, and "b" is found.
  while (pos != std::string::npos && pos > 0 && lc[pos - 1] != ';' && lc[pos - 1] != ' ' && lc[pos - 1] != '\t')
    pos = lc.find("charset=", pos + 1);
  if (pos == std::string::npos) return {};
  auto v = std::string_view(lc).substr(pos + 8);
  // Without a further semicolon `end` is npos and substr takes the rest. Trimming comes before the
  // quote test, so `"utf-8" ;` still ends in its quote and yields utf-8; the size test keeps a
  // lone quote from counting as both ends.
  auto end = v.find(';');
  v = helpers::trim(v.substr(0, end));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Goes through ICU's UTF-16 string: bytes in, `charset` decoded, UTF-8 out.
std::string convert(std::string_view bytes, const char* charset) {
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), charset);
  // ICU marks the string bogus when it has no converter of that name. The same bytes are then read
  // again as UTF-8, so an unknown name still yields text instead of an empty result.
  if (u.isBogus()) u = icu::UnicodeString(bytes.data(), static_cast<int32_t>(bytes.size()), "UTF-8");
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  // The mark outranks the Content-Type: EF BB BF 68 69 sent as iso-8859-1 becomes "hi". Setting
  // `charset` is what routes the rest to the UTF-8 branch below; otherwise the declared name would
  // still be used.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    bytes.remove_prefix(3);
    charset = "utf-8";
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
             static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // The byte order is named outright because the mark that told it has just been cut off. A body
    // of only FF FE gives an empty string.
    return convert(bytes.substr(2), "UTF-16LE");
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
             static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return convert(bytes.substr(2), "UTF-16BE");
  }
  // UTF-8 needs no trip through UTF-16, only its malformed sequences repaired. An empty name has
  // to be caught here too, since it names no converter.
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    return helpers::to_valid_utf8(bytes);
  }
  return convert(bytes, charset.c_str());
}

}  // namespace cav::http
