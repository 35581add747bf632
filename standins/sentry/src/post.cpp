// One envelope POSTed with libcurl. Peers are verified by libcurl's defaults;
// nothing here turns that off.
#include <curl/curl.h>

#include "internal.h"

namespace sentry_standin {
namespace {

constexpr long kRequestTimeoutMs = 15000;

// Claiming every byte as consumed keeps libcurl from failing the transfer, and having a callback
// at all keeps the response off standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// A non-zero return makes libcurl abandon the transfer; this is how StopTransport cuts short a
// request under way once its flush has timed out.
int Progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(data);
  return abort && abort->load() ? 1 : 0;
}

}  // namespace

PostResult PostEnvelope(const std::string& url, const std::string& auth_header, const std::string& body,
                        const std::atomic<bool>* abort) {
  PostResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "no transfer handle";
    return result;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, auth_header.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, SENTRY_SDK_NAME "/" SENTRY_SDK_VERSION);
  // libcurl keeps this pointer without copying, so body must outlive the perform call. The
  // explicit size lets payloads contain NUL bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl calls the progress function only when this option is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abort);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode code = curl_easy_perform(curl);
  // The status stays 0 when no response arrived. An HTTP refusal such as 429 still counts as
  // CURLE_OK, so callers must check status as well as error.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  if (code != CURLE_OK) result.error = curl_easy_strerror(code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace sentry_standin
