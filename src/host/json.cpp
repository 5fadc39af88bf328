/*
 * Turns a JSON value into a short phrase naming its type, quoting the content of booleans, strings
 * and numbers but not of arrays or objects.
 */
#include "host/json.hpp"

#include <fmt/format.h>

namespace cav {

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // dump() adds the quotes and escapes, so the text abc gives string "abc".
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace cav
