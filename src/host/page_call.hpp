#pragma once
// The page's IPC message as the host receives it: a JSON text {"cmd": text, "args": value}. Read
// here, apart from the adapter, so that what any page may send is checked by one plain function.
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/result.hpp"

namespace cav::host {

struct PageCall {
  std::string cmd;
  Json args;  // an object when the message had none
};

Result<PageCall> read_page_call(std::string_view text);

}  // namespace cav::host
