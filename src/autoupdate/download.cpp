/*
 * Fetches one address as a coroutine and turns each kind of failure into an error text. The
 * address is checked before a request is built, the limits are copied into that request, and the
 * outcome is judged first by transfer failure and then by HTTP status.
 */
#include "autoupdate/download.hpp"

#include <fmt/format.h>

#include "helpers/url.hpp"

namespace cav::autoupdate {

bool is_loopback_http(const std::string& url) {
  // Read the address the way the transfer will, so that a name such as
  // "http://localhost:80@elsewhere/" is judged by the host it really reaches (and refused).
  auto u = helpers::url::parse(url);
  return u && u->scheme == "http" && (u->host == "127.0.0.1" || u->host == "localhost" || u->host == "[::1]");
}

Status check_url(const std::string& url, const TransferLimits& limits) {
  auto parsed = helpers::url::parse(url);
  if (!parsed) return err(fmt::format("refusing to fetch {}: not a valid address", url));
  if (parsed->scheme == "https") return {};
  if (limits.allow_loopback_http && is_loopback_http(url)) return {};
  return err(fmt::format("refusing to fetch {}: updates are fetched over HTTPS only", url));
}

// Both url and limits are taken by value because the coroutine still reads them after it has been
// suspended. The request gets its own copy of url, as the error texts need it once req is moved
// away.
Task<Result<std::string>> http_get(http::Client& client, std::string url, TransferLimits limits) {
  if (auto ok = check_url(url, limits); !ok) co_return ok.take_err();
  http::Request req;
  req.url = url;
  req.protocols = limits.allow_loopback_http ? "http,https" : "https";
  req.redirects.follow = true;
  req.redirects.max = 5;
  req.connect_timeout = limits.connect_timeout;
  req.stall_timeout = limits.stall_timeout;
  req.max_body = limits.max_bytes;
  req.headers.emplace_back("User-Agent", "cavendrel-sync-updater");
  auto out = co_await client.perform(std::move(req));
  switch (out.failure) {
    case http::Failure::none:
      break;
    case http::Failure::too_large:
      co_return err(fmt::format("download {}: larger than {} bytes", url, limits.max_bytes));
    case http::Failure::timed_out:
      co_return err(fmt::format("download {}: timed out", url));
    default:
      co_return err(fmt::format("download {}: {}", url, out.summary));
  }
  if (out.status < 200 || out.status > 299)
    co_return err(fmt::format("download {}: server returned {}", url, out.status));
  co_return std::move(out.body);
}

}  // namespace cav::autoupdate
