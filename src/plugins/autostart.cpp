// Launch at login: an XDG autostart entry.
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

// autostart
void autostart_enable_op(App& app, const Args&, const config::Grant&, const Reply& r) {
  // Without a known executable path nothing is written.
  auto exe = helpers::current_executable();
  if (!exe) return r.reject(fmt::format("cannot find the running executable: {}", exe.error()));
  answer(r, commands::to_json(autostart_enable(app.context(), *exe)));
}
void autostart_disable_op(App& app, const Args&, const config::Grant&, const Reply& r) {
  answer(r, commands::to_json(autostart_disable(app.context())));
}
void autostart_is_enabled_op(App& app, const Args&, const config::Grant&, const Reply& r) {
  answer(r, commands::to_json(autostart_enabled(app.context())));
}

// The second layer of escaping, for the string value as a whole; `exec_quote` does the first. A
// `$` in the path becomes `\$` there and `\\$` here, and one backslash ends up as four.
std::string desktop_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// One argument of an Exec line, quoted by the Desktop Entry rules.
std::string exec_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A percent sign starts a field code in Exec lines, so a literal one is doubled: /a%b is
    // written as /a%%b.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}


}  // namespace detail

// ---- autostart

fs::path autostart_entry_path(const std::string& identifier) {
  return config_home() / "autostart" / (identifier + ".desktop");
}

Result<std::string> autostart_entry(const config::AppContext& ctx, const fs::path& exe) {
  std::string path = exe.string();
  if (!exe.is_absolute()) return err("the executable path is not absolute");
  // A line break in the path would start a new line in the entry, so control characters are
  // refused. The unsigned type keeps UTF-8 bytes from looking negative and falling below 0x20.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return err("the executable path cannot be written into an autostart entry");
  // Display texts lose their line breaks instead of causing an error, so each stays within its own
  // key.
  auto line = [](std::string_view v) {
    std::string out;
    for (char c : v)
      if (c != '\n' && c != '\r') out += c;
    return out;
  };
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={} --minimized\n"
      "Icon={}\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      line(ctx.product_name), line(ctx.description), desktop_escape(exec_quote(path)), line(ctx.identifier));
}

Status autostart_enable(const config::AppContext& ctx, const fs::path& exe) {
  // From our own install layout the entry names the `current` link, not this version's directory:
  // after an update the next login must start the new version.
  auto text = autostart_entry(ctx, autoupdate::launch_path(exe));
  if (!text) return text.take_err();
  fs::path target = autostart_entry_path(ctx.identifier);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
  // The temporary file sits in the same directory as the target, so the rename stays within one
  // file system and replaces an existing entry in one step. A login never reads a half-written
  // entry.
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *text;
    // Flushing brings write errors, such as a full disk, into the stream state before the old
    // entry is replaced.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return err(fmt::format("cannot write {}", target.string()));
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    // A separate error code keeps the rename's failure in `ec` for the message.
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return err(fmt::format("cannot write {}: {}", target.string(), ec.message()));
  }
  return {};
}

Status autostart_disable(const config::AppContext& ctx) {
  std::error_code ec;
  // Removing a file that does not exist is not an error, so disabling twice succeeds.
  fs::remove(autostart_entry_path(ctx.identifier), ec);
  if (ec) return err(fmt::format("cannot remove {}: {}", autostart_entry_path(ctx.identifier).string(), ec.message()));
  return {};
}

Result<bool> autostart_enabled(const config::AppContext& ctx) {
  fs::path p = autostart_entry_path(ctx.identifier);
  std::error_code ec;
  // A missing entry, or one whose status cannot be read, counts as disabled, not as a failure.
  if (!fs::is_regular_file(p, ec)) return false;
  std::ifstream f(p);
  if (!f) return err(fmt::format("cannot read {}", p.string()));
  std::string line;
  while (std::getline(f, line)) {
    line = std::string(helpers::trim(line));
    // Desktop tools can switch an entry off with these keys and leave the file in place, so its
    // existence alone does not prove it is active.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace cav::plugins
