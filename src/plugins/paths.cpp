// The user's directories and path joining.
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
#include "app/tray.hpp"
#include "plugins/internal.hpp"

namespace cav::plugins {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

// path
void path_resolve_directory(App&, const Args& a, const config::Grant&, const Reply& r) {
  auto v = a.value("directory");
  if (!v) return r.answer(v.take_err());
  std::string dir;
  if (v->is_string()) {
    // Names are compared in lower case, and the numbers below are mapped to the same four names,
    // so one chain resolves both forms.
    dir = helpers::lower_ascii(v->get<std::string>());
  } else if (v->is_number_integer()) {
    switch (v->get<int>()) {
      case 6: dir = "document"; break;
      case 7: dir = "download"; break;
      case 18: dir = "desktop"; break;
      case 21: dir = "home"; break;
      default: return r.reject(std::string(kUnsupported));
    }
  } else {
    return r.answer(a.invalid("directory", "expected a directory name"));
  }
  // Starts as the error, so a name that matches no branch, such as "music", is rejected as
  // unsupported.
  Result<fs::path> p = err(std::string(kUnsupported));
  if (dir == "document") p = user_dir("DOCUMENTS", "Documents");
  else if (dir == "download") p = user_dir("DOWNLOAD", "Downloads");
  else if (dir == "desktop") p = user_dir("DESKTOP", "Desktop");
  else if (dir == "home") p = home_dir();
  if (!p) return r.reject(p.error());
  r.resolve(p->string());
}

void path_join(App&, const Args& a, const config::Grant&, const Reply& r) {
  auto parts = a.texts("paths");
  if (!parts) return r.answer(parts.take_err());
  r.resolve(join_paths(*parts));
}


}  // namespace detail

// ---- paths

Result<fs::path> user_dir(std::string_view xdg_name, std::string_view fallback) {
  // The home directory is required even if the file names an absolute path, so without one the
  // call fails before the file is read.
  auto home = home_dir();
  if (!home) return home.take_err();
  std::ifstream f(config_home() / "user-dirs.dirs");
  std::string key = fmt::format("XDG_{}_DIR=", xdg_name);
  std::string line;
  // A file that cannot be opened skips the loop and leads to the fallback below.
  while (f && std::getline(f, line)) {
    line = std::string(helpers::trim(line));
    if (!line.starts_with(key)) continue;
    std::string v = line.substr(key.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    std::string unescaped;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash makes the next character literal, so \" becomes a plain quote; a backslash at
      // the very end is kept.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      unescaped += v[i];
    }
    if (unescaped.starts_with("$HOME")) {
      std::string rest = unescaped.substr(5);
      // A value such as "$HOMEDIR/x" names another variable, so the line is passed over and the
      // search goes on.
      if (!rest.empty() && rest.front() != '/') continue;
      // The added dot keeps the rest relative, since "/Documents" would restart the path at the
      // root: with home /home/u, "./Documents" gives /home/u/Documents. A bare $HOME becomes "."
      // and folds to the home itself.
      return fs::path(join_paths({home->string(), rest.empty() ? std::string(".") : "." + rest}));
    }
    if (!unescaped.empty() && unescaped.front() == '/') return fs::path(join_paths({unescaped}));
  }
  return *home / fallback;
}

std::string join_paths(const std::vector<std::string>& segments) {
  fs::path p;
  for (const auto& s : segments) {
    if (s.empty()) continue;
    p /= s;
  }
  if (p.empty()) return {};
  // The folding works on the text alone, without looking at the disk: "/a/b/../c" gives "/a/c"
  // even if b is a symbolic link. Trailing slashes then go, but a lone "/" stays.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace cav::plugins
