#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "helpers/helpers.hpp"
#include "helpers/url.hpp"
#include "host/app.hpp"

namespace cav::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void curl_global() { static CurlGlobal once; }

constexpr std::string_view kShutDown = "HTTP client shut down";

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string local_hop_error(std::string_view url) {
  return fmt::format("redirect to {} refused: it leads to this computer, away from the address the request started at",
                     url);
}

bool same_origin(const std::string& a, const std::string& b) {
  auto ua = helpers::url::parse(a), ub = helpers::url::parse(b);
  return ua && ub && ua->origin() == ub->origin();
}

void drop_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return helpers::lower_ascii(h.first) == name; });
}

}  // namespace

void CancelToken::cancel() {
  flag_.store(true);
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    wake = wake_;
  }
  if (wake) wake();
}

// ---------------------------------------------------------------- one request

struct Transfer {
  Request req;
  std::function<void(Outcome)> done;
  // Scheme, host and port of the address the request started at: the one place on this computer
  // a redirect may lead back to.
  std::string start_origin;
  std::optional<SteadyClock::time_point> deadline;
  int hops = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Outcome out;
  bool head_done = false;
  bool stopped_after_head = false;
  bool overflow = false;

  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
    if (easy) curl_easy_cleanup(easy);
  }

  bool cancelled() const { return req.cancel && req.cancel->cancelled(); }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new head begins (after an interim 1xx answer, for instance).
      t->out.headers.clear();
      t->out.content_type.clear();
      return len;
    }
    auto trimmed = helpers::trim(line);
    if (trimmed.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        t->head_done = true;
        t->out.status = code;
        if (!t->req.read_error_body && (code < 200 || code > 299)) {
          t->stopped_after_head = true;
          return 0;  // ends the exchange here: the body of an error answer is not read
        }
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      auto name = helpers::lower_ascii(line.substr(0, colon));
      auto value = std::string(helpers::trim(line.substr(colon + 1)));
      if (name == "content-type") t->out.content_type = value;
      t->out.headers.emplace_back(std::move(name), std::move(value));
    }
    return len;
  }

  // Writes the decoded bytes (after any content encoding is undone), so the bound holds for what
  // is kept in memory, not for what came over the wire.
  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->req.max_body && t->out.body.size() + len > *t->req.max_body) {
      t->overflow = true;
      return 0;  // aborts the transfer
    }
    t->out.body.append(data, len);
    return len;
  }

  // Sets up the easy handle for the current hop. False: the request cannot be made.
  bool prepare() {
    if (!easy) easy = curl_easy_init();
    else curl_easy_reset(easy);
    if (!easy) return false;
    if (header_list) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
    errbuf[0] = 0;
    head_done = stopped_after_head = overflow = false;
    out.status = 0;
    out.headers.clear();
    out.content_type.clear();
    out.body.clear();
    out.url = req.url;

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed here, hop by hop, so that every hop passes the caller's check.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
    // Proxies from the environment never see traffic to this machine's loopback address.
    const std::string no_proxy = no_proxy_list();
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    }
    if (req.connect_timeout)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<long long>(1, req.connect_timeout->count())));
    if (req.stall_timeout) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, req.stall_timeout->count())));
    }
    if (req.max_body)
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.max_body));
    if (req.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (req.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
      } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        // An empty body still announces its length: some servers refuse these methods without one.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      }
      if (req.method != "GET" || req.body) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    for (const auto& [k, v] : req.headers)
      header_list = curl_slist_append(header_list, (v.empty() ? k + ";" : k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    header_list = curl_slist_append(header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    return true;
  }

  void fail(Failure f, std::string error, std::string summary) {
    out.failure = f;
    out.error = std::move(error);
    out.summary = std::move(summary);
    out.stage = head_done ? Outcome::Stage::body_failed : Outcome::Stage::no_response;
  }

  void fail_cancelled() { fail(Failure::cancelled, "request cancelled", "request cancelled"); }

  bool out_of_time() const { return deadline && SteadyClock::now() >= *deadline; }

  // The hop has ended with `rc`. True: another hop follows (the handle is set up for it);
  // false: the outcome is final.
  bool finish(CURLcode rc) {
    if (cancelled()) {
      fail_cancelled();
      return false;
    }
    if (rc != CURLE_OK && !stopped_after_head) {
      std::string summary = curl_easy_strerror(rc);
      std::string detail = errbuf[0] ? std::string(errbuf) : summary;
      if (overflow || rc == CURLE_FILESIZE_EXCEEDED) {
        fail(Failure::too_large, fmt::format("answer larger than {} bytes", req.max_body.value_or(0)), summary);
      } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        fail(Failure::timed_out, detail, summary);
      } else {
        fail(Failure::transport, detail, summary);
      }
      return false;
    }
    if (!stopped_after_head) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
    out.stage = Outcome::Stage::done;
    out.failure = Failure::none;
    out.error.clear();
    out.summary.clear();

    if (!req.redirects.follow || !is_redirect(out.status)) return false;
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location || !*location)
      return false;
    std::string next = location;
    if (hops >= req.redirects.max) {
      head_done = false;
      fail(Failure::too_many_redirects, "too many redirects", curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
      return false;
    }
    // A hop leaves the address the request was made for: it must be an address every parser reads
    // alike, pass the caller's check, and reach this computer only where the request itself started.
    auto hop = helpers::url::parse(next);
    if (!hop) {
      head_done = false;
      std::string why = fmt::format("redirect refused: {}", hop.error());
      fail(Failure::refused_hop, why, why);
      return false;
    }
    if (req.redirects.check) {
      if (auto s = req.redirects.check(next); !s) {
        head_done = false;
        fail(Failure::refused_hop, s.error(), s.error());
        out.code = s.code();
        return false;
      }
    }
    if (helpers::url::is_local_host(hop->host) && hop->origin() != start_origin) {
      head_done = false;
      fail(Failure::refused_hop, local_hop_error(next), local_hop_error(next));
      return false;
    }
    if (!same_origin(req.url, next)) {
      // Credentials are for the address they were given to.
      drop_header(req.headers, "authorization");
      drop_header(req.headers, "cookie");
      drop_header(req.headers, "proxy-authorization");
    }
    const long status = out.status;
    if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.reset();
      drop_header(req.headers, "content-type");
      drop_header(req.headers, "content-length");
    }
    req.url = std::move(next);
    ++hops;
    head_done = false;
    if (out_of_time()) {
      fail(Failure::timed_out, "operation timed out", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
      return false;
    }
    if (!prepare()) {
      fail(Failure::transport, "could not set up the request", "could not set up the request");
      return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------- the client's thread

struct Client::Core {
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;
  std::thread thread;
  std::once_flag ended;

  Core() {
    curl_global();
    multi = curl_multi_init();
  }
  ~Core() {
    if (multi) curl_multi_cleanup(multi);
  }
  void wake() { curl_multi_wakeup(multi); }
  void run();
};

namespace {

void complete(std::unique_ptr<Transfer> t) {
  auto done = std::move(t->done);
  Outcome o = std::move(t->out);
  t.reset();  // the handle goes before the caller hears of it
  done(std::move(o));
}

void complete_failed(std::unique_ptr<Transfer> t, Failure f, std::string_view text) {
  t->fail(f, std::string(text), std::string(text));
  complete(std::move(t));
}

}  // namespace

void Client::Core::run() {
  std::vector<std::unique_ptr<Transfer>> active;
  auto take = [&](CURL* easy) -> std::unique_ptr<Transfer> {
    auto it = std::find_if(active.begin(), active.end(), [&](const auto& t) { return t->easy == easy; });
    if (it == active.end()) return nullptr;
    auto t = std::move(*it);
    active.erase(it);
    return t;
  };
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    bool stop;
    {
      std::lock_guard lk(mu);
      fresh.swap(incoming);
      stop = stopping;
    }
    for (auto& t : fresh) {
      if (stop) {
        complete_failed(std::move(t), Failure::transport, kShutDown);
      } else if (t->cancelled()) {
        t->fail_cancelled();
        complete(std::move(t));
      } else if (!t->prepare() || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        complete_failed(std::move(t), Failure::transport, "could not set up the request");
      } else {
        active.push_back(std::move(t));
      }
    }
    if (stop) break;
    // A cancelled request ends at once, wherever it stands.
    for (std::size_t i = 0; i < active.size();) {
      if (!active[i]->cancelled()) {
        ++i;
        continue;
      }
      auto t = std::move(active[i]);
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
      curl_multi_remove_handle(multi, t->easy);
      t->fail_cancelled();
      complete(std::move(t));
    }
    // Until no hop was added: a hop added after a redirect starts at once, and a transfer that
    // finishes within that same round is handed back before the client waits again.
    for (bool added = true; added;) {
      added = false;
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi, easy);
        auto t = take(easy);
        if (!t) continue;
        if (!t->finish(rc)) {
          complete(std::move(t));
        } else if (curl_multi_add_handle(multi, t->easy) == CURLM_OK) {
          active.push_back(std::move(t));
          added = true;
        } else {
          complete_failed(std::move(t), Failure::transport, "could not set up the request");
        }
      }
    }
    // libcurl shortens the wait to its own next timer (time-outs, stall checks, retries), and every
    // new request, cancel and shutdown wakes it: an idle client sleeps instead of waking each second.
    curl_multi_poll(multi, nullptr, 0, 60000, nullptr);
  }
  for (auto& t : active) {
    curl_multi_remove_handle(multi, t->easy);
    complete_failed(std::move(t), Failure::transport, kShutDown);
  }
}

Client::Client() : core_(std::make_shared<Core>()) {
  // The thread shares the core: a client whose last owner lets go from a completion, on this very
  // thread, cannot wait for it, and leaves it to end on its own.
  core_->thread = std::thread([core = core_] { core->run(); });
}

Client::~Client() { stop(); }

void Client::stop() {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
  }
  core_->wake();
  std::call_once(core_->ended, [core = core_.get()] {
    if (core->thread.get_id() == std::this_thread::get_id()) core->thread.detach();
    else core->thread.join();
  });
}

void Client::submit(Request req, std::function<void(Outcome)> done) {
  auto t = std::make_unique<Transfer>();
  if (req.timeout.count() > 0) t->deadline = SteadyClock::now() + req.timeout;
  if (req.cancel) {
    std::weak_ptr<Core> weak = core_;
    std::lock_guard lk(req.cancel->mu_);
    req.cancel->wake_ = [weak] {
      if (auto core = weak.lock()) core->wake();
    };
  }
  t->req = std::move(req);
  t->out.url = t->req.url;
  if (auto start = helpers::url::parse(t->req.url)) t->start_origin = start->origin();
  t->done = std::move(done);
  {
    std::lock_guard lk(core_->mu);
    if (!core_->stopping) core_->incoming.push_back(std::move(t));
  }
  if (t) return complete_failed(std::move(t), Failure::transport, kShutDown);
  core_->wake();
}

namespace {

// The initiation of `perform`: hands the request to the client's thread and resumes the awaiting
// task on its own executor. (A plain function object rather than a capturing lambda inside a
// coroutine: GCC 12 mishandles such captures.)
struct Initiate {
  Client* client;
  template <class Handler>
  void operator()(Handler&& handler, Request req) const {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    client->submit(std::move(req), [h](Outcome o) {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, o = std::move(o)]() mutable { std::move (*h)(std::move(o)); });
    });
  }
};

}  // namespace

Task<Outcome> Client::perform(Request req) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(Initiate{this}, asio::use_awaitable,
                                                                             std::move(req));
}

std::shared_ptr<Client> client(App& app) {
  if (auto c = app.get<Client>()) return c;
  return app.manage(std::make_shared<Client>());
}

std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  if (env && *env) {
    std::string_view extra = helpers::trim(env);
    // "*" alone means no proxy for any host; it only works as the whole list.
    if (extra == "*") return "*";
    if (!extra.empty()) list += "," + std::string(extra);
  }
  return list;
}

}  // namespace cav::http
