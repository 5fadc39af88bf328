/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which parses
 * a request, gets a scripted answer from answer_for and writes it as the answer's mode demands,
 * again and again while the connection is kept alive. Routes, queue and request log are shared
 * with the test's thread under mu_, while cv_ serves both those waiting for requests and
 * connections held open until shutdown. Sockets have a separate mutex in Impl. stop ends the
 * acceptor first, then wakes and joins the connection threads, so nothing new can appear while it
 * cleans up.
 */
#include "support/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <stdexcept>

#include <fmt/format.h>

namespace cav::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  asio::io_context io;
  // Built from io and so declared after it; destruction runs in reverse and takes the acceptor
  // first.
  tcp::acceptor acceptor{io};
  // Guards every shutdown and close of a connection's socket: `stop` shuts them down from its own
  // thread to wake blocked reads, and a socket must never be closed under it at the same time.
  std::mutex mu;
  // Sockets stay listed after their connection ends, which is why stop checks is_open before
  // touching one.
  std::vector<std::shared_ptr<tcp::socket>> sockets;

  // Errors are ignored because the peer may already have gone.
  void finish(tcp::socket& s) {
    std::lock_guard lk(mu);
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }
};

namespace {

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Also removes the "\r" that getline leaves: in " close\r" b is 1 and e is 5, so 5 characters,
// "close", remain. Blank input gives an empty string.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string standard_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

ScriptedResponse ScriptedResponse::json(std::string body, int status) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

ScriptedResponse ScriptedResponse::text(std::string body, int status) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

ScriptedResponse ScriptedResponse::of(Mode mode) {
  ScriptedResponse r;
  r.mode = mode;
  // These two modes send a head, so they need a body whose length it can announce; the other modes
  // made here keep an empty one.
  if (mode == Mode::break_after_head || mode == Mode::hang_after_head) {
    r.body = "[1,2,3,4,5,6,7,8,9,10]";
    r.headers.emplace_back("Content-Type", "application/json");
  }
  return r;
}

// The lookup is exact, so the name must be passed in lower case. An absent header and an empty one
// both give an empty string.
std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Port 0 lets the system choose, so the real number is read back, before the acceptor thread
  // starts.
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_thread_ = std::thread([this] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl_->io);
      boost::system::error_code ec;
      impl_->acceptor.accept(*sock, ec);
      // The connection stop makes to wake accept ends the loop here, before it is counted or
      // served.
      if (ec || stopping_) return;
      ++accepted_;
      {
        std::lock_guard lk(impl_->mu);
        // Listed before its thread starts, so stop can find the socket of every thread it has to
        // join.
        impl_->sockets.push_back(sock);
      }
      std::lock_guard lk(mu_);
      conn_threads_.emplace_back([this, sock] { serve(sock); });
    }
  });
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HttpServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (stopping_.exchange(true)) return;
  {
    // Wake the acceptor with a connection of our own, then close everything.
    boost::system::error_code ec;
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  // Joined before the acceptor closes and the lists are walked: after this no socket or connection
  // thread can be added.
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  }
  cv_.notify_all();
  {
    std::lock_guard lk(impl_->mu);
    for (auto& s : impl_->sockets) {
      boost::system::error_code ec;
      if (s->is_open()) s->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but joined without it, since connection threads need mu_ to finish
    // and would otherwise deadlock with this one.
    threads.swap(conn_threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void HttpServer::route(const std::string& method, const std::string& target, ScriptedResponse r) {
  std::lock_guard lk(mu_);
  routes_[method + " " + target] = std::move(r);
}

void HttpServer::push(ScriptedResponse r) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(r));
}

void HttpServer::set_fallback(Handler h) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(h);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

std::vector<std::string> HttpServer::request_lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.method + " " + r.target);
  return out;
}

void HttpServer::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

bool HttpServer::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // Requests are logged before they are answered, so true does not mean a response was sent.
  // clear_requests starts the count again from zero.
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

// Logs the request, then tries an exact route, the longest prefix route, the queue and the
// fallback, in that order. Routes are copied and can answer repeatedly; a queued answer is used
// up.
ScriptedResponse HttpServer::answer_for(const RecordedRequest& r) {
  Handler fb;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(r);
    cv_.notify_all();
    auto exact = routes_.find(r.method + " " + r.target);
    if (exact != routes_.end()) return exact->second;
    // The longest matching prefix route.
    const ScriptedResponse* best = nullptr;
    size_t best_len = 0;
    for (const auto& [key, resp] : routes_) {
      if (key.empty() || key.back() != '*') continue;
      auto prefix = key.substr(0, key.size() - 1);
      auto line = r.method + " " + r.target;
      if (line.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best_len) {
        best = &resp;
        best_len = prefix.size();
      }
    }
    if (best) return *best;
    if (!queue_.empty()) {
      auto front = std::move(queue_.front());
      queue_.pop_front();
      return front;
    }
    // Copied so it can be called after the lock is released; a handler may then use push or
    // requests on this server without deadlock.
    fb = fallback_;
  }
  if (fb) return fb(r);
  return ScriptedResponse::text("not found", 404);
}

// The pointer is passed as void to keep Asio types out of the header; the cast restores the type
// the acceptor created.
void HttpServer::serve(std::shared_ptr<void> opaque) {
  auto sock = std::static_pointer_cast<tcp::socket>(opaque);
  // Outlives a single request because read_until may read past the blank line; the extra bytes
  // belong to the body or to the next request.
  asio::streambuf buf;
  auto hang = [&] {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopping_.load(); });
  };
  for (;;) {
    boost::system::error_code ec;
    // Fails when the client closes or stop shuts the socket down, and that ends the thread.
    asio::read_until(*sock, buf, "\r\n\r\n", ec);
    if (ec) return;
    RecordedRequest req;
    {
      std::istream in(&buf);
      std::string line;
      std::getline(in, line);
      line = trim(line);
      auto sp1 = line.find(' ');
      auto sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) return;
      req.method = line.substr(0, sp1);
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4. A line with fewer than two spaces ends the connection.
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) break;
        // The first colon splits the line, so a value such as a host with a port stays whole. When
        // a name repeats, the last value wins.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
      }
    }
    size_t length = 0;
    if (auto cl = req.header("content-length"); !cl.empty()) length = std::stoul(cl);
    // Reads only what is still missing: with a length of 10 and 4 bytes already buffered, it asks
    // for 6.
    if (buf.size() < length) asio::read(*sock, buf, asio::transfer_exactly(length - buf.size()), ec);
    if (ec) return;
    req.body.resize(length);
    std::istream in(&buf);
    in.read(req.body.data(), static_cast<std::streamsize>(length));

    bool keep_alive = lower(req.header("connection")) != "close";
    ScriptedResponse r = answer_for(req);
    if (r.delay.count() > 0) {
      std::unique_lock lk(mu_);
      // stop can cut the delay short, in which case no answer is sent.
      cv_.wait_for(lk, r.delay, [&] { return stopping_.load(); });
    }
    if (stopping_) return;
    if (r.mode == ScriptedResponse::Mode::hang) {
      hang();
      return;
    }
    if (r.mode == ScriptedResponse::Mode::close) {
      impl_->finish(*sock);
      return;
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, r.reason.empty() ? standard_reason(r.status) : r.reason);
    bool has_length = false;
    for (const auto& [k, v] : r.headers) {
      head += k + ": " + v + "\r\n";
      // A scripted Content-Length replaces the computed one, so a test can announce a length that
      // differs from the body.
      has_length = has_length || lower(k) == "content-length";
      if (lower(k) == "connection" && lower(v) == "close") keep_alive = false;
    }
    if (!has_length) head += fmt::format("Content-Length: {}\r\n", r.body.size());
    head += "\r\n";
    switch (r.mode) {
      case ScriptedResponse::Mode::break_after_head:
        // The head announces the full length but half the body follows: for the 22-byte body from
        // ScriptedResponse::of, 11 bytes arrive before the close.
        asio::write(*sock, asio::buffer(head + r.body.substr(0, r.body.size() / 2)), ec);
        impl_->finish(*sock);
        return;
      case ScriptedResponse::Mode::hang_after_head:
        asio::write(*sock, asio::buffer(head), ec);
        // The socket stays open, so a client that trusts the announced length keeps waiting for
        // the body.
        hang();
        return;
      default:
        asio::write(*sock, asio::buffer(head + r.body), ec);
        if (ec) return;
    }
    if (!keep_alive) {
      std::lock_guard lk(impl_->mu);
      sock->shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
  }
}

}  // namespace cav::test

namespace cav::test {

ScriptedResponse ScriptedResponse::compressed_zeros(std::size_t n) {
  std::string zeros(n, '\0');
  std::string packed(BrotliEncoderMaxCompressedSize(n), '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, to which packed is then
  // cut.
  std::size_t size = packed.size();
  if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, n, reinterpret_cast<const std::uint8_t*>(zeros.data()),
                             &size, reinterpret_cast<std::uint8_t*>(packed.data())))
    throw std::runtime_error("brotli compression failed");
  packed.resize(size);
  ScriptedResponse r;
  r.headers = {{"Content-Encoding", "br"}, {"Content-Type", "application/json"}};
  r.body = std::move(packed);
  return r;
}

}  // namespace cav::test
