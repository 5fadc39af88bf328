#include "connect/connect.hpp"

#include <fmt/format.h>

#include "host/log.hpp"
#include "window/window.hpp"

namespace cav::connect {

namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool valid_folder_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxFolderId) return false;
  for (char c : id)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
  return true;
}

std::optional<std::string> url_text(std::string_view raw) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
  std::size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(raw[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = raw[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < colon; ++i)
    out.push_back(raw[i] >= 'A' && raw[i] <= 'Z' ? static_cast<char>(raw[i] - 'A' + 'a') : raw[i]);
  for (std::size_t i = colon; i < raw.size(); ++i) {
    auto b = static_cast<unsigned char>(raw[i]);
    if (b == '\t' || b == '\n' || b == '\r') continue;
    if (b <= 0x20 || b >= 0x7F || b == '"' || b == '<' || b == '>' || b == '`') {
      out += fmt::format("%{:02X}", b);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::vector<std::string> urls_from_args(const std::vector<std::string>& args) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("-")) continue;
    // File paths and other plain arguments have no scheme and are skipped here.
    if (auto u = url_text(args[i])) urls.push_back(std::move(*u));
  }
  return urls;
}

void receive(App& app, const std::vector<std::string>& urls) {
  const std::string* last = nullptr;
  for (const auto& u : urls)
    if (u.starts_with(kScheme)) last = &u;
  if (!last) return;
  const std::string& link = *last;

  if (!link.starts_with(kFolderPrefix)) {
    log::info(log::kConnect, "connect: link received");
    if (auto p = app.get<PendingLink>()) p->put(link);
    app.emit("connect:link", nullptr);
    window::show_main(app);
    return;
  }

  std::string_view id = std::string_view(link).substr(kFolderPrefix.size());
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  if (!valid_folder_id(id)) {
    log::warn(log::kConnect, "connect: malformed folder link");
    return;
  }
  log::info(log::kConnect, "connect: folder link received");
  if (auto p = app.get<PendingFolder>()) p->put(std::string(id));
  app.emit("open:folder", nullptr);
  window::show_main(app);
}

void init(App& app) {
  app.manage(std::make_shared<PendingLink>());
  app.manage(std::make_shared<PendingFolder>());
  auto urls = urls_from_args(app.platform().args());
  if (!urls.empty()) receive(app, urls);
  // Links opened while we run arrive as the arguments of a second launch, which the single-
  // instance hand-over passes to `receive` (see the set-up's second-launch handler).
}

std::optional<std::string> take_connect_link(PendingLink& pending) { return pending.take(); }
std::optional<std::string> take_folder_link(PendingFolder& pending) { return pending.take(); }

}  // namespace cav::connect
