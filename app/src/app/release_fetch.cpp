/*
 * Performs one blocking HTTPS request and returns the body only if it arrived complete, with
 * status 200 and within the limits. RequestUrl first reduces the endpoint to an accepted address.
 * During curl_easy_perform the callbacks share one Transfer: OnHeader checks the status and starts
 * the body's clock, OnBody collects under the cap, and OnProgress watches the clock while no data
 * comes. Each callback stops the transfer through its return value, which makes curl_easy_perform
 * fail.
 */
#include "release_fetch.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace launcher_updates {
namespace {

constexpr const char* kUserAgent = "QuenmarkLauncher-UpdateCheck/1.0";
constexpr const char* kLatestReleasePath = "/repos/tamsel/quenmark-recomp/releases/latest";
constexpr long kReadSize = 8192;

// Each libcurl type needs its own release function; the pointer's type selects it, so one deleter
// serves every CurlPtr.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(char* text) const { curl_free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Global initialisation must not run twice at the same time, and fetches may come from different
// threads.
void InitialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
  // libcurl allocated the text; the returned string is copied from it before this owner frees it.
  const CurlPtr<char> owned(text);
  return text;
}

// The request URL for an endpoint, or empty when the endpoint is not https
// (plain http only towards the loopback interface).
std::string RequestUrl(const std::string& endpoint) {
  const CurlPtr<CURLU> url(curl_url());
  // With no flags set, an endpoint without a scheme fails here instead of getting a guessed one.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK) return {};
  const std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  const std::string host = UrlPart(url.get(), CURLUPART_HOST);
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (scheme != "https" && !(scheme == "http" && loopback)) return {};
  if (curl_url_set(url.get(), CURLUPART_PATH, kLatestReleasePath, 0) != CURLUE_OK) return {};
  // Together with the new path this leaves scheme, host and port of the endpoint: a trailing
  // "/x?y=1#z" disappears.
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return UrlPart(url.get(), CURLUPART_URL);
}

struct Transfer {
  CURL* handle = nullptr;
  const FetchLimits* limits = nullptr;
  bool status_ok = false;
  std::chrono::steady_clock::time_point deadline{};
  std::string body;
};

bool PastDeadline(const Transfer& transfer) {
  // Until the 200 status the deadline is still the clock's epoch and would count as long past, so
  // status_ok is tested first.
  return transfer.status_ok && std::chrono::steady_clock::now() >= transfer.deadline;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // The blank line ends the headers, and the status is known by then. Returning 0 for a line that
  // is not empty makes libcurl abort, so the body of an error page is not read.
  if (line != "\r\n" && line != "\n") return size * count;
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return 0;
  transfer.status_ok = true;
  transfer.deadline = std::chrono::steady_clock::now() + transfer.limits->body_time;
  return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!transfer.status_ok || PastDeadline(transfer)) return 0;
  // A body of exactly max_body bytes passes. With 1048000 bytes held, a piece of 8192 would make
  // 1056192, over 1048576, and ends the transfer.
  if (transfer.body.size() + bytes > transfer.limits->max_body) return 0;
  transfer.body.append(data, bytes);
  return bytes;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return PastDeadline(*static_cast<Transfer*>(user)) ? 1 : 0;
}

}  // namespace

std::optional<std::string> FetchLatestRelease(const std::string& endpoint, const FetchLimits& limits) {
  InitialiseCurlOnce();
  const std::string url = RequestUrl(endpoint);
  if (url.empty()) return std::nullopt;
  const CurlPtr<CURL> handle(curl_easy_init());
  if (!handle) return std::nullopt;
  curl_slist* const header_list = curl_slist_append(nullptr, "Accept: application/vnd.github+json");
  const CurlPtr<curl_slist> headers(header_list);
  // Appending to a list that is not empty returns the same head, so `headers` still owns
  // everything, also when this append fails.
  if (!header_list || !curl_slist_append(header_list, "X-GitHub-Api-Version: 2022-11-28")) return std::nullopt;

  Transfer transfer;
  transfer.handle = handle.get();
  transfer.limits = &limits;
  const long step_ms = static_cast<long>(limits.step_timeout.count());
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Plain http can be allowed here because RequestUrl has already limited it to the loopback
  // interface.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A redirect could lead to a host RequestUrl never examined; unfollowed, it ends in OnHeader as
  // a status other than 200.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, step_ms);
  // A stall of one step's time while sending or receiving ends the request.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // The option counts whole seconds and 0 would switch the stall check off: 3000 ms gives 3, 500
  // ms is raised to 1.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, step_ms / 1000));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadSize);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // libcurl calls OnProgress only with this set to 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (curl_easy_perform(h) != CURLE_OK || !transfer.status_ok) return std::nullopt;
  return std::move(transfer.body);
}

}  // namespace launcher_updates
