// The REST client of the engine: one exchange, the standard time-outs, the reviving request.
#include "syncthing/manager.hpp"

#include "helpers/percent.hpp"
#include "host/log.hpp"
#include "http/client.hpp"

namespace cav::syncthing {

namespace fs = std::filesystem;
using json = cav::Json;
using namespace std::chrono_literals;

std::string enc(std::string_view id) { return helpers::percent_encode(id, helpers::PercentSet::unreserved); }

Err not_started() { return err(std::string(kUnreachable) + ": not started", ErrCode::unreachable); }

std::string_view reason_phrase(long status) {
  auto phrase = http::reason_phrase(status);
  return phrase.empty() ? std::string_view("<unknown status code>") : phrase;
}

// ---- REST client

std::chrono::milliseconds SyncthingManager::timeout_for(std::string_view path) const {
  // The prefix is exactly 12 characters long, so "/rest/events?since=5" also gets the events
  // time-out, as does any longer path that begins this way. A shorter path simply compares
  // unequal.
  auto t = timing();
  return path.substr(0, 12) == "/rest/events" ? t.events_timeout : t.request_timeout;
}

Task<Result<json>> SyncthingManager::request(std::string method, std::string path, std::optional<json> body,
                                             std::chrono::milliseconds timeout) {
  // Port 0 means there is no engine to talk to; begin_stop sets it so that later requests end here
  // with the unreachable code.
  if (gui_port() == 0) co_return not_started();
  http::Request r;
  r.method = std::move(method);
  r.url = base_url() + path;
  r.headers.emplace_back("X-API-Key", api_key());
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body->dump();
  }
  // A zero or negative time-out is raised to 1 ms.
  r.timeout = std::max(timeout, std::chrono::milliseconds(1));
  r.read_error_body = false;
  // The engine's largest answers (need lists of 2,000 items, unpaged folder errors, a batch of
  // events) stay far below this; anything beyond it is not held in memory.
  r.max_body = std::size_t{64} << 20;
  auto out = co_await http_->perform(std::move(r));
  switch (out.stage) {
    case http::Outcome::Stage::no_response:
      co_return err(std::string(kUnreachable) + ": " + out.error, ErrCode::unreachable);
    case http::Outcome::Stage::body_failed:
      // With an error status the missing body doesn't matter, so the status check below reports
      // it. Only a 2xx answer whose body was cut off is reported as a transport error.
      if (out.status < 200 || out.status > 299) break;
      co_return err(out.error);
    case http::Outcome::Stage::done:
      break;
  }
  // Neither code is unreachable, so send returns such an answer as it is: an engine that refuses a
  // request is alive and is not restarted.
  if (out.status < 200 || out.status > 299)
    co_return err(fmt::format("syncthing returned {} {}", out.status, reason_phrase(out.status)),
                  out.status == 404 ? ErrCode::not_found : ErrCode::engine_refused);
  std::string text = http::decode_body(out.body, out.content_type);
  // An empty or blank body counts as success and becomes JSON null, because the parser would
  // reject it.
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) co_return json(nullptr);
  try {
    co_return json::parse(text);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." without the tag.
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    co_return err("parse syncthing response: " + what);
  }
}

Task<Result<json>> SyncthingManager::send_once(std::string method, std::string path, std::optional<json> body) {
  // Computed before the call, since path is moved from in the argument list.
  auto timeout = timeout_for(path);
  co_return co_await request(std::move(method), std::move(path), std::move(body), timeout);
}

// Retries at most once, and only after an unreachable result. The first attempt gets copies
// because the second needs the same method, path and body.
Task<Result<json>> SyncthingManager::send(std::string method, std::string path, std::optional<json> body) {
  auto first = co_await send_once(method, path, body);
  if (first.ok() || first.code() != ErrCode::unreachable) co_return first;
  auto revived = co_await revive();
  if (!revived) co_return revived.take_err();
  co_return co_await send_once(std::move(method), std::move(path), std::move(body));
}

// Never revives the engine, so looking at its state cannot start it.
Task<Result<json>> SyncthingManager::peek(std::string path) {
  if (gui_port() == 0) co_return not_started();
  co_return co_await send_once("GET", std::move(path));
}

Task<Status> SyncthingManager::ping() {
  auto r = co_await send_once("GET", "/rest/system/ping");
  if (!r) co_return r.take_err();
  co_return ok();
}

// Takes revive_lock_ before start_lock_. Callers that failed together queue here; once the first
// has restarted the engine, the next ones get an answer to their ping and return without another
// restart.
Task<Status> SyncthingManager::revive() {
  auto revive_guard = co_await revive_lock_.lock();
  // Starting is also serialised with ensure_running, so a revive never races a start.
  auto start_guard = co_await start_lock_.lock();
  // A stop the app asked for holds until something asks for the engine again.
  if (held_.load()) co_return not_started();
  // Read before the ping so start_locked knows which port has just failed and doesn't ping it a
  // second time.
  auto pinged = gui_port();
  if (co_await ping()) co_return ok();
  log::warn(log::kSyncthing, "syncthing is not answering; restarting the sidecar");
  App* app = app_.load();
  if (!app) co_return err(std::string(kNeverStarted));
  auto started = co_await start_locked(*app, pinged);
  // Released before the options are applied, so other starts and ensure_running need not wait for
  // those requests.
  start_guard.release();
  if (!started) co_return started;
  co_await apply_options();
  co_return ok();
}

}  // namespace cav::syncthing
