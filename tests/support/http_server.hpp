#pragma once
// A small HTTP/1.1 server on 127.0.0.1:0 for tests: scripted answers (status, headers, body, a body
// that breaks after the head, a hang), and a record of every request it received.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cav::test {

struct ScriptedResponse {
  enum class Mode {
    normal,            // head and whole body
    break_after_head,  // head announcing the whole body, then part of it, then the connection closes
    hang_after_head,   // head, then nothing until the server stops
    hang,              // nothing at all until the server stops
    close,             // the connection closes without any answer
  };
  int status = 200;
  std::string reason;  // empty: a standard phrase for common codes, else "Status"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::normal;
  std::chrono::milliseconds delay{0};  // before the head is sent

  static ScriptedResponse json(std::string body, int status = 200);
  static ScriptedResponse text(std::string body, int status = 200);
  static ScriptedResponse of(Mode mode);
  // `n` zero bytes served brotli-encoded: a few hundred bytes on the wire, `n` once decoded.
  static ScriptedResponse compressed_zeros(std::size_t n);
};

struct RecordedRequest {
  std::string method;
  std::string target;                         // path with query, as sent
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};

class HttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Listens on 127.0.0.1:{port}, a free port when 0 (throws when the port is taken).
  explicit HttpServer(std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}"

  // Answers for "METHOD target"; a target ending in "*" matches every target with that prefix.
  // Routes are tried before the queue; the last route added for a key wins.
  void route(const std::string& method, const std::string& target, ScriptedResponse r);
  // Answers served in order to requests that match no route.
  void push(ScriptedResponse r);
  // A handler asked for requests that match neither a route nor the queue (default: 404).
  void set_fallback(Handler h);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // "METHOD target" of every request, in order.
  std::vector<std::string> request_lines() const;
  void clear_requests();
  // Number of TCP connections accepted so far.
  std::size_t connections() const { return accepted_.load(); }
  // Waits until at least `n` requests arrived; false after `limit`.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Stops listening and releases every connection (hanging ones too). Called by the destructor.
  void stop();

 private:
  struct Impl;
  ScriptedResponse answer_for(const RecordedRequest& r);
  void serve(std::shared_ptr<void> socket);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, ScriptedResponse> routes_;
  std::deque<ScriptedResponse> queue_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_thread_;
  std::vector<std::thread> conn_threads_;
};

}  // namespace cav::test
