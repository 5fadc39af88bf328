// The HTTP client of the page: its calls, the requests it keeps by id, the transfer.
#include "plugins/plugins.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "commands/dispatch.hpp"
#include "helpers/helpers.hpp"
#include "http/client.hpp"
#include "plugins/internal.hpp"

namespace cav::plugins {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

// RFC 9110 token characters (header names, methods).
bool is_token(std::string_view s) {
  // An empty string is refused here, because the loop below would find nothing wrong with it and
  // accept it as a name or method.
  if (s.empty()) return false;
  // The characters are read as unsigned because std::isalnum is undefined for negative values,
  // which a plain char holds for bytes above 127.
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- state

struct FetchCall {
  // Guards `done`, `result` and `waiters`, which the thread ending the transfer and the threads
  // handling page calls both touch.
  std::mutex mu;
  bool done = false;
  Result<HttpResponse> result;
  std::vector<std::function<void()>> waiters;
  // Made together with the call, so a cancel can be recorded even before the transfer has started
  // to run.
  std::shared_ptr<http::CancelToken> cancel = std::make_shared<http::CancelToken>();

  // Runs `fn` once the transfer has ended (at once when it has).
  void when_done(std::function<void()> fn) {
    {
      // The test and the push share one lock. With a gap between them, finish() could empty the
      // list in between and `fn` would wait for ever.
      std::lock_guard lk(mu);
      if (!done) {
        waiters.push_back(std::move(fn));
        return;
      }
    }
    // Runs after the lock is released: the callbacks call outcome(), which takes `mu` again, and a
    // std::mutex locked twice by one thread deadlocks.
    fn();
  }
  void finish(Result<HttpResponse> r) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      // The first outcome stands. After http_fetch_cancel has stored the cancelled error, the
      // result the transfer delivers later is dropped here.
      if (done) return;
      done = true;
      result = std::move(r);
      run.swap(waiters);
    }
    // The waiters run on the thread that called finish(), outside the lock for the same reason as
    // in when_done().
    for (auto& f : run) f();
  }
  Result<HttpResponse> outcome() {
    std::lock_guard lk(mu);
    // Hands out a copy, so a send and a body read of the same request can each take the whole
    // response.
    return result;
  }
};

// One object per application, shared by the page's calls. A request stays in `fetches` from
// http_fetch until its body is read, it fails under a send, or it is cancelled; `mu` guards the
// map and `next_rid`.
struct PluginState {
  std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<FetchCall>> fetches;
  std::uint32_t next_rid = 1;
  std::atomic<std::uint64_t> next_listener{1};

  std::shared_ptr<FetchCall> find(std::uint32_t rid) {
    std::lock_guard lk(mu);
    auto it = fetches.find(rid);
    // The shared pointer keeps the call alive for the caller even if another call drops the id
    // right afterwards.
    return it == fetches.end() ? nullptr : it->second;
  }
  void drop(std::uint32_t rid) {
    std::lock_guard lk(mu);
    // Releases just the map's reference, so callbacks that captured the call can still use it.
    // Erasing an id that is already gone does nothing.
    fetches.erase(rid);
  }
};

std::shared_ptr<PluginState> state(App& app) {
  // The state is created at first use; cancel_all looks it up directly instead, so that ending the
  // application does not create one.
  if (auto s = app.get<PluginState>()) return s;
  return app.manage(std::make_shared<PluginState>());
}

std::uint64_t next_listener_id(App& app) { return state(app)->next_listener.fetch_add(1); }

// http
Result<HttpRequest> read_request(const Args& a) {
  // Fields are checked in turn and the first bad one ends the reading. An optional field that is
  // absent or null keeps the default of HttpRequest: GET, no headers, no body, no connect timeout.
  auto cfg = a.value("clientConfig");
  if (!cfg) return cfg.take_err();
  if (!cfg->is_object()) return a.invalid("clientConfig", "expected a map");
  const json& c = *cfg;
  HttpRequest req;
  if (!c.contains("url") || !c["url"].is_string()) return a.invalid("clientConfig", "missing field `url`");
  req.url = c["url"].get<std::string>();
  if (c.contains("method") && !c["method"].is_null()) {
    if (!c["method"].is_string()) return a.invalid("clientConfig", "`method` must be a string");
    // Raised to upper case before the token check, so "post" is sent as "POST".
    req.method = helpers::upper(c["method"].get<std::string>());
  }
  if (!is_token(req.method)) return err(fmt::format("invalid HTTP method: {}", req.method));
  auto add_header = [&](const json& k, const json& v) -> Status {
    if (!k.is_string() || !v.is_string()) return a.invalid("clientConfig", "headers must be pairs of strings");
    std::string name = k.get<std::string>(), value = v.get<std::string>();
    if (!is_token(name)) return err(fmt::format("invalid HTTP header name: {}", name));
    // A line break inside a value would end the header early and turn the rest into another header
    // line: "a\r\nX: b" would add a header X.
    for (unsigned char ch : value)
      if (ch == '\r' || ch == '\n' || ch == 0) return err(fmt::format("invalid HTTP header value for {}", name));
    req.headers.emplace_back(std::move(name), std::move(value));
    return {};
  };
  if (c.contains("headers") && !c["headers"].is_null()) {
    const json& h = c["headers"];
    // The list form can repeat a header name and keeps the page's order; the object form below
    // holds each name once.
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
      // Each number becomes one byte of the body, so [72, 105] is sent as "Hi". An empty list
      // gives an empty body, which differs from having no body.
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

// Starts a request and answers at once with its id. The page then asks for status and headers with
// http_fetch_send and for the content with http_fetch_read_body, both by that id.
void http_fetch(App& app, const Args& a, const config::Grant& grant, const Reply& r) {
  auto req = read_request(a);
  if (!req) return r.answer(req.take_err());
  // The scope decides before anything is sent.
  if (auto s = config::check_url_scope(grant, req->url); !s) return r.reject(s.error());
  auto st = state(app);
  auto call = std::make_shared<FetchCall>();
  std::uint32_t rid;
  {
    // The call is stored before the transfer starts and before the id is answered, so the page's
    // next call finds it.
    std::lock_guard lk(st->mu);
    rid = st->next_rid++;
    st->fetches[rid] = call;
  }
  // The transfer runs on the shared client; no runtime thread waits for it.
  app.runtime().spawn(
      [](std::shared_ptr<http::Client> client, std::shared_ptr<FetchCall> call, HttpRequest req,
         config::Grant grant) -> Task<void> {
        // Everything arrives as a parameter, not a capture: parameters are kept in the coroutine's
        // frame, while captures would die with the temporary lambda at the end of the spawn
        // statement.
        auto cancel = call->cancel;
        // perform() takes the client by reference; the shared pointer in this frame keeps it alive
        // while the transfer is suspended.
        auto transfer = perform(*client, std::move(req), std::move(grant), std::move(cancel));
        auto result = co_await std::move(transfer);
        call->finish(std::move(result));
      }(http::client(app), call, std::move(*req), grant),
      "plugin:http|fetch");
  r.resolve(rid);
}

Result<std::uint32_t> rid_arg(const Args& a) {
  auto n = number_arg(a, "rid");
  if (!n) return n.take_err();
  // The upper bound keeps the cast exact: 4294967295 passes, while 4294967296 would otherwise turn
  // into id 0.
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
  // An id whose body was already read or that was cancelled has left the map, so it gets the same
  // error as one that was never given out.
  auto call = st->find(*rid);
  if (!call) return err(fmt::format("unknown request id {}", *rid));
  return Named{st, call, *rid};
}

void http_fetch_send(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto n = named_call(app, a);
  if (!n) return r.answer(n.take_err());
  // Named copies: a lambda may not capture structured bindings in every compiler the fuzz build uses.
  auto st = n->st;
  auto call = n->call;
  auto rid = n->rid;
  // The callback may run after this function has returned, on the thread that ends the transfer,
  // so it holds its own copies of the state, the call and the reply.
  call->when_done([st, call, rid, r] {
    auto out = call->outcome();
    if (!out) {
      // After a failure there is no body to fetch, so the id ends here. After a success it stays
      // for http_fetch_read_body.
      st->drop(rid);
      return r.reject(out.error());
    }
    json headers = json::array();
    // Pairs in a list keep repeated names, such as several set-cookie headers, which an object
    // would merge.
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
  // Named copies: a lambda may not capture structured bindings in every compiler the fuzz build uses.
  auto st = n->st;
  auto call = n->call;
  auto rid = n->rid;
  call->when_done([st, call, rid, r] {
    // The id is given up before the answer, whether the transfer worked or not; a read that starts
    // later gets the unknown id error.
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
  call->cancel->cancel();
  // Ends the call without waiting for the transfer to notice the token, so a send or body read
  // that is waiting is answered with the cancelled error now.
  call->finish(err(std::string(kCancelled)));
  st->drop(rid);
  r.resolve(nullptr);
}

void http_fetch_cancel_body(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto rid = rid_arg(a);
  if (!rid) return r.answer(rid.take_err());
  auto st = state(app);
  // An unknown id is no error here: the page may give up a body it has already read, and it still
  // gets null. Callbacks still waiting are answered when the transfer itself ends.
  if (auto call = st->find(*rid)) {
    call->cancel->cancel();
    st->drop(*rid);
  }
  r.resolve(nullptr);
}

}  // namespace detail

void cancel_all(App& app) {
  auto st = app.get<PluginState>();
  if (!st) return;
  std::map<std::uint32_t, std::shared_ptr<FetchCall>> calls;
  {
    std::lock_guard lk(st->mu);
    // The map is emptied first because finish() runs callbacks that call drop(), which locks
    // `st->mu`: calling them under this lock would deadlock.
    calls.swap(st->fetches);
  }
  for (auto& [rid, call] : calls) {
    call->cancel->cancel();
    call->finish(err(std::string(kCancelled)));
  }
}

// ---- HTTP

// The most an answer to the page may hold once decoded. The firm's largest answers are unpaged
// lists (the files of an archived client folder, a few hundred bytes each; the activity feed at a
// hundred events per page shown): a folder of 50,000 files is about 10 MiB.
inline constexpr std::size_t kMaxFetchBody = std::size_t{32} << 20;

Task<Result<HttpResponse>> perform(http::Client& client, HttpRequest request, config::Grant grant,
                                   std::shared_ptr<http::CancelToken> cancel, std::chrono::milliseconds total) {
  // http_fetch has checked this address already; the check is repeated because perform() can also
  // be called directly.
  if (auto s = config::check_url_scope(grant, request.url); !s) co_return s.take_err();
  // The request may have been cancelled between being spawned and running. A null token is
  // accepted and means that it cannot be cancelled.
  if (cancel && cancel->cancelled()) co_return err(std::string(kCancelled));
  http::Request req;
  req.method = std::move(request.method);
  req.url = std::move(request.url);
  req.headers = std::move(request.headers);
  req.body = std::move(request.body);
  req.timeout = total;
  req.connect_timeout = request.connect_timeout;
  req.decompress = true;
  // Counted after decompression: a small compressed answer may not grow without end in memory.
  req.max_body = kMaxFetchBody;
  req.cancel = cancel;
  req.redirects.follow = true;
  req.redirects.max = kMaxRedirects;
  // Every hop is a new address the page reaches: it passes the scope before it is contacted.
  req.redirects.check = [grant = std::move(grant)](const std::string& next) {
    // The closure owns the grant, moved out of the parameter, so the check of the first address
    // has to come before this point.
    return config::check_url_scope(grant, next);
  };
  auto out = co_await client.perform(std::move(req));
  // Each failure leaves the function with its own text; the code after the switch can count on a
  // complete response.
  switch (out.failure) {
    case http::Failure::none:
      break;
    case http::Failure::cancelled:
      co_return err(std::string(kCancelled));
    case http::Failure::timed_out:
      co_return err("error sending request: operation timed out");
    case http::Failure::refused_hop:
      co_return err(out.error, out.code);
    case http::Failure::too_many_redirects:
      co_return err("error following redirect: too many redirects");
    case http::Failure::too_large:
      co_return err(fmt::format("error reading response: the answer is larger than {} MiB", kMaxFetchBody >> 20));
    case http::Failure::transport:
      co_return err(fmt::format("error sending request: {}", out.error));
  }
  HttpResponse res;
  // A status such as 404 or 500 is not a failure here: it reaches the page as a normal response.
  res.status = out.status;
  // The text is looked up from the status number, not taken from what the server sent.
  res.status_text = std::string(http::reason_phrase(out.status));
  res.url = std::move(out.url);
  res.headers = std::move(out.headers);
  res.body = std::move(out.body);
  co_return res;
}

}  // namespace cav::plugins
