#pragma once
// Lenient reading of JSON that came from outside (engine answers above all): a member that is
// missing or of another JSON type reads as absent, never as an error. Whether a whole answer has
// the right shape is the caller's question (see syncthing/answers.hpp).
#include "host/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cav::helpers::read {

// The member `key` of `j` when `j` is an object holding it; else null.
inline const cav::Json* member(const cav::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The member `key` of `j`, or JSON null when there is none: lookups chain without checks.
inline const cav::Json& at(const cav::Json& j, std::string_view key) {
  static const cav::Json null_value;
  const auto* m = member(j, key);
  return m ? *m : null_value;
}

inline std::optional<std::string> text(const cav::Json& j, std::string_view key) {
  const auto* m = member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// True only for the JSON value true.
inline bool is_true(const cav::Json& j, std::string_view key) {
  const auto* m = member(j, key);
  return m && m->is_boolean() && m->get<bool>();
}

// A non-negative JSON integer (no fraction, no exponent) that fits 64 bits unsigned.
inline std::optional<std::uint64_t> count(const cav::Json& j, std::string_view key) {
  const auto* m = member(j, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer()) {
    const auto v = m->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace cav::helpers::read

namespace cav::helpers {

// A JSON array of the records' own `to_json` forms, in order.
template <class T>
cav::Json array_of(const std::vector<T>& records) {
  auto a = cav::Json::array();
  for (const auto& r : records) a.push_back(to_json(r));
  return a;
}

}  // namespace cav::helpers
