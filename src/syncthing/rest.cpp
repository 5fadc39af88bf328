// The REST client of the engine: one exchange, the standard time-outs, the reviving request.
#include "syncthing/manager.hpp"

#include "host/log.hpp"
#include "syncthing/http.hpp"

namespace cav::syncthing {

namespace fs = std::filesystem;
using json = cav::Json;
using namespace std::chrono_literals;

Err not_started() { return err(std::string(kUnreachable) + ": not started", ErrCode::unreachable); }

std::string enc(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}


// ---- REST client

std::chrono::milliseconds SyncthingManager::timeout_for(std::string_view path) const {
  auto t = timing();
  return path.substr(0, 12) == "/rest/events" ? t.events_timeout : t.request_timeout;
}

Task<Result<json>> SyncthingManager::request(std::string method, std::string path, std::optional<json> body,
                                             std::chrono::milliseconds timeout) {
  if (gui_port() == 0) co_return not_started();
  HttpRequest r;
  r.method = std::move(method);
  r.url = base_url() + path;
  r.headers.emplace_back("X-API-Key", api_key());
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body->dump();
  }
  r.timeout = timeout;
  r.read_error_body = false;
  auto out = co_await http_->perform(std::move(r));
  switch (out.stage) {
    case HttpOutcome::Stage::no_response:
      co_return err(std::string(kUnreachable) + ": " + out.error, ErrCode::unreachable);
    case HttpOutcome::Stage::body_failed:
      if (out.status < 200 || out.status > 299) break;
      co_return err(out.error);
    case HttpOutcome::Stage::done:
      break;
  }
  if (out.status < 200 || out.status > 299)
    co_return err(fmt::format("syncthing returned {} {}", out.status, reason_phrase(out.status)),
                  out.status == 404 ? ErrCode::not_found : ErrCode::engine_refused);
  std::string text = decode_body(out.body, out.content_type);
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
  auto timeout = timeout_for(path);
  co_return co_await request(std::move(method), std::move(path), std::move(body), timeout);
}

Task<Result<json>> SyncthingManager::send(std::string method, std::string path, std::optional<json> body) {
  auto first = co_await send_once(method, path, body);
  if (first.ok() || first.code() != ErrCode::unreachable) co_return first;
  auto revived = co_await revive();
  if (!revived) co_return revived.take_err();
  co_return co_await send_once(std::move(method), std::move(path), std::move(body));
}

Task<Result<json>> SyncthingManager::peek(std::string path) {
  if (gui_port() == 0) co_return not_started();
  co_return co_await send_once("GET", std::move(path));
}

Task<Status> SyncthingManager::ping() {
  auto r = co_await send_once("GET", "/rest/system/ping");
  if (!r) co_return r.take_err();
  co_return ok();
}

Task<Status> SyncthingManager::revive() {
  auto revive_guard = co_await revive_lock_.lock();
  // Starting is also serialised with ensure_running, so a revive never races a start.
  auto start_guard = co_await start_lock_.lock();
  // A stop the app asked for holds until something asks for the engine again.
  if (held_.load()) co_return not_started();
  auto pinged = gui_port();
  if (co_await ping()) co_return ok();
  log::warn(log::kSyncthing, "syncthing is not answering; restarting the sidecar");
  App* app = app_.load();
  if (!app) co_return err(std::string(kNeverStarted));
  auto started = co_await start_locked(*app, pinged);
  start_guard.release();
  if (!started) co_return started;
  co_await apply_options();
  co_return ok();
}

}  // namespace cav::syncthing
