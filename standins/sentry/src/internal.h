// Shared pieces of the stand-in: the options record, the value trees on
// nlohmann-json, and the functions of one part that another calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentry.h"

struct sentry_options_s {
  sentry_logger_function_t logger = nullptr;
  void* logger_data = nullptr;
  bool logger_when_crashed = true;
  bool debug = false;
  std::string dsn;
  std::string release;
  std::string environment = "production";
  std::string dist;
  bool require_consent = false;
  double traces_sample_rate = 0.0;
  std::uint64_t shutdown_timeout_ms = 2000;
  bool cache_keep = false;
  std::size_t cache_max_size = 8 * 1024 * 1024;
  std::int64_t cache_max_age_s = 0;
  bool limit_stack_to_sp = false;
  sentry_crash_function_t on_crash = nullptr;
  void* on_crash_data = nullptr;
  std::vector<std::filesystem::path> attachments;
  std::filesystem::path handler_path;
  std::filesystem::path database_path;
  bool unusable_path = false;  // a wide path given was no Unicode text
};

namespace sentry_standin {

using Json = nlohmann::json;

// Storage of value trees: the heap, except while a crash is handled, when it
// comes from an arena reserved at start so that the crash path never calls
// the allocator (whose lock the crashing thread may hold).
void* ValueAllocate(std::size_t bytes);
void ValueFree(void* pointer);
// Reserves the arena (at start) and switches value storage to it (on a crash).
void ReserveCrashArena();
void UseCrashArena();

template <class T>
struct ValueAllocator {
  using value_type = T;
  ValueAllocator() = default;
  template <class U>
  ValueAllocator(const ValueAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(ValueAllocate(n * sizeof(T))); }
  void deallocate(T* pointer, std::size_t) { ValueFree(pointer); }
  template <class U>
  bool operator==(const ValueAllocator<U>&) const { return true; }
};
using ValueString = std::basic_string<char, std::char_traits<char>, ValueAllocator<char>>;
using ValueJson = nlohmann::basic_json<std::map, std::vector, ValueString, bool, std::int64_t, std::uint64_t, double,
                                       ValueAllocator>;

// The tree behind a value; null for the null value.
inline ValueJson* Node(sentry_value_t value) { return static_cast<ValueJson*>(value._node); }
// Takes the tree out of an owned value (freeing its root).
ValueJson Take(sentry_value_t value);
// An owned value as plain JSON (the null value gives null).
Json TakeJson(sentry_value_t value);
sentry_value_t Wrap(ValueJson json);

// Compact JSON with invalid UTF-8 replaced.
std::string Dump(const Json& json);

// A parsed DSN; nothing for an empty or invalid text.
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // the prefix before the project, without a trailing "/"
  std::string project_id;
  std::string EnvelopeUrl() const;
  std::string AuthHeader() const;
};
std::optional<Dsn> ParseDsn(std::string_view text);

// 32 lower-case hex digits and the dashed 36-character form.
std::string UuidHex(const sentry_uuid_t& uuid);
sentry_uuid_t NewUuid();

// An item of an envelope.
struct Item {
  Json header;
  std::string payload;
};
// A file's bytes (empty when it cannot be read), e.g. an attachment.
std::string ReadWholeFile(const std::filesystem::path& path);
// Reads `path` into `out` when, after following links, it is a regular file of at most
// `limit` bytes; opened without blocking. False otherwise (out unchanged).
bool ReadRegularFile(const std::filesystem::path& path, std::size_t limit, std::string& out);
// The same for an open descriptor (left open): its whole contents, or false when it is no
// regular file within `limit`, a read fails or it ends short of its size.
bool ReadOpenedFile(int fd, std::size_t limit, std::string& out);

// A crash report the cache holds, read whole.
struct CachedEnvelope {
  std::filesystem::path file;
  std::string body;
};
// The cached reports that may be sent, in name order: the regular "*.envelope" files of
// `folder` (after following links) of at most `limit` bytes each. Nothing is removed.
std::vector<CachedEnvelope> ReadCachedEnvelopes(const std::filesystem::path& folder, std::size_t limit);

// Serialises envelope header and items; every item carries its "length".
std::string SerializeEnvelope(const Json& header, const std::vector<Item>& items);

// Log through the options' logger (only when debug is on).
void Log(sentry_level_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One POST of an envelope; error is empty when the exchange took place.
struct PostResult {
  long status = 0;
  std::string error;
};
PostResult PostEnvelope(const std::string& url, const std::string& auth_header, const std::string& body,
                        const std::atomic<bool>* abort);

// The transport: one worker that POSTs envelopes.
void StartTransport(const Dsn& dsn, std::uint64_t shutdown_timeout_ms);
void EnqueueEnvelope(std::string body);
// A cached envelope: its file is removed once it is sent, kept when it is not; one
// already queued is not queued again.
void EnqueueCachedEnvelope(CachedEnvelope envelope);
bool FlushTransport(std::uint64_t timeout_ms);
void StopTransport(std::uint64_t timeout_ms);

// Crash capture (signal handlers and the handler process).
bool StartCrashCapture(const sentry_options_s& options, const std::optional<Dsn>& dsn, const std::string& scope_json);
void UpdateCrashScope(const std::string& scope_json);
void StopCrashCapture();

}  // namespace sentry_standin
