/*
 * Converts between the interface's JSON and the archive's records. Parsing stops at the first
 * problem and returns its message, and `targets_from_json` applies `target_from_json` to each
 * element in order.
 */
#include "archive/records.hpp"

#include "helpers/json.hpp"
#include "commands/dispatch.hpp"

#include <fmt/format.h>

namespace cav::archive {

namespace {

using json = cav::Json;

Result<std::string> text_of(const json& v) {
  if (!v.is_string()) return err(fmt::format("invalid type: {}, expected a string", commands::describe_value(v)));
  return v.get<std::string>();
}

}  // namespace

Result<Target> target_from_json(const json& j) {
  if (j.is_array()) {
    // The array form is strict about its length, while the object form tolerates extra keys:
    // ["/a"] fails with "invalid length 1, expected struct Target with 2 elements".
    if (j.size() != 2) return err(fmt::format("invalid length {}, expected struct Target with 2 elements", j.size()));
    auto p = text_of(j[0]);
    if (!p) return p.take_err();
    auto f = text_of(j[1]);
    if (!f) return f.take_err();
    return Target{*p, *f};
  }
  if (!j.is_object()) return err(fmt::format("invalid type: {}, expected struct Target", commands::describe_value(j)));
  // The path is checked completely before the folder id, so an empty object reports only the
  // missing `path`.
  auto pit = j.find("path");
  if (pit == j.end()) return err("missing field `path`");
  auto p = text_of(*pit);
  if (!p) return p.take_err();
  auto fit = j.find("folderId");
  if (fit == j.end()) return err("missing field `folderId`");
  auto f = text_of(*fit);
  if (!f) return f.take_err();
  return Target{*p, *f};
}

Result<std::vector<Target>> targets_from_json(const json& j) {
  if (!j.is_array()) return err(fmt::format("invalid type: {}, expected a sequence", commands::describe_value(j)));
  std::vector<Target> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    auto t = target_from_json(item);
    // One bad element rejects the whole list, so no run starts with part of its targets.
    if (!t) return t.take_err();
    out.push_back(std::move(*t));
  }
  return out;
}

cav::Json to_json(const PathOutcome& o) {
  cav::Json j;
  j["path"] = o.path;
  j["freed"] = o.freed;
  // Without a reason the key is left out, not written as null.
  if (o.waiting) j["waiting"] = *o.waiting;
  return j;
}

cav::Json to_json(const std::vector<PathOutcome>& outcomes) {
  return helpers::array_of(outcomes);
}

}  // namespace cav::archive
