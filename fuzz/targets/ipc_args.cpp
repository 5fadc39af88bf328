// The page's IPC call as the host receives it: a JSON text {"cmd", "args"}, then every argument
// reader the commands use, over whatever keys the arguments hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cav::commands::json;
  auto msg = json::parse(data, data + size, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return 0;
  json args = msg.contains("args") ? msg["args"] : json::object();
  cav::commands::Args a(msg["cmd"].get<std::string>(), args);
  std::vector<std::string> keys = {"path", "paths", "folderId", "patterns", "json", "targets", "into", "plan"};
  if (args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it) keys.push_back(it.key());
  for (const auto& k : keys) {
    (void)a.text(k);
    (void)a.opt_text(k);
    (void)a.flag(k);
    (void)a.texts(k);
    (void)a.value(k);
  }
  (void)cav::commands::describe_value(args);
  return 0;
}
