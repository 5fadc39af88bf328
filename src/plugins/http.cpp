// The HTTP client of the page: its calls, the requests it keeps by id, the transfer.
#include "plugins/plugins.hpp"

#include <curl/curl.h>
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

// RFC 9110 token characters (header names, methods).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::string_view reason(long status) {
  static const std::map<long, std::string_view> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string_view{} : it->second;
}

// ---------------------------------------------------------------- state

struct FetchCall {
  std::mutex mu;
  bool done = false;
  Result<HttpResponse> result;
  std::vector<std::function<void()>> waiters;
  std::atomic<bool> cancelled{false};

  // Runs `fn` once the transfer has ended (at once when it has).
  void when_done(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (!done) {
        waiters.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  void finish(Result<HttpResponse> r) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      result = std::move(r);
      run.swap(waiters);
    }
    for (auto& f : run) f();
  }
  Result<HttpResponse> outcome() {
    std::lock_guard lk(mu);
    return result;
  }
};

struct PluginState {
  std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<FetchCall>> fetches;
  std::uint32_t next_rid = 1;
  std::atomic<std::uint64_t> next_listener{1};

  std::shared_ptr<FetchCall> find(std::uint32_t rid) {
    std::lock_guard lk(mu);
    auto it = fetches.find(rid);
    return it == fetches.end() ? nullptr : it->second;
  }
  void drop(std::uint32_t rid) {
    std::lock_guard lk(mu);
    fetches.erase(rid);
  }
};

std::shared_ptr<PluginState> state(App& app) {
  if (auto s = app.get<PluginState>()) return s;
  return app.manage(std::make_shared<PluginState>());
}

std::uint64_t next_listener_id(App& app) { return state(app)->next_listener.fetch_add(1); }

// http
Result<HttpRequest> read_request(const Args& a) {
  auto cfg = a.value("clientConfig");
  if (!cfg) return cfg.take_err();
  if (!cfg->is_object()) return a.invalid("clientConfig", "expected a map");
  const json& c = *cfg;
  HttpRequest req;
  if (!c.contains("url") || !c["url"].is_string()) return a.invalid("clientConfig", "missing field `url`");
  req.url = c["url"].get<std::string>();
  if (c.contains("method") && !c["method"].is_null()) {
    if (!c["method"].is_string()) return a.invalid("clientConfig", "`method` must be a string");
    req.method = helpers::upper(c["method"].get<std::string>());
  }
  if (!is_token(req.method)) return err(fmt::format("invalid HTTP method: {}", req.method));
  auto add_header = [&](const json& k, const json& v) -> Status {
    if (!k.is_string() || !v.is_string()) return a.invalid("clientConfig", "headers must be pairs of strings");
    std::string name = k.get<std::string>(), value = v.get<std::string>();
    if (!is_token(name)) return err(fmt::format("invalid HTTP header name: {}", name));
    for (unsigned char ch : value)
      if (ch == '\r' || ch == '\n' || ch == 0) return err(fmt::format("invalid HTTP header value for {}", name));
    req.headers.emplace_back(std::move(name), std::move(value));
    return {};
  };
  if (c.contains("headers") && !c["headers"].is_null()) {
    const json& h = c["headers"];
    if (h.is_array()) {
      for (const auto& pair : h) {
        if (!pair.is_array() || pair.size() != 2) return a.invalid("clientConfig", "headers must be pairs of strings");
        if (auto s = add_header(pair[0], pair[1]); !s) return s.take_err();
      }
    } else if (h.is_object()) {
      for (auto it = h.begin(); it != h.end(); ++it)
        if (auto s = add_header(json(it.key()), it.value()); !s) return s.take_err();
    } else {
      return a.invalid("clientConfig", "headers must be pairs of strings");
    }
  }
  if (c.contains("data") && !c["data"].is_null()) {
    const json& d = c["data"];
    if (d.is_string()) {
      req.body = d.get<std::string>();
    } else if (d.is_array()) {
      std::string bytes;
      bytes.reserve(d.size());
      for (const auto& b : d) {
        if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255)
          return a.invalid("clientConfig", "`data` must be a string or a list of bytes");
        bytes.push_back(static_cast<char>(b.get<int>()));
      }
      req.body = std::move(bytes);
    } else {
      return a.invalid("clientConfig", "`data` must be a string or a list of bytes");
    }
  }
  if (c.contains("connectTimeout") && !c["connectTimeout"].is_null()) {
    const json& t = c["connectTimeout"];
    if (!t.is_number() || t.get<double>() < 0) return a.invalid("clientConfig", "`connectTimeout` must be a number of ms");
    req.connect_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(t.get<double>()));
  }
  return req;
}

void http_fetch(App& app, const Args& a, const config::Grant& grant, const Reply& r) {
  auto req = read_request(a);
  if (!req) return r.answer(req.take_err());
  // The scope decides before anything is sent.
  if (auto s = config::check_url_scope(grant, req->url); !s) return r.reject(s.error());
  auto st = state(app);
  auto call = std::make_shared<FetchCall>();
  std::uint32_t rid;
  {
    std::lock_guard lk(st->mu);
    rid = st->next_rid++;
    st->fetches[rid] = call;
  }
  auto& rt = app.runtime();
  rt.spawn(
      [](Runtime& rt, std::shared_ptr<FetchCall> call, HttpRequest req, config::Grant grant) -> Task<void> {
        auto result = co_await rt.blocking(
            [&call, &req, &grant] { return perform(req, grant, call->cancelled); });
        call->finish(std::move(result));
      }(rt, call, std::move(*req), grant),
      "plugin:http|fetch");
  r.resolve(rid);
}

Result<std::uint32_t> rid_arg(const Args& a) {
  auto n = number_arg(a, "rid");
  if (!n) return n.take_err();
  if (*n < 0 || *n > 0xffffffffLL) return a.invalid("rid", "expected a request id");
  return static_cast<std::uint32_t>(*n);
}

// The running request a call names by its `rid`, or the error to answer with.
struct Named {
  std::shared_ptr<PluginState> st;
  std::shared_ptr<FetchCall> call;
  std::uint32_t rid;
};

Result<Named> named_call(App& app, const Args& a) {
  auto rid = rid_arg(a);
  if (!rid) return rid.take_err();
  auto st = state(app);
  auto call = st->find(*rid);
  if (!call) return err(fmt::format("unknown request id {}", *rid));
  return Named{st, call, *rid};
}

void http_fetch_send(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto n = named_call(app, a);
  if (!n) return r.answer(n.take_err());
  auto [st, call, rid] = *n;
  call->when_done([st, call, rid, r] {
    auto out = call->outcome();
    if (!out) {
      st->drop(rid);
      return r.reject(out.error());
    }
    json headers = json::array();
    for (auto& [k, v] : out->headers) headers.push_back(json::array({k, v}));
    r.resolve(json{{"status", out->status},
                   {"statusText", out->status_text},
                   {"url", out->url},
                   {"headers", std::move(headers)},
                   {"rid", rid}});
  });
}

void http_fetch_read_body(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto n = named_call(app, a);
  if (!n) return r.answer(n.take_err());
  auto [st, call, rid] = *n;
  call->when_done([st, call, rid, r] {
    st->drop(rid);
    auto out = call->outcome();
    if (!out) return r.reject(out.error());
    r.resolve(std::move(out->body));
  });
}

void http_fetch_cancel(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto n = named_call(app, a);
  if (!n) return r.answer(n.take_err());
  auto [st, call, rid] = *n;
  call->cancelled = true;
  call->finish(err(std::string(kCancelled)));
  st->drop(rid);
  r.resolve(nullptr);
}

void http_fetch_cancel_body(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto rid = rid_arg(a);
  if (!rid) return r.answer(rid.take_err());
  auto st = state(app);
  if (auto call = st->find(*rid)) {
    call->cancelled = true;
    st->drop(*rid);
  }
  r.resolve(nullptr);
}

// ---------------------------------------------------------------- the transfer

struct Transfer {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::atomic<bool>* cancelled = nullptr;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new answer (an interim 1xx came first)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->headers.emplace_back(helpers::lower(std::string(line.substr(0, colon))), std::string(helpers::trim(line.substr(colon + 1))));
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancelled && t->cancelled->load() ? 1 : 0;
}

bool same_origin(const std::string& a, const std::string& b) {
  auto pa = config::parse_url(a), pb = config::parse_url(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

void drop_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return helpers::lower(h.first) == name; });
}


}  // namespace detail

void cancel_all(App& app) {
  auto st = app.get<PluginState>();
  if (!st) return;
  std::map<std::uint32_t, std::shared_ptr<FetchCall>> calls;
  {
    std::lock_guard lk(st->mu);
    calls.swap(st->fetches);
  }
  for (auto& [rid, call] : calls) {
    call->cancelled = true;
    call->finish(err(std::string(kCancelled)));
  }
}

// ---- HTTP

Result<HttpResponse> perform(const HttpRequest& request, const config::Grant& grant,
                             const std::atomic<bool>& cancelled, std::chrono::milliseconds total) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + total;
  HttpRequest req = request;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return err("error sending request: cannot create a transfer");
  CURL* c = curl.get();

  for (int hop = 0;; ++hop) {
    if (auto s = config::check_url_scope(grant, req.url); !s) return s.take_err();
    if (cancelled) return err(std::string(kCancelled));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return err("error sending request: operation timed out");

    curl_easy_reset(c);
    Transfer t;
    t.cancelled = &cancelled;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // every hop passes the scope first
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (req.connect_timeout)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(req.connect_timeout->count())));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (req.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      if (req.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
      } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        // An empty body still announces its length: some servers refuse these methods without one.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
      }
      if (req.method != "GET" || req.body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    struct curl_slist* list = nullptr;
    for (const auto& [k, v] : req.headers)
      list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      if (cancelled || rc == CURLE_ABORTED_BY_CALLBACK) return err(std::string(kCancelled));
      if (rc == CURLE_OPERATION_TIMEDOUT) return err("error sending request: operation timed out");
      return err(fmt::format("error sending request: {}", *errbuf ? errbuf : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    char* location = nullptr;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location && *location) {
      if (hop >= kMaxRedirects) return err("error following redirect: too many redirects");
      std::string next = location;
      if (!same_origin(req.url, next)) {
        // Credentials are for the address they were given to.
        drop_header(req.headers, "authorization");
        drop_header(req.headers, "cookie");
        drop_header(req.headers, "proxy-authorization");
      }
      if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
        req.method = "GET";
        req.body.reset();
        drop_header(req.headers, "content-type");
        drop_header(req.headers, "content-length");
      }
      req.url = std::move(next);
      continue;
    }

    HttpResponse out;
    out.status = status;
    out.status_text = std::string(reason(status));
    out.url = req.url;
    out.headers = std::move(t.headers);
    out.body = std::move(t.body);
    return out;
  }
}

}  // namespace cav::plugins
