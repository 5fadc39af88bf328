/*
 * Sends the archive's requests for one engine folder as coroutines. The request methods all end in
 * `call`, which counts the request and hands it to the engine with a time-out; the readers in
 * `syncthing` then turn the JSON into typed values. A failed request or an unreadable answer
 * travels up as the error, except in `deleted_here`, which folds it into false. The request
 * counter is the only state the contexts share.
 */
#include "archive/ctx.hpp"

#include <fmt/format.h>

#include "archive/block/block.hpp"
#include "helpers/helpers.hpp"
#include "helpers/percent.hpp"
#include "syncthing/answers.hpp"
#include "syncthing/manager.hpp"

namespace cav::archive {

namespace {

std::atomic<std::uint64_t> g_requests{0};

}  // namespace

std::string enc(std::string_view text) { return helpers::percent_encode(text, helpers::PercentSet::unreserved); }

std::uint64_t Ctx::requests_made() { return g_requests.load(); }

Task<Result<json>> Ctx::call(std::string method, std::string path, std::optional<json> body,
                             std::chrono::milliseconds timeout) const {
  // Nothing else is ordered by this counter, so a relaxed increment is enough.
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
  auto list = syncthing::read_ignore_list(*r);
  if (!list) co_return list.take_err();
  // The engine can answer normally and still report a list it cannot parse; failing here keeps
  // callers from building on such lines.
  if (!list->error.empty()) co_return err("ignores have an error: " + list->error, ErrCode::invalid_ignores);
  co_return std::move(list->lines);
}

Task<Status> Ctx::write_ignores(std::vector<std::string> lines) const {
  json body = json::object();
  body["ignore"] = lines;
  auto w = co_await call("POST", "/rest/db/ignores?folder=" + enc(folder_id), std::move(body), call_timeout);
  if (!w) co_return w.take_err();
  // The answer to the POST is not looked at; the list read back is the proof, and it must match in
  // content, number and order.
  auto back = co_await read_ignores();
  if (!back) co_return back.take_err();
  if (*back != lines) co_return err("ignores read back differ from what was written");
  co_return ok();
}

Task<Result<bool>> Ctx::server_needs_under(std::string path) const {
  const std::string prefix = path + "/";
  // A page with fewer than 1000 elements is the last one: 2300 entries take pages of 1000, 1000
  // and 300, while exactly 1000 take a second, empty page to end the loop.
  for (std::int32_t page = 1;; ++page) {
    auto r = co_await get(fmt::format("/rest/db/remoteneed?folder={}&device={}&page={}&perpage=1000",
                                      enc(folder_id), enc(server), page));
    if (!r) co_return r.take_err();
    auto files = syncthing::read_remote_need(*r);
    if (!files) co_return files.take_err();
    for (const auto& f : files->files) {
      // "/" is the only separator: a backslash is part of a name here, as on the disk.
      const std::string n = helpers::nfc(f.name);
      // The slash in `prefix` keeps siblings out: for "a/b", the name "a/b/c.txt" matches and
      // "a/bc" does not.
      if (n == path || n.starts_with(prefix)) co_return true;
    }
    if (files->elements < 1000) co_return false;
  }
}

Task<bool> Ctx::deleted_here(std::string path) const {
  auto status = co_await get("/rest/system/status");
  if (!status) co_return false;
  auto short_id = syncthing::read_short_id(*status);
  if (!short_id || short_id->empty()) co_return false;
  auto rec = co_await get("/rest/db/file?folder=" + enc(folder_id) + "&file=" + enc(path));
  if (!rec) co_return false;
  auto info = syncthing::read_file_info(*rec);
  if (!info) co_return false;
  const syncthing::FileSide& global = info->global;
  co_return global.deleted == true && global.type == syncthing::FileType::directory &&
      global.modified_by == *short_id;
}

}  // namespace cav::archive
