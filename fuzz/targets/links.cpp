// Deep links and addresses from outside: the operating system's URL text, folder ids, the address
// reader every outside address passes (the page's requests, redirect hops, the update feed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "connect/connect.hpp"
#include "helpers/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto serialised = cav::connect::url_text(text);
  if (serialised) {
    // The serialised form is plain ASCII without blanks or control characters, and stable.
    for (unsigned char c : *serialised)
      if (c <= 0x20 || c >= 0x7f) std::abort();
    if (cav::connect::url_text(*serialised) != serialised) std::abort();
  }
  (void)cav::connect::urls_from_args({"cavendrel-sync", text});
  (void)cav::connect::valid_folder_id(text);
  if (auto u = cav::helpers::url::parse(text)) {
    // An accepted address names its host exactly as written (in any letter case).
    if (u->host.empty() || u->path.empty()) std::abort();
    (void)cav::helpers::url::is_local_host(u->host);
  }
  return 0;
}
