// The HTTP transport: one worker thread POSTs queued envelopes. The DSN's key
// and the auth header never reach the log.
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <system_error>
#include <thread>

#include "internal.h"

namespace sentry_standin {
namespace {

// An envelope to send, and the cache file it came from (empty for a new one): the file
// leaves the cache only once the envelope has been sent.
struct Queued {
  std::string body;
  std::filesystem::path cached_file;
};

struct Transport {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Queued> queue;
  std::set<std::filesystem::path> cached_queued;  // cache files queued or being sent
  bool busy = false;
  bool stopping = false;
  std::atomic<bool> abort_transfer{false};
  std::string url;
  std::string auth_header;
  std::thread worker;
};

Transport* transport = nullptr;

// True when the envelope was sent and taken.
bool Send(Transport& state, const std::string& body) {
  const PostResult result = PostEnvelope(state.url, state.auth_header, body, &state.abort_transfer);
  if (!result.error.empty()) {
    Log(SENTRY_LEVEL_WARNING, "envelope not sent: %s", result.error.c_str());
  } else if (result.status != 200) {
    Log(SENTRY_LEVEL_WARNING, "envelope refused with HTTP status %ld", result.status);
  } else {
    Log(SENTRY_LEVEL_DEBUG, "envelope of %zu bytes sent", body.size());
    return true;
  }
  return false;
}

void Work(Transport& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.changed.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
    if (state.queue.empty()) return;
    Queued envelope = std::move(state.queue.front());
    state.queue.pop_front();
    state.busy = true;
    lock.unlock();
    // One that was not sent stays in the cache for a later consent or start.
    if (Send(state, envelope.body) && !envelope.cached_file.empty()) {
      std::error_code error;
      std::filesystem::remove(envelope.cached_file, error);
    }
    lock.lock();
    if (!envelope.cached_file.empty()) state.cached_queued.erase(envelope.cached_file);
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
  transport->queue.push_back(Queued{std::move(body), {}});
  transport->changed.notify_all();
}

void EnqueueCachedEnvelope(CachedEnvelope envelope) {
  if (!transport) return;
  std::lock_guard lock(transport->mutex);
  // Consent given again while its envelope is still on the way sends it once.
  if (!transport->cached_queued.insert(envelope.file).second) return;
  transport->queue.push_back(Queued{std::move(envelope.body), std::move(envelope.file)});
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
    transport->cached_queued.clear();
    transport->changed.notify_all();
  }
  transport->worker.join();
  delete transport;
  transport = nullptr;
  curl_global_cleanup();
}

}  // namespace sentry_standin
