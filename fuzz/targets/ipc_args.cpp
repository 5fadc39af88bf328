// The page's IPC call as the host receives it: the message text read as the adapter reads it,
// then every argument reader the commands use, over whatever keys the arguments hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "host/json.hpp"
#include "host/page_call.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = cav::host::read_page_call(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  const auto& args = call->args;
  cav::commands::Args a(call->cmd, args);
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
  (void)cav::describe_value(args);
  return 0;
}
