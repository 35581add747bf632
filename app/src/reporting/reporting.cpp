/*
 * Runs crash and failure capture through the Sentry SDK, keeping local capture apart from
 * permission to upload. Initialize calls Start while nothing is running and afterwards only passes
 * on the consent choice. Start selects the DSN and attachments by consent mode, starts the SDK and
 * then sets the flags in ProcessState that SetConsent, CaptureRendererFailure and Shutdown test.
 * The SDK calls back into OnCollectorLog with its own messages and into OnCrash, which adds guest
 * registers and the fault address to the event. Results are also written to the incident records.
 */
#include "reporting/reporting.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <vantor/cvar.h>
#include <vantor/logging.h>
#include <vantor/memory.h>
#include <vantor/ppc_context.h>
#include <vantor/thread.h>
#include <vantor/thread_state.h>

#include "crash_report/guest_crash.h"
#include "diagnostics/channel.h"
#include "diagnostics/log_sink.h"
#include "diagnostics/report_context.h"
#include "diagnostics/session.h"
#include "platform/environment.h"
#include "platform/signal_facts.h"
#include "platform/wide_path.h"
#include "reporting/state.h"

namespace fs = std::filesystem;

namespace quenmark::reporting {
namespace {

// Longer collector messages are cut to 767 characters plus the terminator.
constexpr std::size_t kCollectorLogBytes = 768;
constexpr std::size_t kRendererTextLimit = 4096;
constexpr std::uint64_t kShutdownTimeoutMs = 2000;
constexpr time_t kCacheMaxAge = 14 * 24 * 60 * 60;
constexpr double kTracesSampleRate = 0.1;

spdlog::logger* Core() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

// Unset and empty variables both come back empty, so callers treat them alike.
std::string EnvironmentText(const char* name) {
  return platform::GetEnvironmentVariable(name).value_or(std::string());
}

std::string Hex(std::uint64_t value) { return fmt::format("0x{:X}", value); }

void SetString(sentry_value_t object, const char* key, const std::string& text) {
  sentry_value_set_by_key(object, key, sentry_value_new_string(text.c_str()));
}

// The object under key, created when absent.
sentry_value_t ObjectMember(sentry_value_t parent, const char* key) {
  sentry_value_t member = sentry_value_get_by_key(parent, key);
  if (sentry_value_is_null(member)) {
    // The parent takes ownership of the new object. Reading it back yields a borrowed reference,
    // which callers may fill but must not release.
    sentry_value_set_by_key(parent, key, sentry_value_new_object());
    member = sentry_value_get_by_key(parent, key);
  }
  return member;
}

// Not-found family: the handler is missing rather than unreadable.
bool IsNotFound(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::filename_too_long || error == std::errc::invalid_argument;
}

// Separates a missing handler, which gives false, from one that cannot be examined, such as under
// a folder without search permission, which throws and ends up in Initialize's catch. The link
// itself is examined, so a symbolic link to a handler counts as absent.
bool HandlerPresent(const fs::path& handler) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(handler, error);
  if (error) {
    if (IsNotFound(error)) return false;
    throw fs::filesystem_error("Cannot inquire the crash handler", handler, error);
  }
  return fs::is_regular_file(status);
}

bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  // A failed query yields a status that is not a regular file, so errors read as false and nothing
  // is thrown.
  return fs::is_regular_file(fs::symlink_status(path, error));
}

fs::path DatabaseFolder(const fs::path& cache_folder) {
  const fs::path session = incidents::SessionDirectory();
  if (!session.empty()) return session / "capture";
  // Without a session folder the name is the wall clock in 100-nanosecond ticks, 10,000,000 per
  // second, so that separate starts get separate databases.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() / 100;
  return cache_folder / "sentry-local" / std::to_string(ticks);
}

const char* TransportState(ConsentMode mode) {
  switch (mode) {
    case ConsentMode::kLocalOnly: return "local-only";
    case ConsentMode::kPending: return "pending";
    default: return "authorized";
  }
}

const char* UploadsText(ConsentMode mode) {
  switch (mode) {
    case ConsentMode::kLocalOnly: return "disabled";
    case ConsentMode::kPending: return "pending consent";
    default: return "enabled";
  }
}

// The first rotating file sink of the runtime's main logger.
std::optional<fs::path> RotatingLogFile() {
  std::shared_ptr<spdlog::logger> logger = vantor::GetLogger();
  if (!logger) return std::nullopt;
  for (const spdlog::sink_ptr& sink : logger->sinks()) {
    if (auto file = std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(sink)) {
      return fs::path(file->filename());
    }
  }
  return std::nullopt;
}

// Prepares the folder and options, starts the SDK and only then publishes the state. Returns false
// with the reason recorded when the handler is missing or the SDK refuses to start; file system
// and path conversion errors leave as exceptions for Initialize to catch.
bool Start(const fs::path& executable_folder, const fs::path& cache_folder, std::string_view version,
           ConsentMode mode) {
  State& state = ProcessState();
  const fs::path handler = executable_folder / kHandlerName;
  const fs::path database = DatabaseFolder(cache_folder);
  if (!HandlerPresent(handler)) {
    if (auto* log = Core()) log->warn("[sentry] Crashpad handler missing; reporting unavailable");
    incidents::SetCollectorState(false, "crashpad-handler-missing");
    return false;
  }
  fs::create_directories(database);
  const std::string release = BuiltRelease(version);
  // SENTRY_RELEASE replaces only the release given to the SDK; the incident metadata and the log
  // line below keep the built one.
  const std::string sdk_release = EnvironmentText("SENTRY_RELEASE").empty() ? release : EnvironmentText("SENTRY_RELEASE");
  const std::string environment =
      EnvironmentText("SENTRY_ENVIRONMENT").empty() ? "production" : EnvironmentText("SENTRY_ENVIRONMENT");

  sentry_options_t* options = sentry_options_new();
  // The SDK passes messages to this logger only in debug mode, hence the debug option below.
  // Logging is switched off once a crash is being handled, so OnCollectorLog does not write
  // incident events from there.
  sentry_options_set_logger(options, OnCollectorLog, nullptr);
  sentry_options_set_logger_enabled_when_crashed(options, 0);
  sentry_options_set_debug(options, 1);
  // Set even when empty: sentry_options_new has already taken SENTRY_DSN from the environment, and
  // this call overrides it in local-only mode.
  sentry_options_set_dsn(options, DsnForMode(mode).c_str());
  sentry_options_set_release(options, sdk_release.c_str());
  sentry_options_set_environment(options, environment.c_str());
  sentry_options_set_dist(options, BuildRevision());
  // Makes the SDK hold back uploads until consent is given, which pending mode relies on.
  sentry_options_set_require_user_consent(options, 1);
  sentry_options_set_traces_sample_rate(options, kTracesSampleRate);
  sentry_options_set_shutdown_timeout(options, kShutdownTimeoutMs);
  sentry_options_set_cache_keep(options, 2);
  sentry_options_set_cache_max_size(options, kCacheMaxSize);
  sentry_options_set_cache_max_age(options, kCacheMaxAge);
  sentry_options_set_crashpad_limit_stack_capture_to_sp(options, 1);
  sentry_options_set_on_crash(options, OnCrash, nullptr);

  const fs::path session = incidents::SessionDirectory();
  // Attachments travel with uploaded events, so local-only mode adds none. The session log below
  // is still tied to the incident in every mode.
  if (mode != ConsentMode::kLocalOnly && !session.empty()) {
    sentry_options_add_attachmentw(options, platform::WidePath(session / "channel.bin").c_str());
  }
  if (std::optional<fs::path> log_file = RotatingLogFile()) {
    incidents::AttachSessionLog(*log_file);
    if (mode != ConsentMode::kLocalOnly) sentry_options_add_attachmentw(options, platform::WidePath(*log_file).c_str());
  }
  sentry_options_set_handler_pathw(options, platform::WidePath(handler).c_str());
  sentry_options_set_database_pathw(options, platform::WidePath(database).c_str());
  // sentry_init takes ownership of the options whether or not it succeeds, so they must not be
  // used or freed from here on.
  if (sentry_init(options) != 0) {
    if (auto* log = Core()) log->warn("[sentry] Initialization failed; continuing without reporting");
    incidents::SetCollectorState(false, "sentry-init-failed");
    return false;
  }

  state.initialized.store(true);
  // Decided once per start: a session begun as local-only has no DSN, so SetConsent refuses to
  // give consent later.
  state.consent_allowed.store(mode != ConsentMode::kLocalOnly);
  state.revoked.store(false);
  // Pending mode makes neither call and leaves the decision to a later SetConsent.
  if (mode == ConsentMode::kLocalOnly) sentry_user_consent_revoke();
  if (mode == ConsentMode::kAuthorized) sentry_user_consent_give();
  incidents::SetCollectorState(true, "Crashpad initialized synchronously; local capture independent of upload");

  incidents::RecordMetadata("fast_fail_coverage",
                            IsRegularFile(executable_folder / kSidecarName)
                                ? "WER sidecar present; registration diagnostics recorded; runtime coverage is not "
                                  "guaranteed"
                                : "WER sidecar missing; fast-fail dump coverage unavailable");
  incidents::RecordMetadata("release", release);
  incidents::RecordMetadata("guest_register_policy",
                            "published PPCContext; compiler-local values may differ; LR is not the native PC");
  incidents::RecordMetadata("session_id", incidents::SessionId());
  incidents::RecordEvent("transport", TransportState(mode),
                         "database isolated per session; old sessions never reopened for upload", 0);

  sentry_set_tag("application", "quenmark");
  sentry_set_tag("build_revision", BuildRevision());
  sentry_set_tag("session_id", incidents::SessionId().c_str());
  report_context::ApplyStored();

  sentry_transaction_context_t* context = sentry_transaction_context_new("Application startup", "app.start");
  // Starting consumes the context. The transaction is parked in the state until
  // FinishStartupTransaction takes it out.
  state.startup_transaction.store(sentry_transaction_start(context, sentry_value_new_null()));
  if (auto* log = Core()) {
    log->info("[sentry] Local capture ready; uploads {}; release {}; incident {}", UploadsText(mode), release,
              incidents::SessionId());
  }
  return true;
}

}  // namespace

const char* BuildRevision() { return QUENMARK_BUILD_REVISION; }

std::string BuiltRelease(std::string_view version) {
  return fmt::format("quenmark@{}+{}", version.empty() ? std::string_view("dev") : version, BuildRevision());
}

// Local-only is tested first, so neither source can give that mode an upload target. Otherwise a
// non-empty environment variable wins over the configuration flag.
std::string DsnForMode(ConsentMode mode) {
  if (mode == ConsentMode::kLocalOnly) return {};
  std::string dsn = EnvironmentText("SENTRY_DSN");
  if (!dsn.empty()) return dsn;
  return vantor::cvar::GetFlagByName("crash_reporting_dsn");
}

bool Initialize(const fs::path& executable_folder, const fs::path& cache_folder, std::string_view version,
                ConsentMode mode) {
  report_context::InstallLogSink();
  // When already running, only consent can change: pending leaves it as it is, authorized tries to
  // give it, and local-only revokes it for the rest of the session. Folders and version are
  // ignored.
  if (ProcessState().initialized.load()) {
    if (mode == ConsentMode::kPending) return true;
    return SetConsent(mode == ConsentMode::kAuthorized);
  }
  // Reporting is optional, so a failed start is logged and recorded but does not stop the program.
  // The initialized flag stays false, and a later call tries again.
  try {
    return Start(executable_folder, cache_folder, version, mode);
  } catch (const std::exception& failure) {
    if (auto* log = Core()) log->warn("[sentry] Reporting unavailable: {}", failure.what());
    incidents::SetCollectorState(false, failure.what());
    return false;
  }
}

// Consent can be given and withdrawn, but not given again: give, revoke, give returns true, true,
// false. False also results before initialization and when giving consent in a local-only session.
bool SetConsent(bool give) {
  State& state = ProcessState();
  if (!state.initialized.load()) return false;
  if (give) {
    if (!state.consent_allowed.load() || state.revoked.load()) return false;
    // Repeated giving succeeds without recording a second authorization event.
    if (sentry_user_consent_get() == SENTRY_USER_CONSENT_GIVEN) return true;
    sentry_user_consent_give();
    incidents::RecordEvent("transport", "authorized", "given during the session; uploads from this session only", 0);
    return true;
  }
  // The flag is set before the SDK call, so CaptureRendererFailure on another thread already stops
  // while the revocation is under way.
  state.revoked.store(true);
  sentry_user_consent_revoke();
  incidents::RecordEvent("transport", "revoked",
                         "new uploads disabled; in-flight upload may already have arrived; re-enable requires a new "
                         "session",
                         0);
  return true;
}

void FinishStartupTransaction() {
  // The exchange hands the pointer to one caller only, so the transaction is finished once even if
  // Shutdown and the end of startup meet.
  if (sentry_transaction_t* transaction = ProcessState().startup_transaction.exchange(nullptr)) {
    sentry_transaction_finish(transaction);
  }
}

void Shutdown() {
  // Clearing the flag by exchange lets one caller close the SDK; repeated calls, and calls before
  // a successful start, do nothing. The startup transaction must be finished before the close,
  // while the SDK can still accept it.
  if (!ProcessState().initialized.exchange(false)) return;
  FinishStartupTransaction();
  sentry_close();
}

// Sends nothing unless the SDK runs and consent is given and not revoked. True means that the SDK
// accepted the event and gave it an id, not that it arrived.
bool CaptureRendererFailure(std::string_view operation, std::string_view evidence, const RendererFailure& facts) {
  const State& state = ProcessState();
  if (!state.initialized.load() || state.revoked.load() || sentry_user_consent_get() != SENTRY_USER_CONSENT_GIVEN) {
    return false;
  }
  const std::string operation_text(operation);
  sentry_value_t event = sentry_value_new_event();
  SetString(event, "level", "error");
  SetString(event, "message", "Native renderer failure: " + operation_text);
  sentry_value_t failure = sentry_value_new_object();
  SetString(failure, "operation", operation_text);
  SetString(failure, "evidence", std::string(report_context::CutText(evidence, kRendererTextLimit)));
  // Zero means the fact is unknown, so it is left out and not reported as 0x0.
  if (facts.lr) SetString(failure, "lr", Hex(facts.lr));
  if (facts.guest_thread) SetString(failure, "guest_thread", Hex(facts.guest_thread));
  if (facts.address) SetString(failure, "address", Hex(facts.address));
  if (facts.value) SetString(failure, "value", Hex(facts.value));
  if (!facts.shutdown.empty()) {
    SetString(failure, "shutdown", std::string(report_context::CutText(facts.shutdown, kRendererTextLimit)));
  }
  sentry_value_t contexts = sentry_value_new_object();
  sentry_value_set_by_key(contexts, "renderer_failure", failure);
  sentry_value_set_by_key(event, "contexts", contexts);
  sentry_value_t thread = sentry_value_new_thread(vantor::thread::current_thread_system_id(), report_context::ThreadRole());
  // A null list of addresses makes the SDK record the calling thread's current stack.
  sentry_value_set_stacktrace(thread, nullptr, 0);
  sentry_event_add_thread(event, thread);
  // Groups events by operation alone, so failures of one operation with different evidence or
  // addresses fall into one issue.
  sentry_value_t fingerprint = sentry_value_new_list();
  sentry_value_append(fingerprint, sentry_value_new_string("renderer-failure"));
  sentry_value_append(fingerprint, sentry_value_new_string(operation_text.c_str()));
  sentry_value_set_by_key(event, "fingerprint", fingerprint);
  const sentry_uuid_t id = sentry_capture_event(event);
  // 36 characters of UUID text and the terminator.
  char text[37];
  sentry_uuid_as_string(&id, text);
  incidents::RecordMetadata("remote_event_id", text);
  // Waits up to 500 ms for the upload, which holds up the calling thread.
  sentry_flush(500);
  return !sentry_uuid_is_nil(&id);
}

void OnCollectorLog(sentry_level_t level, const char* format, va_list args, void*) {
  char text[kCollectorLogBytes];
  std::vsnprintf(text, sizeof text, format, args);
  // Warnings, errors and fatal messages are all recorded as "warning". Lower levels are dropped
  // unless they mention WER, which keeps the registration diagnostics.
  if (level > SENTRY_LEVEL_INFO) {
    incidents::RecordEvent("collector-diagnostic", "warning", text, 0);
  } else if (std::string_view(text).find("WER") != std::string_view::npos) {
    incidents::RecordEvent("collector-diagnostic", "info", text, 0);
  }
}

// Runs inside the crash handling of the crashing thread: texts are formatted
// into local buffers and the values come from the library's crash arena.
sentry_value_t OnCrash(const sentry_ucontext_t* context, sentry_value_t event, void*) {
  // Shared by every hex call, each overwriting the last, so a result must be used before the next
  // call; set copies it at once. The longest text, 0x and 16 digits plus the terminator, takes 19
  // bytes.
  char text[32];
  auto hex = [&text](std::uint64_t value) {
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
  };
  auto set = [](sentry_value_t object, const char* key, const char* value) {
    sentry_value_set_by_key(object, key, sentry_value_new_string(value));
  };
  const char* role = report_context::ThreadRole();
  set(ObjectMember(event, "tags"), "thread_role", role);
  sentry_value_t guest = sentry_value_new_object();
  set(guest, "role", role);
  // Stays 0 unless an access violation supplies an address; the guest translation further down is
  // then skipped.
  std::uint64_t fault_address = 0;
  if (context) {
    const platform::SignalFacts facts = platform::DescribeSignal(context->signum, context->siginfo, context->user_context);
    set(guest, "host_pc", hex(facts.address));
    if (facts.sent) {
      char sender[40];
      std::snprintf(sender, sizeof sender, "sent by process %u", facts.sender_pid);
      set(guest, "signal", sender);
    } else if (facts.access_violation) {
      set(guest, "access",
          facts.access == 0 ? "read" : facts.access == 1 ? "write" : facts.access == 8 ? "execute" : "other");
      if (facts.fault_address) {
        fault_address = facts.fault_address;
        set(guest, "fault_address", hex(fault_address));
      }
    }
  }
  // A thread without guest state still reports its role and host facts.
  if (vantor::runtime::ThreadState* thread = vantor::runtime::ThreadState::Get()) {
    set(guest, "thread", hex(thread->thread_id()));
    if (const PPCContext* registers = thread->context()) {
      set(guest, "lr", hex(registers->lr));
      // Can be reused for each register because the SDK copies the key.
      char key[8];
      for (int i = 0; i < crash_report::kPublishedRegisters; ++i) {
        std::snprintf(key, sizeof key, "r%d", i);
        set(guest, key, hex(crash_report::PublishedRegister(*registers, i)));
      }
    }
    if (thread->memory() && fault_address) {
      // Translates a host address into a guest one within the 4 GiB above the memory base: base
      // 0x100000000 and fault 0x182000010 give 0x82000010. Testing against the base first keeps
      // the unsigned subtraction from wrapping.
      const auto base = reinterpret_cast<std::uint64_t>(thread->memory()->virtual_membase());
      if (fault_address >= base && fault_address - base <= 0xFFFFFFFFull) set(guest, "fault_guest", hex(fault_address - base));
    }
  }
  sentry_value_set_by_key(ObjectMember(event, "contexts"), "guest", guest);
  // The returned event is the one the SDK goes on to report; a null value would discard it.
  return event;
}

}  // namespace quenmark::reporting
