#pragma once
// The one JSON type of the application. Objects keep their keys in the order they were written,
// so every record, answer and event reaches the page with its fields in their documented order.
#include <nlohmann/json.hpp>

namespace cav {

using Json = nlohmann::ordered_json;

}  // namespace cav
