#include "autoupdate/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

namespace cav::autoupdate {

bool is_loopback_http(const std::string& url) {
  // Read the address the way the transfer will (curl's own parser), so that a name such as
  // "http://localhost:80@elsewhere/" is judged by the host it really reaches.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart what) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), what, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
  };
  if (part(CURLUPART_SCHEME) != "http" || part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return false;
  auto host = part(CURLUPART_HOST);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

Status check_url(const std::string& url, const TransferLimits& limits) {
  if (url.starts_with("https://")) return {};
  if (limits.allow_loopback_http && is_loopback_http(url)) return {};
  return err(fmt::format("refusing to fetch {}: updates are fetched over HTTPS only", url));
}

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
