#include "autoupdate/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

namespace cav::autoupdate {

namespace {

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool overflow = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (s->body.size() + len > s->max) {
    s->overflow = true;
    return 0;  // aborts the transfer
  }
  s->body.append(data, len);
  return len;
}

}  // namespace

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

Result<std::string> http_get(const std::string& url, const TransferLimits& limits) {
  if (auto ok = check_url(url, limits); !ok) return ok.take_err();
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* c = curl_easy_init();
  if (!c) return err("curl initialisation failed");
  Sink sink;
  sink.max = limits.max_bytes;
  const char* protocols = limits.allow_loopback_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "cavendrel-sync-updater");
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);

  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED)
    return err(fmt::format("download {}: larger than {} bytes", url, limits.max_bytes));
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return err(fmt::format("download {}: timed out", url));
  if (rc != CURLE_OK) return err(fmt::format("download {}: {}", url, curl_easy_strerror(rc)));
  if (status < 200 || status > 299) return err(fmt::format("download {}: server returned {}", url, status));
  return std::move(sink.body);
}

}  // namespace cav::autoupdate
