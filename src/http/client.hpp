#pragma once
// The application's one HTTP client: libcurl's multi interface on a thread of its own, shared by
// the engine's REST calls, the page's HTTP plug-in and the update download. No transfer ever holds
// a runtime thread or the blocking pool, connections are reused, and every request carries its own
// limits: time-outs, a body size cap, the protocols it may use and how redirects are treated.
// Proxies from the environment are honoured except for the loopback address.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav {
class App;
}

namespace cav::http {

class Client;

// Ends a request early from any thread. One token per request.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const { return flag_.load(); }

 private:
  friend class Client;
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::function<void()> wake_;  // wakes the client's thread; set when the request is handed over
};

struct Redirects {
  // Whether a redirect answer is followed. When not, it is handed back as the answer.
  bool follow = false;
  int max = 10;
  // Asked before every followed hop with the address it leads to; an error refuses the hop and
  // becomes the request's failure (Failure::refused_hop) with its text and code.
  std::function<Status(const std::string& next_url)> check;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in order; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as it is, with whatever Content-Type the headers name
  // The whole exchange, redirects included: connect, send, head and body. Zero: no limit.
  std::chrono::milliseconds timeout{0};
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Abandoned when no byte arrives for this long (a stuck server). Whole seconds.
  std::optional<std::chrono::seconds> stall_timeout;
  // The body (of every hop) may not exceed this many bytes.
  std::optional<std::size_t> max_body;
  // libcurl's protocol list for every hop, e.g. "http,https" or "https".
  std::string protocols = "http,https";
  Redirects redirects;
  // Offer the encodings libcurl can undo and hand back the decoded body.
  bool decompress = false;
  // When false, the exchange ends as soon as the head of an answer outside 200-299 has arrived;
  // its body is not read.
  bool read_error_body = true;
  std::shared_ptr<CancelToken> cancel;
};

enum class Failure {
  none,
  timed_out,           // the total, connect or stall time-out ran out
  too_large,           // the body exceeded max_body
  cancelled,           // the token was cancelled
  refused_hop,         // the redirect check refused a hop (`error` holds its text)
  too_many_redirects,  // more hops than Redirects::max
  transport,           // anything else libcurl reports (refused, reset, protocol, ...)
};

struct Outcome {
  enum class Stage {
    done,         // a whole answer (or, with read_error_body false, the head of an error answer)
    no_response,  // failed before the answer's head arrived: nothing was answered
    body_failed,  // the head arrived, reading the body failed (reset, time-out, ...)
  };
  Stage stage = Stage::no_response;
  Failure failure = Failure::none;
  std::string error;    // the client's description of the failure (libcurl's detail when it has one)
  std::string summary;  // libcurl's short text for the failure's kind
  ErrCode code = ErrCode::other;  // a refused hop's error code
  long status = 0;
  std::string url;  // the address that gave this answer, after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, names in lower case
  std::string content_type;
  std::string body;  // raw bytes (decoded from a content encoding when `decompress`)

  bool ok() const { return stage == Stage::done; }
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the exchange on the client's thread; the awaiting task resumes on its own executor.
  Task<Outcome> perform(Request req);
  // Runs the exchange and calls `done` on the client's thread.
  void submit(Request req, std::function<void(Outcome)> done);

  // Fails every request still running or submitted later with the shut-down error and ends the
  // client's thread. Called before the runtime that awaits the answers goes: an awaiting task
  // holds its client, so a transfer still under way would otherwise keep the client (and its
  // thread) alive past the runtime and hand its answer to a runtime that is gone.
  void stop();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The application's client, made on first use and kept in the application's state.
std::shared_ptr<Client> client(App& app);

// The standard reason phrase of an HTTP status; empty for a code without one.
std::string_view reason_phrase(long status);

// The body as UTF-8 text: the character set named by the Content-Type (UTF-8 when none or unknown);
// a leading byte-order mark selects UTF-8 or UTF-16 and is removed; malformed sequences become
// U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// The loopback names that never go through a proxy, followed by what the environment's no_proxy
// (or NO_PROXY) lists for other hosts.
std::string no_proxy_list();

}  // namespace cav::http
