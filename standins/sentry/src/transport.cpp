// The HTTP transport: one worker thread POSTs queued envelopes with libcurl.
// Peers are verified by libcurl's defaults; nothing here turns that off. The
// DSN's key and the auth header never reach the log.
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "internal.h"

namespace sentry_standin {
namespace {

constexpr long kRequestTimeoutMs = 15000;

struct Transport {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool busy = false;
  bool stopping = false;
  std::atomic<bool> abort_transfer{false};
  std::string url;
  std::string auth_header;
  std::thread worker;
};

Transport* transport = nullptr;

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

int Progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transport*>(data)->abort_transfer.load() ? 1 : 0;
}

void Send(Transport& state, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, state.auth_header.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  curl_easy_setopt(curl, CURLOPT_URL, state.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, SENTRY_SDK_NAME "/" SENTRY_SDK_VERSION);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK) {
    Log(SENTRY_LEVEL_WARNING, "envelope not sent: %s", curl_easy_strerror(result));
  } else if (status != 200) {
    Log(SENTRY_LEVEL_WARNING, "envelope refused with HTTP status %ld", status);
  } else {
    Log(SENTRY_LEVEL_DEBUG, "envelope of %zu bytes sent", body.size());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void Work(Transport& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.changed.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
    if (state.queue.empty()) return;
    std::string body = std::move(state.queue.front());
    state.queue.pop_front();
    state.busy = true;
    lock.unlock();
    Send(state, body);
    lock.lock();
    state.busy = false;
    state.changed.notify_all();
  }
}

}  // namespace

void StartTransport(const Dsn& dsn, std::uint64_t) {
  if (transport) return;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  transport = new Transport;
  transport->url = dsn.EnvelopeUrl();
  transport->auth_header = dsn.AuthHeader();
  transport->worker = std::thread([state = transport] { Work(*state); });
}

void EnqueueEnvelope(std::string body) {
  if (!transport) return;
  std::lock_guard lock(transport->mutex);
  transport->queue.push_back(std::move(body));
  transport->changed.notify_all();
}

bool FlushTransport(std::uint64_t timeout_ms) {
  if (!transport) return true;
  std::unique_lock lock(transport->mutex);
  return transport->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [] { return transport->queue.empty() && !transport->busy; });
}

void StopTransport(std::uint64_t timeout_ms) {
  if (!transport) return;
  if (!FlushTransport(timeout_ms)) {
    Log(SENTRY_LEVEL_WARNING, "shutdown timeout reached; unsent envelopes dropped");
    transport->abort_transfer.store(true);
  }
  {
    std::lock_guard lock(transport->mutex);
    transport->stopping = true;
    transport->queue.clear();
    transport->changed.notify_all();
  }
  transport->worker.join();
  delete transport;
  transport = nullptr;
  curl_global_cleanup();
}

}  // namespace sentry_standin
