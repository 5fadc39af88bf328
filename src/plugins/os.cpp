// Facts about the operating system that the page reads.
#include "plugins/plugins.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "autoupdate/package.hpp"
#include "commands/dispatch.hpp"
#include "helpers/helpers.hpp"
#include "host/log.hpp"
#include "plugins/internal.hpp"

namespace cav::plugins {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

// os
void os_hostname(App&, const Args&, const config::Grant&, const Reply& r) { r.resolve(hostname()); }


}  // namespace detail

// ---- operating system

std::string hostname() {
  char buf[256] = {};
  // One byte less than the buffer is offered, because a name that is cut short may come without a
  // terminator; the last zero then still ends it. A failure gives an empty name.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

json os_info() {
  struct utsname u {};
  std::string release, arch;
  if (uname(&u) == 0) {
    release = u.release;
    arch = u.machine;
  }
  std::string version;
  if (std::ifstream f("/etc/os-release"); f) {
    std::string line;
    while (std::getline(f, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      // Skips the 11 characters of the key and strips quotes, so VERSION_ID="24.04" gives 24.04.
      version = line.substr(11);
      if (version.size() >= 2 && (version.front() == '"' || version.front() == '\'')) version = version.substr(1, version.size() - 2);
    }
  }
  // Distributions without a VERSION_ID report the kernel release instead.
  if (version.empty()) version = release;
  json locale = nullptr;
  // The first variable that is not empty decides, even when it is "C" or "POSIX": the locale then
  // stays null and the later ones are not consulted.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env(var);
    if (v.empty()) continue;
    // Drops the encoding and modifier, so de_DE.UTF-8 becomes de_DE and then de-DE.
    v = v.substr(0, v.find_first_of(".@"));
    if (v == "C" || v == "POSIX" || v.empty()) break;
    std::replace(v.begin(), v.end(), '_', '-');
    locale = v;
    break;
  }
  return json{{"platform", "linux"}, {"family", "unix"}, {"osType", "linux"}, {"version", version},
              {"arch", arch},        {"locale", locale},  {"exeExtension", ""}, {"eol", "\n"}};
}

std::string os_info_script() {
  // Doubled braces are literal braces to fmt. The dump escapes non-ASCII characters and replaces
  // invalid UTF-8, which would otherwise make it throw.
  return fmt::format(
      "Object.defineProperty(window, '__cavendrelOs', {{value: Object.freeze({}), writable: false, "
      "configurable: false}});",
      os_info().dump(-1, ' ', true, json::error_handler_t::replace));
}

}  // namespace cav::plugins
