#include "archive/ctx.hpp"

#include <fmt/format.h>

#include "archive/block/block.hpp"
#include "helpers/helpers.hpp"
#include "syncthing/manager.hpp"

namespace cav::archive {

namespace {

std::atomic<std::uint64_t> g_requests{0};

// The text items of an "ignore" array, in order; anything else reads as no lines.
std::vector<std::string> ignore_lines(const json& answer) {
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  auto it = answer.find("ignore");
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

const json& member(const json& j, const char* key) {
  static const json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

}  // namespace

std::string enc(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::uint64_t Ctx::requests_made() { return g_requests.load(); }

Task<Result<json>> Ctx::call(std::string method, std::string path, std::optional<json> body,
                             std::chrono::milliseconds timeout) const {
  g_requests.fetch_add(1, std::memory_order_relaxed);
  co_return co_await engine->request(std::move(method), std::move(path), std::move(body), timeout);
}

Task<Result<json>> Ctx::get(std::string path) const {
  co_return co_await call("GET", std::move(path), std::nullopt, call_timeout);
}

Task<Status> Ctx::scan(std::string sub) const {
  auto r = co_await call("POST", "/rest/db/scan?folder=" + enc(folder_id) + "&sub=" + enc(sub),
                         std::nullopt, scan_timeout);
  if (!r) co_return r.take_err();
  co_return ok();
}

Task<Result<std::vector<std::string>>> Ctx::read_ignores() const {
  auto r = co_await get("/rest/db/ignores?folder=" + enc(folder_id));
  if (!r) co_return r.take_err();
  const json& e = member(*r, "error");
  if (e.is_string() && !e.get<std::string>().empty())
    co_return err("ignores have an error: " + e.get<std::string>(), ErrCode::invalid_ignores);
  co_return ignore_lines(*r);
}

Task<Status> Ctx::write_ignores(std::vector<std::string> lines) const {
  json body = json::object();
  body["ignore"] = lines;
  auto w = co_await call("POST", "/rest/db/ignores?folder=" + enc(folder_id), std::move(body), call_timeout);
  if (!w) co_return w.take_err();
  auto back = co_await read_ignores();
  if (!back) co_return back.take_err();
  if (*back != lines) co_return err("ignores read back differ from what was written");
  co_return ok();
}

Task<Result<bool>> Ctx::server_needs_under(std::string path) const {
  const std::string prefix = path + "/";
  for (std::int32_t page = 1;; ++page) {
    auto r = co_await get(fmt::format("/rest/db/remoteneed?folder={}&device={}&page={}&perpage=1000",
                                      enc(folder_id), enc(server), page));
    if (!r) co_return r.take_err();
    const json& files = member(*r, "files");
    if (!files.is_array()) co_return false;
    for (const auto& f : files) {
      const json& name = member(f, "name");
      if (!name.is_string()) continue;
      // "/" is the only separator: a backslash is part of a name here, as on the disk.
      const std::string n = helpers::nfc(name.get<std::string>());
      if (n == path || n.starts_with(prefix)) co_return true;
    }
    if (files.size() < 1000) co_return false;
  }
}

Task<bool> Ctx::deleted_here(std::string path) const {
  auto status = co_await get("/rest/system/status");
  if (!status) co_return false;
  std::string short_id;
  const json& my = member(*status, "myID");
  if (my.is_string()) {
    // The first 7 Unicode scalar values (device ids are ASCII in practice).
    const std::string id = my.get<std::string>();
    size_t i = 0;
    int n = 0;
    while (i < id.size() && n < 7) {
      unsigned char c = static_cast<unsigned char>(id[i]);
      size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
      i = std::min(id.size(), i + len);
      ++n;
    }
    short_id = id.substr(0, i);
  }
  auto rec = co_await get("/rest/db/file?folder=" + enc(folder_id) + "&file=" + enc(path));
  if (!rec) co_return false;
  const json& global = member(*rec, "global");
  const json& deleted = member(global, "deleted");
  const json& type = member(global, "type");
  const json& by = member(global, "modifiedBy");
  co_return !short_id.empty() && deleted.is_boolean() && deleted.get<bool>() && type.is_string() &&
      type.get<std::string>().find("DIRECTORY") != std::string::npos && by.is_string() &&
      by.get<std::string>() == short_id;
}

}  // namespace cav::archive
