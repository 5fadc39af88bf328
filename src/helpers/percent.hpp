#pragma once
// Percent-encoding of text placed into a URL, and its inverse. The character sets are named by
// where the text goes, because the places differ in what they must leave readable.
#include <optional>
#include <string>
#include <string_view>

namespace cav::helpers {

enum class PercentSet {
  // A query value or a single path segment: A-Z a-z 0-9 - . _ ~ stay, every other byte (also "/")
  // becomes %XX.
  unreserved,
  // A path carried inside a query value: as `unreserved`, but "/" stays, so the value still reads
  // as a path.
  path,
};

// Every byte of `text` outside `set` as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, PercentSet set);

// What a "%" that is not followed by two hexadecimal digits means.
enum class BadEscape {
  keep,  // the "%" stands for itself (lenient readers of links typed by people)
  fail,  // the whole text is refused
};

// `text` with every %XX replaced by its byte. With BadEscape::fail, none for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, BadEscape bad);

}  // namespace cav::helpers
