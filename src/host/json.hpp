#pragma once
// The one JSON type of the application. Objects keep their keys in the order they were written,
// so every record, answer and event reaches the page with its fields in their documented order.
#include <nlohmann/json.hpp>

#include <string>

namespace cav {

using Json = nlohmann::ordered_json;

// How argument and record errors name a JSON value's type ("string \"x\"", "integer `3`",
// "map", ...).
std::string describe_value(const Json& v);

}  // namespace cav
