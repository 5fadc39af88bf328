#pragma once
// The one HTTP client of the engine's REST calls: libcurl's multi interface on a thread of its own,
// so that a 45 s long poll and any number of short requests never hold a runtime thread or the
// blocking pool. Connections are reused; each request has its own time-out; redirects are not
// followed; proxies are never used for the loopback address.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/runtime.hpp"

namespace cav::syncthing {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as it is, with whatever Content-Type the headers name
  std::chrono::milliseconds timeout{15000};  // the whole exchange: connect, send, head and body
  // When false, the exchange ends as soon as the head of an answer outside 200-299 has arrived;
  // its body is not read.
  bool read_error_body = true;
};

struct HttpOutcome {
  enum class Stage {
    done,         // a whole answer (or, with read_error_body false, the head of an error answer)
    no_response,  // failed before the answer's head arrived: nothing was answered
    body_failed,  // the head arrived, reading the body failed (reset, time-out, ...)
  };
  Stage stage = Stage::no_response;
  std::string error;  // the client's description of the failure
  long status = 0;
  std::string content_type;
  std::string body;  // raw bytes
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs the exchange on the client's thread; the awaiting task resumes on its own executor.
  Task<HttpOutcome> perform(HttpRequest req);
  // Runs the exchange and calls `done` on the client's thread.
  void submit(HttpRequest req, std::function<void(HttpOutcome)> done);

 private:
  struct Transfer;
  void run();
  void* multi_ = nullptr;
  std::mutex mu_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

// The body as UTF-8 text: the character set named by the Content-Type (UTF-8 when none or unknown);
// a leading byte-order mark selects UTF-8 or UTF-16 and is removed; malformed sequences become
// U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace cav::syncthing
