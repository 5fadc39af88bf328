#pragma once
// Bounded HTTP GET for the feed and the packages: a size cap, a connect time-out and a stall
// time-out, so a slow or stuck server cannot hold the update task for ever. Runs on the
// application's HTTP client.
#include <chrono>
#include <cstddef>
#include <string>

#include "host/result.hpp"
#include "host/runtime.hpp"
#include "http/client.hpp"

namespace cav::autoupdate {

struct TransferLimits {
  std::size_t max_bytes = 1 << 20;
  std::chrono::milliseconds connect_timeout{15000};
  // The transfer is abandoned when no byte arrives for this long.
  std::chrono::seconds stall_timeout{60};
  // Plain http:// is accepted only for the loopback address (tests); everything else must be
  // https://.
  bool allow_loopback_http = false;
};

// Whether `url` may be fetched under `limits`.
Status check_url(const std::string& url, const TransferLimits& limits);
// Plain HTTP to this machine's loopback address, with no user part.
bool is_loopback_http(const std::string& url);

// The body of a 2xx answer, or an error text.
Task<Result<std::string>> http_get(http::Client& client, std::string url, TransferLimits limits);

}  // namespace cav::autoupdate
