// Options, start and close, user consent with its database file, the scope,
// events and transactions, and where each envelope goes: to the transport, to
// the cache while consent is unknown, or nowhere.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <sstream>

#include <safe_files.h>
#include <utf8.h>

#include "internal.h"

namespace fs = std::filesystem;

namespace sentry_standin {
namespace {

// Contexts start as an empty object so that keys can be set at once. A null fingerprint is left
// out of the scope's JSON, while an empty list is written as [].
struct Scope {
  std::map<std::string, std::string> tags;
  Json contexts = Json::object();
  Json fingerprint;  // null until set
};

// The state of one run, from sentry_init to sentry_close. Options and DSN are set before other
// calls can see the object, so they are read under a shared sdk_mutex alone; the scope and the
// consent need the inner mutex as well.
struct Sdk {
  sentry_options_s options;
  // Empty when no DSN was given or it did not parse; Submit then drops every envelope.
  std::optional<Dsn> dsn;
  std::mutex mutex;  // guards scope, consent and the cache
  Scope scope;
  sentry_user_consent_t consent = SENTRY_USER_CONSENT_UNKNOWN;
};

// Start and close take it alone; every other call shares it, so that a call
// from another thread never meets an SDK being closed under it (calls after
// the close find none and do nothing).
std::shared_mutex sdk_mutex;
// Null before the start and after the close, so each entry point tests it under sdk_mutex. Lock
// order is sdk_mutex first, then sdk->mutex; the reverse could deadlock.
Sdk* sdk = nullptr;
// Atomic because Log reads it without taking a lock.
std::atomic<bool> logging_enabled{false};
sentry_logger_function_t logger = nullptr;
void* logger_data = nullptr;

// Both paths read the global sdk, so it must be set before they are used, during the start too.
fs::path ConsentFile() { return sdk->options.database_path / "user-consent"; }
fs::path CacheFolder() { return sdk->options.database_path / "cache"; }

// The first character carries the choice, and the crash handler reads the same file, looking for a
// leading "1". Anything but GIVEN is written as "0", so UNKNOWN must not be passed. A failed write
// is only logged: the choice then holds in memory for this run.
void WriteConsent(sentry_user_consent_t consent) {
  const std::error_code error = safe_files::ReplaceFile(
      ConsentFile(), consent == SENTRY_USER_CONSENT_GIVEN ? "1\n" : "0\n", safe_files::Durability::kFlushed);
  if (error) Log(SENTRY_LEVEL_WARNING, "consent not stored: %s", error.message().c_str());
}

sentry_user_consent_t LoadConsent() {
  const std::string text = ReadWholeFile(ConsentFile());
  if (text.starts_with("1")) return SENTRY_USER_CONSENT_GIVEN;
  if (text.starts_with("0")) return SENTRY_USER_CONSENT_REVOKED;
  // Empty text or any other first character means the user has not been asked yet, which lets
  // Submit cache rather than discard.
  return SENTRY_USER_CONSENT_UNKNOWN;
}

std::string TimestampNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part below a second: 1.5 s after the epoch is 1500000
  // microseconds, leaves 500000 and prints as 1970-01-01T00:00:01.500000Z.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));
  return text;
}

// Oldest files beyond the age or the total size leave the cache.
void TrimCache() {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(CacheFolder(), error)) {
    if (entry.is_regular_file(error)) entries.push_back(entry);
  }
  // Newest first, so that the running total below uses up the size limit on recent files and the
  // older ones fall out.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    std::error_code e;
    return a.last_write_time(e) > b.last_write_time(e);
  });
  const auto now = fs::file_time_type::clock::now();
  std::size_t total = 0;
  for (const auto& entry : entries) {
    const std::size_t size = static_cast<std::size_t>(entry.file_size(error));
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_write_time(error)).count();
    // Removed files stay in the total, so once the limit is passed everything older goes too. With
    // a limit of 100 and sizes 60, 30, 20 and 5 from the newest on, the totals are 60, 90, 110 and
    // 115: the last two are removed.
    total += size;
    // An age limit of 0 or less turns this test off.
    const bool too_old = sdk->options.cache_max_age_s > 0 && age > sdk->options.cache_max_age_s;
    if (too_old || total > sdk->options.cache_max_size) fs::remove(entry.path(), error);
  }
}

void EmptyCache() {
  std::error_code error;
  // Every entry goes, not only envelopes; a subfolder with content stays, as fs::remove does not
  // descend.
  for (const auto& entry : fs::directory_iterator(CacheFolder(), error)) fs::remove(entry.path(), error);
}

// With sdk->mutex held.
void SendCached() {
  // Consent is not tested here, so callers must have found it given. The limit applies to each
  // file by itself, not to their sum.
  for (CachedEnvelope& envelope : ReadCachedEnvelopes(CacheFolder(), sdk->options.cache_max_size)) {
    if (envelope.body.empty()) {
      std::error_code error;
      fs::remove(envelope.file, error);  // nothing in it to send
    } else {
      EnqueueCachedEnvelope(std::move(envelope));
    }
  }
}

// With sdk->mutex held: the envelope goes out, waits or is dropped.
void Submit(std::string body, const std::string& name) {
  if (!sdk->dsn) return;  // no DSN: nothing leaves the machine
  // Without the consent requirement even a revoked consent does not hold an envelope back. With
  // it, UNKNOWN leads to the cache if that is enabled, and REVOKED always to the discard.
  if (sdk->options.require_consent && sdk->consent != SENTRY_USER_CONSENT_GIVEN) {
    if (sdk->consent == SENTRY_USER_CONSENT_UNKNOWN && sdk->options.cache_keep) {
      std::error_code error;
      fs::create_directories(CacheFolder(), error);
      // ReadCachedEnvelopes picks files by the ".envelope" extension. The temporary that
      // ReplaceFile writes ends in ".envelope.tmp", so a half-written one is not picked up.
      error = safe_files::ReplaceFile(CacheFolder() / (name + ".envelope"), body, safe_files::Durability::kFlushed);
      if (error) {
        Log(SENTRY_LEVEL_WARNING, "envelope not cached: %s", error.message().c_str());
        return;
      }
      // Trimming after the write makes the new file count against the limits; one larger than the
      // whole limit is removed again at once.
      TrimCache();
      Log(SENTRY_LEVEL_DEBUG, "envelope cached until consent is given");
    } else {
      Log(SENTRY_LEVEL_DEBUG, "envelope discarded without user consent");
    }
    return;
  }
  EnqueueEnvelope(std::move(body));
}

// Release, environment, tags and contexts are present even when empty, and ApplyScope relies on
// that for the last two: it indexes a const object, which must have the key. Dist and fingerprint
// appear only when set.
Json ScopeJson(const Scope& scope, const sentry_options_s& options) {
  Json json = Json::object();
  json["release"] = options.release;
  json["environment"] = options.environment;
  if (!options.dist.empty()) json["dist"] = options.dist;
  json["tags"] = scope.tags;
  json["contexts"] = scope.contexts;
  if (!scope.fingerprint.is_null()) json["fingerprint"] = scope.fingerprint;
  return json;
}

// Call with sdk->mutex held after each change of the scope. The whole scope is handed over as
// text, so crash capture does not have to read these structures during a crash.
void PublishScope() { UpdateCrashScope(Dump(ScopeJson(sdk->scope, sdk->options))); }

// Call with sdk->mutex held. Apart from "sdk", which is always overwritten, and the merged tags,
// it only adds what the event lacks.
void ApplyScope(Json& event) {
  const Json scope = ScopeJson(sdk->scope, sdk->options);
  for (const char* key : {"release", "environment", "dist", "fingerprint"}) {
    if (scope.contains(key) && !event.contains(key)) event[key] = scope[key];
  }
  // Tags merge (the event's own win); an event that brings its own contexts
  // keeps exactly those, so that a report can say only what it is about.
  Json tags = scope["tags"];
  // Scope {a:1, b:2} with event {b:3} gives {a:1, b:3}. Tags that are no object are ignored here
  // and replaced if the scope has tags.
  if (event.contains("tags") && event["tags"].is_object()) tags.update(event["tags"]);
  if (!tags.empty()) event["tags"] = std::move(tags);
  if (!event.contains("contexts") && !scope["contexts"].empty()) event["contexts"] = scope["contexts"];
  if (!event.contains("timestamp")) event["timestamp"] = TimestampNow();
  if (!event.contains("platform")) event["platform"] = "native";
  event["sdk"] = Json{{"name", SENTRY_SDK_NAME}, {"version", SENTRY_SDK_VERSION}};
}

// A wide path as this platform names files, in UTF-8, converted without the locale:
// the C locale a program runs in converts no character outside ASCII. Nothing for a
// text that is no Unicode.
std::optional<fs::path> PathOfWide(const wchar_t* text) {
  // A null pointer gives the same empty result as invalid text, so the setters flag both as
  // unusable.
  if (!text) return std::nullopt;
  static_assert(sizeof(wchar_t) == 4, "wide characters are UTF-32 on this platform");
  std::string narrow;
  try {
    // The checked conversion throws on values such as the surrogate 0xD800; U+00E9 becomes the two
    // bytes C3 A9.
    utf8::utf32to8(text, text + std::wcslen(text), std::back_inserter(narrow));
  } catch (const utf8::exception&) {
    return std::nullopt;
  }
  return fs::path(std::move(narrow));
}

}  // namespace

// The logger gets the format and its arguments unexpanded and does the formatting; levels are
// passed on, not filtered. Many calls come with sdk_mutex or sdk->mutex held, so a logger must not
// call back into functions that take them.
void Log(sentry_level_t level, const char* format, ...) {
  if (!logging_enabled.load() || !logger) return;
  va_list args;
  va_start(args, format);
  logger(level, format, args, logger_data);
  va_end(args);
}

// The attachments of the options as envelope items.
std::vector<Item> AttachmentItems(const sentry_options_s& options) {
  std::vector<Item> items;
  for (const fs::path& path : options.attachments) {
    std::error_code error;
    // A file that is missing or not regular is skipped, so it does not cost the event. Files are
    // read anew for each event and carry their content of that moment.
    if (!fs::is_regular_file(path, error)) continue;
    items.push_back(Item{Json{{"type", "attachment"}, {"filename", path.filename().string()},
                              {"attachment_type", "event.attachment"}},
                         ReadWholeFile(path)});
  }
  return items;
}

// Empty also when a DSN text was set but did not parse.
std::string DsnText() { return sdk && sdk->dsn ? sdk->options.dsn : std::string(); }

}  // namespace sentry_standin

using namespace sentry_standin;

// Owned by the caller until sentry_transaction_start, which frees it.
struct sentry_transaction_context_s {
  std::string name;
  std::string operation;
};

// The sampling decision is made once at the start; the JSON is begun there and completed in
// sentry_transaction_finish, which frees the object.
struct sentry_transaction_s {
  Json json;
  bool sampled = false;
};

extern "C" {

// The caller owns the options until sentry_init, which takes them even when it fails. The setters
// below expect a non-null pointer and work on this object only, so they have no effect on a
// running SDK.
sentry_options_t* sentry_options_new(void) { return new sentry_options_s; }
void sentry_options_set_logger(sentry_options_t* o, sentry_logger_function_t f, void* d) {
  o->logger = f;
  o->logger_data = d;
}
void sentry_options_set_logger_enabled_when_crashed(sentry_options_t* o, int e) { o->logger_when_crashed = e != 0; }
void sentry_options_set_debug(sentry_options_t* o, int d) { o->debug = d != 0; }
// Null stands for empty text in the string setters, as a std::string cannot be built from a null
// pointer.
void sentry_options_set_dsn(sentry_options_t* o, const char* dsn) { o->dsn = dsn ? dsn : ""; }
void sentry_options_set_release(sentry_options_t* o, const char* r) { o->release = r ? r : ""; }
void sentry_options_set_environment(sentry_options_t* o, const char* e) { o->environment = e ? e : ""; }
void sentry_options_set_dist(sentry_options_t* o, const char* d) { o->dist = d ? d : ""; }
void sentry_options_set_require_user_consent(sentry_options_t* o, int v) { o->require_consent = v != 0; }
void sentry_options_set_traces_sample_rate(sentry_options_t* o, double r) { o->traces_sample_rate = r; }
void sentry_options_set_shutdown_timeout(sentry_options_t* o, uint64_t ms) { o->shutdown_timeout_ms = ms; }
void sentry_options_set_cache_keep(sentry_options_t* o, int e) { o->cache_keep = e != 0; }
void sentry_options_set_cache_max_size(sentry_options_t* o, size_t b) { o->cache_max_size = b; }
void sentry_options_set_cache_max_age(sentry_options_t* o, time_t s) { o->cache_max_age_s = s; }
void sentry_options_set_crashpad_limit_stack_capture_to_sp(sentry_options_t* o, int e) { o->limit_stack_to_sp = e != 0; }
void sentry_options_set_on_crash(sentry_options_t* o, sentry_crash_function_t f, void* c) {
  o->on_crash = f;
  o->on_crash_data = c;
}
// A path that is no Unicode text makes the start fail rather than name another file.
void sentry_options_add_attachmentw(sentry_options_t* o, const wchar_t* p) {
  if (std::optional<fs::path> path = PathOfWide(p)) {
    o->attachments.push_back(std::move(*path));
  } else {
    o->unusable_path = true;
  }
}
void sentry_options_set_handler_pathw(sentry_options_t* o, const wchar_t* p) {
  std::optional<fs::path> path = PathOfWide(p);
  o->handler_path = path.value_or(fs::path());
  // The flag only accumulates: a later call with a usable path does not clear it, and sentry_init
  // will still fail.
  o->unusable_path |= !path;
}
void sentry_options_set_database_pathw(sentry_options_t* o, const wchar_t* p) {
  std::optional<fs::path> path = PathOfWide(p);
  o->database_path = path.value_or(fs::path());
  o->unusable_path |= !path;
}

int sentry_init(sentry_options_t* options) {
  std::unique_lock lock(sdk_mutex);
  // Taking ownership before the first return frees the options on each failing path, including a
  // second start, which leaves the running SDK as it is.
  auto owned = std::unique_ptr<sentry_options_s>(options);
  if (sdk || !options) return 1;
  logger = options->logger;
  logger_data = options->logger_data;
  // Enabled after the logger and its data are in place, since Log reads them without a lock.
  logging_enabled.store(options->debug);
  std::optional<Dsn> dsn;
  if (!options->dsn.empty()) {
    dsn = ParseDsn(options->dsn);
    if (!dsn) {
      // An invalid DSN does not fail the start: crash reports are still written locally.
      Log(SENTRY_LEVEL_WARNING, "invalid DSN; nothing will be sent");
    }
  }
  if (options->unusable_path) {
    Log(SENTRY_LEVEL_ERROR, "a path of the options is no Unicode text");
    return 1;
  }
  std::error_code error;
  // This creates the database folder itself along with "reports".
  fs::create_directories(options->database_path / "reports", error);
  if (error) {
    Log(SENTRY_LEVEL_ERROR, "cannot create the database folder");
    return 1;
  }
  auto state = std::make_unique<Sdk>();
  // The caller's options are moved from here on, so later code must read sdk->options.
  state->options = std::move(*owned);
  state->dsn = std::move(dsn);
  // Set before the start is complete because LoadConsent finds its file through the global. The
  // exclusive lock keeps other calls from seeing it, and the failure path below resets it before
  // state frees the object.
  sdk = state.get();
  sdk->consent = LoadConsent();
  if (!StartCrashCapture(sdk->options, sdk->dsn, Dump(ScopeJson(sdk->scope, sdk->options)))) {
    Log(SENTRY_LEVEL_ERROR, "crash handler could not be started");
    sdk = nullptr;
    return 1;
  }
  // From here sentry_close is responsible for deleting the object.
  state.release();
  // The transport starts before the cached envelopes are queued for it below.
  if (sdk->dsn) StartTransport(*sdk->dsn, sdk->options.shutdown_timeout_ms);
  if (sdk->consent == SENTRY_USER_CONSENT_GIVEN) {
    std::lock_guard scope_lock(sdk->mutex);
    SendCached();
  }
  Log(SENTRY_LEVEL_INFO, "started; database %s", sdk->options.database_path.string().c_str());
  return 0;
}

int sentry_close(void) {
  // The exclusive lock waits for calls in progress to leave and holds new ones back until sdk is
  // null.
  std::unique_lock lock(sdk_mutex);
  if (!sdk) return 1;
  // Transport and crash capture stop while sdk still exists, and logging is switched off only
  // afterwards, so that messages from stopping can still come out.
  StopTransport(sdk->options.shutdown_timeout_ms);
  StopCrashCapture();
  logging_enabled.store(false);
  delete sdk;
  sdk = nullptr;
  return 0;
}

// Takes neither mutex itself, so waiting here does not hold up other calls.
int sentry_flush(uint64_t timeout_ms) { return FlushTransport(timeout_ms) ? 0 : 1; }

void sentry_user_consent_give(void) {
  std::shared_lock open(sdk_mutex);
  if (!sdk) return;
  std::lock_guard lock(sdk->mutex);
  // Memory first, then the file, then the cached envelopes, all under one lock, so no event can
  // slip into the cache between the change and the sending.
  sdk->consent = SENTRY_USER_CONSENT_GIVEN;
  WriteConsent(sdk->consent);
  SendCached();
}

void sentry_user_consent_revoke(void) {
  std::shared_lock open(sdk_mutex);
  if (!sdk) return;
  std::lock_guard lock(sdk->mutex);
  // The consent changes before the cache is emptied, and the lock is held throughout, so a
  // concurrent capture cannot add a file that survives.
  sdk->consent = SENTRY_USER_CONSENT_REVOKED;
  WriteConsent(sdk->consent);
  EmptyCache();
}

sentry_user_consent_t sentry_user_consent_get(void) {
  std::shared_lock open(sdk_mutex);
  if (!sdk) return SENTRY_USER_CONSENT_UNKNOWN;
  std::lock_guard lock(sdk->mutex);
  return sdk->consent;
}

void sentry_set_tag(const char* key, const char* value) {
  std::shared_lock open(sdk_mutex);
  if (!sdk || !key) return;
  std::lock_guard lock(sdk->mutex);
  // A null value stores an empty text; it does not remove the tag. A repeated key replaces its
  // value.
  sdk->scope.tags[key] = value ? value : "";
  PublishScope();
}

void sentry_set_context(const char* key, sentry_value_t value) {
  // Taken before the checks, so the value is consumed even when no SDK is running.
  Json json = TakeJson(value);
  std::shared_lock open(sdk_mutex);
  if (!sdk || !key) return;
  std::lock_guard lock(sdk->mutex);
  sdk->scope.contexts[key] = std::move(json);
  PublishScope();
}

void sentry_set_fingerprint(const char* fingerprint, ...) {
  Json list = Json::array();
  va_list args;
  va_start(args, fingerprint);
  // The list ends at the first null pointer, so callers must pass one. A null first argument gives
  // an empty list, which counts as set.
  for (const char* part = fingerprint; part; part = va_arg(args, const char*)) list.push_back(part);
  va_end(args);
  std::shared_lock open(sdk_mutex);
  if (!sdk) return;
  std::lock_guard lock(sdk->mutex);
  sdk->scope.fingerprint = std::move(list);
  PublishScope();
}

sentry_uuid_t sentry_capture_event(sentry_value_t event) {
  Json json = TakeJson(event);
  sentry_uuid_t nil{};
  std::shared_lock open(sdk_mutex);
  if (!sdk || !json.is_object()) return nil;
  std::lock_guard lock(sdk->mutex);
  sentry_uuid_t id = NewUuid();
  const std::string hex = UuidHex(id);
  // An id the event brought is replaced: the returned id, the envelope header and the cache file
  // name must agree.
  json["event_id"] = hex;
  ApplyScope(json);
  std::vector<Item> items;
  items.push_back(Item{Json{{"type", "event"}, {"content_type", "application/json"}}, Dump(json)});
  for (Item& item : AttachmentItems(sdk->options)) items.push_back(std::move(item));
  Submit(SerializeEnvelope(Json{{"event_id", hex}, {"sent_at", TimestampNow()}}, items), hex);
  // The id says only that the event was accepted; Submit may have queued, cached or dropped it.
  return id;
}

sentry_transaction_context_t* sentry_transaction_context_new(const char* name, const char* operation) {
  return new sentry_transaction_context_s{name ? name : "", operation ? operation : ""};
}

sentry_transaction_t* sentry_transaction_start(sentry_transaction_context_t* context, sentry_value_t sampling) {
  // The sampling value is consumed and has no influence on the decision below.
  TakeJson(sampling);
  std::unique_ptr<sentry_transaction_context_s> owned(context);
  if (!context) return nullptr;
  auto* tx = new sentry_transaction_s;
  // One generator per thread, so drawing needs no lock.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  double rate = 0.0;
  {
    std::shared_lock open(sdk_mutex);
    if (sdk) rate = sdk->options.traces_sample_rate;
  }
  // The draw lies from 0 up to 1, so rate 0 samples nothing, 0.25 about one in four and 1
  // everything. Without a running SDK the rate stays 0.
  tx->sampled = std::uniform_real_distribution<double>(0.0, 1.0)(generator) < rate;
  const std::string trace = UuidHex(NewUuid());
  tx->json = Json{{"type", "transaction"},
                  {"transaction", context->name},
                  {"start_timestamp", TimestampNow()},
                  {"contexts", {{"trace", {{"trace_id", trace}, {"span_id", trace.substr(0, 16)},
                                           {"op", context->operation}, {"status", "ok"}}}}},
                  {"spans", Json::array()}};
  return tx;
}

sentry_uuid_t sentry_transaction_finish(sentry_transaction_t* tx) {
  // Frees the transaction on every path, also when it was not sampled or the SDK has closed
  // meanwhile.
  std::unique_ptr<sentry_transaction_s> owned(tx);
  sentry_uuid_t nil{};
  std::shared_lock open(sdk_mutex);
  if (!tx || !tx->sampled || !sdk) return nil;
  std::lock_guard lock(sdk->mutex);
  sentry_uuid_t id = NewUuid();
  const std::string hex = UuidHex(id);
  tx->json["event_id"] = hex;
  // The end time; together with "start_timestamp" it gives the duration.
  tx->json["timestamp"] = TimestampNow();
  ApplyScope(tx->json);
  Submit(SerializeEnvelope(Json{{"event_id", hex}, {"sent_at", TimestampNow()}},
                           {Item{Json{{"type", "transaction"}, {"content_type", "application/json"}}, Dump(tx->json)}}),
         hex);
  return id;
}

}  // extern "C"
