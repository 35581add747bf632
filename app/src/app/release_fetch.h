// The request for the repository's latest release, over libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace launcher_updates {

struct FetchLimits {
  std::chrono::milliseconds step_timeout{3000};  // connecting, and any stall while sending or receiving
  std::chrono::milliseconds body_time{10000};    // reading the whole body, from the 200 status on
  std::size_t max_body = 1024 * 1024;
};

// `endpoint` is the API host's address ("https://host[:port]"); plain http is
// refused unless the host is the loopback interface. Runs on the calling
// thread; any failure (status other than 200, a redirect, a body over the cap
// or read too slowly) returns nothing.
std::optional<std::string> FetchLatestRelease(const std::string& endpoint, const FetchLimits& limits = {});

}  // namespace launcher_updates
