/*
 * Parses a page's message without throwing: the text must be a JSON object with a string cmd,
 * while args may have any type and defaults to {}.
 */
#include "host/page_call.hpp"

namespace cav::host {

Result<PageCall> read_page_call(std::string_view text) {
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return err("invalid IPC message: expected {\"cmd\": text, \"args\": object}");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return err("invalid IPC message: expected {\"cmd\": text, \"args\": object}");
  auto args = msg.find("args");
  return PageCall{cmd->get<std::string>(), args == msg.end() ? Json::object() : std::move(*args)};
}

}  // namespace cav::host
