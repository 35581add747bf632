// The developer verifications: Verify checks the reporting path itself;
// the fixtures make every kind of ending the incident side must classify.
#include <chrono>
#include <stdexcept>
#include <thread>

#include <vantor/logging.h>

#include "crash_report/guest_crash.h"
#include "diagnostics/channel.h"
#include "platform/faults.h"
#include "platform/process.h"
#include "reporting/reporting.h"

namespace quenmark::reporting {
namespace {

// Low address in the first page, which is normally unmapped, so a write there faults.
constexpr std::uintptr_t kFixtureFaultAddress = 1;
constexpr std::uint32_t kVerificationGuestAddress = 0x82000000;
// Lane numbers for MarkProgress and SetLaneBusy. Both hang fixtures keep the first moving; only
// "automatic-hang" marks the second busy.
constexpr std::uint32_t kLaneUi = 0;
constexpr std::uint32_t kLaneTranslator = 2;

spdlog::logger* Core() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

// Records the requested exit before reporting shuts down, then leaves with code 0. It does not
// return, so nothing after a call to it runs.
[[noreturn]] void EndNormally() {
  incidents::RecordRequestedExit("verification-normal");
  Shutdown();
  platform::ExitProcess(0);
}

void Wait(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Recurses without end on purpose: the stack-overflow fixture.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) void Overflow(int depth) {
  // Each frame takes at least 16 KiB, so a stack of 8 MiB, for example, is used up after about 512
  // calls. volatile keeps the writes from being dropped.
  volatile char block[16 * 1024];
  block[0] = static_cast<char>(depth);
  Overflow(depth + 1);
  // Work after the call keeps it from being a tail call, which could run as a loop in one frame
  // and never overflow.
  block[1] = block[0];
}
#pragma GCC diagnostic pop

// Withdraws consent, then asks for it again in the same process. The second call is expected to
// return false; true is recorded as a fatal, and the fixture still goes on to its normal end.
void Revoke() {
  SetConsent(false);
  if (SetConsent(true)) incidents::RecordFatal("consent-test", "re-enable incorrectly reused revoked session");
}

}  // namespace

// IsActive is asked first, so the library's consent is read only while reporting runs. "crash" and
// "fatal" go to an abort; "error" is the one value that can return true.
bool Verify(std::string_view value) {
  if (!IsActive() || sentry_user_consent_get() != SENTRY_USER_CONSENT_GIVEN) return false;
  if (value == "crash") {
    if (auto* log = Core()) log->error("[sentry] Triggering requested verification crash (abort)");
    // An abort runs no ordinary cleanup, so a line still buffered would be lost without this
    // flush.
    vantor::FlushLogging();
    platform::AbortProcess();
  }
  if (value == "fatal") {
    // The tag goes on the library's scope, so it is set before the critical line and the abort;
    // later events carry it too.
    sentry_set_tag("setup_verification", "true");
    if (auto* log = Core()) {
      log->critical("[FATAL] Quenmark Sentry verification fatal at guest address 0x{:08X}", kVerificationGuestAddress);
    }
    if (auto logger = vantor::GetLogger()) logger->flush();
    platform::AbortProcess();
  }
  if (value != "error") return false;
  std::string text;
  try {
    throw std::runtime_error("Quenmark Sentry verification error");
  } catch (const std::runtime_error& error) {
    // Copied because what() is valid only while the exception lives.
    text = error.what();
  }
  sentry_value_t event = sentry_value_new_event();
  sentry_value_set_by_key(event, "level", sentry_value_new_string("error"));
  sentry_value_t exception = sentry_value_new_exception("std::runtime_error", text.c_str());
  // With null and 0 the library captures the current stack, so the trace shows this call, not the
  // throw.
  sentry_value_set_stacktrace(exception, nullptr, 0);
  sentry_event_add_exception(event, exception);
  sentry_set_tag("setup_verification", "true");
  // Capturing takes over the event, as adding took over the exception, so neither is released
  // here.
  const sentry_uuid_t id = sentry_capture_event(event);
  // 36 characters of UUID text and the terminator.
  char id_text[37];
  sentry_uuid_as_string(&id, id_text);
  if (auto* log = Core()) log->info("[sentry] Verification event {}: {}", id_text, text);
  // A nil id means the event was dropped. Any other id says it was accepted, not that it has been
  // delivered.
  return !sentry_uuid_is_nil(&id);
}

// An empty value leaves before anything is recorded. An unknown one still gets its "begin" event,
// then falls through to false.
bool RunVerificationFixture(std::string_view value) {
  if (value.empty()) return false;
  platform::SetErrorMode();
  incidents::RecordEvent("developer-verification", "begin", value, 0);
  if (value == "abort") platform::AbortProcess();
  if (value == "access-violation") platform::FaultByWrite(kFixtureFaultAddress);
  if (value == "worker-av") {
    // The fault happens off the calling thread, which waits in join meanwhile.
    std::thread worker([] { platform::FaultByWrite(kFixtureFaultAddress); });
    worker.join();
    return false;
  }
  if (value == "observer-av") {
    // Installed before the write so that the handler is in place for this fault;
    // "access-violation" makes the same write without installing it here.
    crash_report::InstallFaultHandler();
    platform::FaultByWrite(kFixtureFaultAddress);
  }
  if (value == "illegal") platform::RaiseIllegalInstruction();
  if (value == "fast-fail") platform::FailFast();
  if (value == "stack-overflow") Overflow(0);
  // Unlike EndNormally, records no requested exit and leaves with a non-zero code.
  if (value == "exit") {
    Shutdown();
    platform::ExitProcess(77);
  }
  // The fatal comes before the shutdown's "begin", which gets no "end" here. The blocked form adds
  // a snapshot request and four seconds between that "begin" and the real Shutdown.
  if (value == "stop" || value == "shutdown-blocked") {
    incidents::RecordFatal("verification-original-gpu-error", R"({"hresult":2289696773,"operation":"fixture"})");
    incidents::RecordEvent("renderer-shutdown", "begin", "", 0);
    if (value == "shutdown-blocked") {
      incidents::RequestSnapshot();
      Wait(std::chrono::seconds(4));
    }
    Shutdown();
    platform::ExitProcess(88);
  }
  if (value == "hang") {
    incidents::RecordEvent("compiler-fixture", "begin", "manual live collection while UI progress continues", 0);
    incidents::RequestSnapshot();
    // 40 steps of 100 ms: the UI lane progresses for about 4 s while the compiler activity stays
    // open.
    for (int i = 0; i < 40; ++i) {
      incidents::MarkProgress(kLaneUi);
      Wait(std::chrono::milliseconds(100));
    }
    incidents::RecordEvent("compiler-fixture", "end", "", 0);
    EndNormally();
  }
  if (value == "automatic-hang") {
    incidents::SetLaneBusy(kLaneTranslator, true);
    incidents::RecordEvent("translator-fixture", "begin", "UI progresses while translator activity remains unfinished",
                           0);
    // 1300 steps of 100 ms, about 130 s, with the translator lane busy and never marked. No
    // snapshot is requested here, unlike in "hang".
    for (int i = 0; i < 1300; ++i) {
      incidents::MarkProgress(kLaneUi);
      Wait(std::chrono::milliseconds(100));
    }
    incidents::RecordEvent("translator-fixture", "end", "", 0);
    incidents::MarkProgress(kLaneTranslator);
    incidents::SetLaneBusy(kLaneTranslator, false);
    EndNormally();
  }
  if (value == "revoke") {
    Revoke();
    EndNormally();
  }
  if (value == "revoke-pending") {
    // The result is ignored: the revoke follows whether or not an event was captured.
    Verify("error");
    Wait(std::chrono::milliseconds(750));
    Revoke();
    EndNormally();
  }
  if (value == "remote-failure") {
    incidents::RecordFatal("verification-renderer-failure", "controlled fixture; no GPU failure is being asserted");
    // The empty facts mean none. A failed capture returns false with the fatal already recorded.
    if (!CaptureRendererFailure("verification-renderer-failure", "controlled fixture; no game data", {})) return false;
    EndNormally();
  }
  if (value == "normal") EndNormally();
  return false;
}

}  // namespace quenmark::reporting
