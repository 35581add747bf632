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
};

namespace sentry_standin {

using Json = nlohmann::json;

// The tree behind a value; null for the null value.
inline Json* Node(sentry_value_t value) { return static_cast<Json*>(value._node); }
// Takes the tree out of an owned value (freeing its root).
Json Take(sentry_value_t value);
sentry_value_t Wrap(Json json);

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
// Serialises envelope header and items; every item carries its "length".
std::string SerializeEnvelope(const Json& header, const std::vector<Item>& items);

// Log through the options' logger (only when debug is on).
void Log(sentry_level_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The transport: one worker that POSTs envelopes.
void StartTransport(const Dsn& dsn, std::uint64_t shutdown_timeout_ms);
void EnqueueEnvelope(std::string body);
bool FlushTransport(std::uint64_t timeout_ms);
void StopTransport(std::uint64_t timeout_ms);

// Crash capture (signal handlers and the handler process).
bool StartCrashCapture(const sentry_options_s& options, const std::string& scope_json);
void UpdateCrashScope(const std::string& scope_json);
void StopCrashCapture();

}  // namespace sentry_standin
