/*
 * Runs HTTP exchanges on a thread owned by each client, over libcurl's multi interface, and turns
 * raw answer bodies into UTF-8 text. A request enters through submit, directly or by way of the
 * awaitable perform, and waits as a Transfer in a queue guarded by mu_. The loop in run takes the
 * queue, prepares each handle and drives the transfers; the callbacks fill the outcome, finish
 * classifies it and `done` receives it. Active transfers belong to the loop alone, so they need no
 * lock. Decoding is a separate step that callers apply to the bytes afterwards.
 */
#include "syncthing/http.hpp"
#include "helpers/helpers.hpp"

#include <curl/curl.h>
#include <unicode/unistr.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

#include <algorithm>
#include <cctype>

namespace cav::syncthing {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static runs the global set-up once, even when several clients are constructed
// at the same time.
void curl_global() { static CurlGlobal once; }



}  // namespace

// libcurl keeps raw pointers to this object, its error buffer and its request body, so it must not
// move or be freed while its handle is in the multi handle. That is why it is held through
// unique_ptr.
struct HttpClient::Transfer {
  HttpRequest req;
  std::function<void(HttpOutcome)> done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpOutcome out;
  bool head_done = false;
  bool stopped_after_head = false;

  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }

  // libcurl calls this once per header line, and a return value other than `len` aborts the
  // transfer. A blank line ends a head.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new head begins (after an informational 1xx answer, for instance).
      t->out.content_type.clear();
      return len;
    }
    auto trimmed = helpers::trim(line);
    if (trimmed.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      // The blank line after a 1xx head does not count as the answer's head; the final one is
      // still to come.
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
    auto colon = trimmed.find(':');
    if (colon != std::string_view::npos && helpers::lower(trimmed.substr(0, colon)) == "content-type")
      t->out.content_type = std::string(helpers::trim(trimmed.substr(colon + 1)));
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->out.body.append(data, size * n);
    return size * n;
  }

  bool prepare() {
    easy = curl_easy_init();
    if (!easy) return false;
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Proxies from the environment must never see engine traffic on the loopback address.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    // libcurl reads 0 as "no time limit", so a zero or negative time-out becomes 1 ms.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, req.timeout.count())));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
      // The explicit size lets a body contain NUL bytes. POSTFIELDS does not copy the data, so
      // req.body must stay unchanged until the transfer ends.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST") {
      // Gives a POST without a body an explicit length of zero.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
    return true;
  }

  void finish(CURLcode rc) {
    // Stopping on purpose in on_header reaches here as a libcurl error, so the flag is tested as
    // well. A 404 with read_error_body false thus ends as `done`, with status 404 and an empty
    // body.
    if (rc == CURLE_OK || stopped_after_head) {
      out.stage = HttpOutcome::Stage::done;
      out.error.clear();
      if (!stopped_after_head) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
    } else {
      std::string what = curl_easy_strerror(rc);
      // The buffer, when filled, is more specific than the generic text for the code.
      if (errbuf[0]) what = errbuf;
      out.error = what;
      out.stage = head_done ? HttpOutcome::Stage::body_failed : HttpOutcome::Stage::no_response;
    }
  }
};

HttpClient::HttpClient() {
  curl_global();
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { run(); });
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // Cuts short the loop's poll, which could otherwise wait up to a second. The multi handle is
  // freed only after the join, since run uses it until it returns.
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.joinable()) thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpClient::submit(HttpRequest req, std::function<void(HttpOutcome)> done) {
  auto t = std::make_unique<Transfer>();
  t->req = std::move(req);
  t->done = std::move(done);
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      incoming_.push_back(std::move(t));
    }
  }
  // `t` is still set only if the client was stopping and the queue did not take it. `done` then
  // runs on the caller's thread, outside the lock.
  if (t) {
    HttpOutcome o;
    o.error = "HTTP client shut down";
    t->done(std::move(o));
    return;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

namespace {

// The initiation of `perform`: hands the request to the client's thread and resumes the awaiting
// task on its own executor. (A plain function object rather than a capturing lambda inside a
// coroutine: GCC 12 mishandles such captures.)
struct Initiate {
  HttpClient* client;
  template <class Handler>
  void operator()(Handler&& handler, HttpRequest req) const {
    // std::function needs a copyable target, while the handler may be move-only; the shared
    // pointer bridges the two.
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    client->submit(std::move(req), [h](HttpOutcome o) {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, o = std::move(o)]() mutable { std::move (*h)(std::move(o)); });
    });
  }
};

}  // namespace

Task<HttpOutcome> HttpClient::perform(HttpRequest req) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpOutcome)>(Initiate{this}, asio::use_awaitable,
                                                                                 std::move(req));
}

void HttpClient::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::vector<std::unique_ptr<Transfer>> active;
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    bool stop;
    {
      std::lock_guard lk(mu_);
      // Swapping keeps the lock short: `done` later runs without mu_, so it may itself call
      // submit.
      fresh.swap(incoming_);
      stop = stopping_;
    }
    for (auto& t : fresh) {
      if (stop || !t->prepare() || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        HttpOutcome o;
        o.error = stop ? "HTTP client shut down" : "could not set up the request";
        t->done(std::move(o));
        continue;
      }
      active.push_back(std::move(t));
    }
    if (stop) break;
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Copied before the handle is removed, because removal invalidates the message.
      CURLcode rc = msg->data.result;
      auto it = std::find_if(active.begin(), active.end(), [&](const auto& t) { return t->easy == easy; });
      curl_multi_remove_handle(multi, easy);
      if (it == active.end()) continue;
      // Taken out of the active list first; the Transfer, and with it the easy handle, is freed at
      // the end of this pass, after `done` returns.
      auto t = std::move(*it);
      active.erase(it);
      t->finish(rc);
      t->done(std::move(t->out));
    }
    // Sleeps until there is socket activity, a time-out is due, a wake-up arrives from submit or
    // the destructor, or one second has passed.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Reached only when stopping: each unfinished transfer still gets its `done` call, with stage
  // no_response.
  for (auto& t : active) {
    curl_multi_remove_handle(multi, t->easy);
    HttpOutcome o;
    o.error = "HTTP client shut down";
    t->done(std::move(o));
  }
}

namespace {


std::string charset_of(std::string_view content_type) {
  auto lc = helpers::lower(content_type);
  auto pos = lc.find("charset=");
  // Accepts a match only at the start of a parameter, so "x-charset=" is skipped.
  while (pos != std::string::npos && pos > 0 && lc[pos - 1] != ';' && lc[pos - 1] != ' ' && lc[pos - 1] != '\t')
    pos = lc.find("charset=", pos + 1);
  if (pos == std::string::npos) return {};
  auto v = std::string_view(lc).substr(pos + 8);
  auto end = v.find(';');
  // For `text/plain; charset="ISO-8859-1"; a=b`, this cuts at the semicolon and the next step
  // strips the quotes, leaving iso-8859-1.
  v = helpers::trim(v.substr(0, end));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string convert(std::string_view bytes, const char* charset) {
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), charset);
  // ICU gives a bogus string when it cannot open a converter for the name; the bytes are then read
  // as UTF-8.
  if (u.isBogus()) u = icu::UnicodeString(bytes.data(), static_cast<int32_t>(bytes.size()), "UTF-8");
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  // A byte-order mark outranks the header's charset, so it is tested before that name is used.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    bytes.remove_prefix(3);
    charset = "utf-8";
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
             static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return convert(bytes.substr(2), "UTF-16LE");
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
             static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return convert(bytes.substr(2), "UTF-16BE");
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    if (helpers::valid_utf8(bytes)) return std::string(bytes);
    return convert(bytes, "UTF-8");
  }
  return convert(bytes, charset.c_str());
}

}  // namespace cav::syncthing
