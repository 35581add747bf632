/*
 * Brings the native renderer to an orderly end and exits the process. A stop either starts at
 * once, as when CheckHookResult sees a failed hook, or is stored in the one shared request and
 * begun by the thread that later calls TakeStopRequest. StopInOrder claims the stop, records the
 * subsystems' counters while they still exist and goes through StopWithCode to StopProcess, which
 * shuts the dispatchers down and exits. One thread owns the stop; another that reaches ClaimStop
 * is parked there, so the release runs on a single thread.
 */
#include "gpu/host/stop.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "gpu/d3d/constant_shadow.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/diagnostics/frame_measurement.h"
#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/host/close_in_order.h"
#include "gpu/host/core_log.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_completion.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/hook_monitor.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/outside.h"
#include "gpu/resources/guest_buffers.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_registry.h"
#include "gpu/shaders/guest_shaders.h"
#include "gpu/host/pipeline_precompile.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "vantor/logging.h"
#include "vantor/ppc_context.h"
#include "vantor/system/xthread.h"
#include "vantor/thread.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

using host::CoreLogger;

// The system id of the thread that owns the stop, or 0 while there is none. Nothing here sets it
// back, so ownership is final.
std::atomic<std::uint32_t> stop_owner{0};
std::atomic<StopHandler> stop_handler{nullptr};
std::atomic<std::uint32_t> parked{0};

// There is one slot: a newer request overwrites the reason and code of one not yet taken. The
// mutex guards the plain fields; the atomic flag is set after they are filled, so that pollers can
// look without locking.
struct StopRequest {
  std::mutex mutex;
  std::string reason;
  int code = 0;
  bool close = false;  // the window close's request: taking it parks the render thread
  std::int64_t requested_ns = 0;
  std::atomic<bool> pending{false};
};

constexpr std::int64_t kFallbackTakeNs = 12'000'000'000;

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

StopRequest& Request() {
  static StopRequest request;
  return request;
}

// Answers 0 on a thread without a guest thread state, such as a plain host thread.
std::uint32_t GuestThreadId() {
  const auto* state = vantor::runtime::ThreadState::Get();
  return state != nullptr ? state->thread_id() : 0;
}

bool MonitorOn() {
  // Fixed at the first call, so EnterHook and LeaveHook cannot disagree halfway through a hook.
  static const bool on = DiagnosticsRequested();
  return on;
}

// The neighbours whose counters the stop records; each answers no members
// until its subsystem exists.
void Record(std::string_view kind, const std::string& members) {
  // Empty members still produce a record, marked as not available, so the journal shows that the
  // subsystem was asked.
  host::RecordJournal(kind, members.empty() ? std::string(R"("available":false)") : members);
}

}  // namespace

// The returned token is the guest thread id and belongs in the matching LeaveHook call; with the
// monitor off it is 0 and LeaveHook ignores it.
std::uint32_t EnterHook(std::string_view label) {
  if (!MonitorOn()) return 0;
  const std::uint32_t thread = GuestThreadId();
  Hooks().Enter(label, thread);
  return thread;
}

void LeaveHook(std::uint32_t token) {
  if (!MonitorOn()) return;
  Hooks().Leave(token);
}

// Only stores the request; the stop itself begins when a thread calls TakeStopRequest. False means
// that nothing was stored, because the native renderer is off or no device has been published.
bool RequestStop(std::string_view reason, int code) {
  DeviceOwner* owner = CurrentDeviceOwner();
  if (!NativeOn() || owner == nullptr || !owner->published()) return false;
  auto& request = Request();
  {
    std::lock_guard lock(request.mutex);
    request.reason.assign(reason);
    request.code = code;
  }
  request.pending.store(true, std::memory_order_release);
  host::RecordJournal("native-d3d-stop-request",
                      fmt::format(R"("reason":{},"code":{})", host::JsonString(reason), code));
  return true;
}

// The close test leaves a close request untaken for 12 s, so the close's
// fallback runs first. Call with the request's mutex held.
bool HeldForCloseFallback(const StopRequest& request) {
  // Only close requests are held. One made at 0 s is still held at 11.9 s and is free at exactly
  // 12 s, since the comparison is strict.
  return request.close && CloseTestFallback() && SteadyNs() - request.requested_ns < kFallbackTakeNs;
}

void TakeStopRequest(const PPCContext* ctx) {
  auto& request = Request();
  // The usual case, with no request, costs one atomic load and no lock.
  if (!request.pending.load(std::memory_order_acquire)) return;
  std::string reason;
  int code = 0;
  bool close = false;
  {
    std::lock_guard lock(request.mutex);
    // Returns with the flag still set, so a later call tests the same request again.
    if (HeldForCloseFallback(request)) return;
    // Two threads can both pass the first check; the exchange lets just one of them carry the
    // request out.
    if (!request.pending.exchange(false)) return;
    reason = request.reason;
    code = request.code;
    close = request.close;
  }
  host::RecordJournal("native-d3d-stop-request-taken",
                      fmt::format(R"("reason":{},"code":{},"lr":{},"close":{})", host::JsonString(reason), code,
                                  ctx != nullptr ? ctx->lr : 0, close));
  if (close) ParkRenderThread(ctx);
  if (MeasureSwapCount() > 0) WriteMeasureFrames(true);
  StopInOrder(ctx, reason, code);
}

// A missing dispatcher counts as a pending stop, so that a caller does not go on waiting for work
// nobody will finish. The failure text is fetched only to learn whether there is one.
bool StopPending() {
  Dispatcher* dispatcher = host::ActiveDispatcher();
  if (dispatcher == nullptr) return true;
  std::string text;
  if (dispatcher->PostedFailure(text)) return true;
  if (host::frame_completion::Closing()) return true;
  auto& request = Request();
  if (!request.pending.load(std::memory_order_acquire)) return false;
  // A close request the close test holds back is not pending yet: the swaps
  // (and their previous-frame waits) go on until the fallback's close takes
  // the stop ownership and parks the render thread.
  std::lock_guard lock(request.mutex);
  return !HeldForCloseFallback(request);
}

void RecordPostedFailure(std::string_view stop_point) {
  Dispatcher* dispatcher = host::ActiveDispatcher();
  std::string summary;
  if (dispatcher == nullptr || !dispatcher->PostedFailure(summary)) return;
  host::RecordJournal("native-d3d-posted-failure",
                      fmt::format(R"("stop_point":{},"evidence":{})", host::JsonString(stop_point),
                                  host::JsonValueOrString(summary)));
}

// A true result passes through. Otherwise the stop reason is the device owner's own failure,
// "device-owner-unknown" when it has noted none, or "device-owner-missing" without an owner.
void CheckHookResult(const PPCContext* ctx, bool result) {
  if (result) return;
  DeviceOwner* owner = CurrentDeviceOwner();
  const char* reason = owner == nullptr ? "device-owner-missing"
                       : owner->failure() != nullptr ? owner->failure()
                                                     : "device-owner-unknown";
  StopInOrder(ctx, reason, 88);
}

void SetStopHandler(StopHandler handler) { stop_handler.store(handler); }

void StopInOrder(const PPCContext* ctx, std::string_view reason, int code) {
  // The handler runs first, before ownership is settled; if it returns, the stop goes on as usual.
  if (const StopHandler handler = stop_handler.load()) handler(reason, code);
  if (MeasureSwapCount() > 0 && IsMeasureThread()) WriteMeasureFrames(true);
  // A latecomer parks here, before it can add its own incident and log line to a stop already
  // owned. Two threads that both still see no owner are separated by ClaimStop below.
  host::ParkIfStopOwnedElsewhere(reason, ctx);
  if (!host::IsCompletionStop(reason)) host::IncidentFatal(reason, "");
  if (auto* logger = CoreLogger()) logger->error("[quenmark] Native renderer stopping: {}", reason);
  // Flushed early, so the reason is written out even if a later step hangs.
  vantor::FlushLogging();
  host::ClaimStop(reason, ctx);
  // Frame completion is closed before the counters are collected. StopProcess closes it again and
  // repeats the claim, so both must bear a second call from the owner.
  host::frame_completion::Close();
  DeviceOwner* owner = CurrentDeviceOwner();
  if (owner != nullptr && owner->published()) owner->RecordTotals();
  Record("native-d3d-resources-at-stop", ResourceCounts());
  host::RecordJournal("native-d3d-concurrency", Hooks().Report(MonitorOn()));
  std::string shaders;
  Record("native-d3d-shaders", ShaderCounts(shaders));
  Record("native-d3d-state-shadow", StateShadowCounts());
  Record("native-d3d-textures", TextureCounts());
  Record("native-d3d-buffers", BufferCounts());
  Dispatcher* dispatcher = host::ActiveDispatcher();
  // These statistics come from the dispatcher, so they have to be taken before ReleaseAtStop shuts
  // it down. Without a dispatcher the two records are left out altogether.
  if (dispatcher != nullptr) {
    std::string batches, translation;
    dispatcher->DrawStats(batches);
    dispatcher->StageStats(translation);
    Record("native-d3d-draw-batches", batches);
    Record("native-d3d-translation", translation);
  }
  RecordPipelines();
  if (dispatcher != nullptr) {
    std::string summary;
    // Asked again at this point to catch a failure posted since the stop began; the record has its
    // own kind to tell it from RecordPostedFailure's.
    if (dispatcher->PostedFailure(summary)) {
      host::RecordJournal("native-d3d-posted-failure-at-stop", "\"evidence\":" + host::JsonValueOrString(summary));
    }
  }
  RecordGuardCensus(true);
  ReleaseInlineAreas();
  host::RecordJournal("native-present-at-stop", "\"present\":" + host::PresentationCounts());
  if (owner != nullptr) owner->ReleaseServices();
  host::StopWithCode(reason, ctx, code);
}

namespace host {

// Unlike RequestStop, it does not ask for a published device and writes no journal record. The
// time it notes starts the close test's 12 s hold.
void RequestClose() {
  auto& request = Request();
  {
    std::lock_guard lock(request.mutex);
    request.reason = "window-close";
    request.code = 0;
    request.close = true;
    request.requested_ns = SteadyNs();
  }
  request.pending.store(true, std::memory_order_release);
}

// Returns only to the owner. With thread 40 as owner, a second call from 40 fails the exchange,
// finds 40 in expected and returns; thread 52 finds 40 too and stays in the loop. A caller must
// not hold a lock the owner needs, because a parked thread does not give it up.
void ClaimStop(std::string_view name, const PPCContext* ctx) {
  const std::uint32_t self = vantor::thread::current_thread_system_id();
  std::uint32_t expected = 0;
  if (stop_owner.compare_exchange_strong(expected, self) || expected == self) return;
  {
    std::lock_guard lock(JournalMutex());
    RecordEvent("stop-parked-behind-owner", name, ctx, expected, 0);
  }
  ++parked;
  for (;;) {
    vantor::thread::Sleep(std::chrono::milliseconds(10));
    // Lets a parked guest thread notice the title's termination; a thread without an XThread just
    // sleeps.
    if (auto* thread = vantor::system::XThread::GetCurrentThread()) thread->CheckTitleTermination();
  }
}

// Looks without claiming: with no owner yet it returns and leaves the stop free.
void ParkIfStopOwnedElsewhere(std::string_view name, const PPCContext* ctx) {
  const std::uint32_t owner = stop_owner.load();
  if (owner != 0 && owner != vantor::thread::current_thread_system_id()) ClaimStop(name, ctx);
}

// Asking also claims: while nobody owns the stop, the caller becomes its owner and gets true.
bool IsStopOwner() {
  const std::uint32_t self = vantor::thread::current_thread_system_id();
  std::uint32_t expected = 0;
  return stop_owner.compare_exchange_strong(expected, self) || expected == self;
}

std::uint32_t ParkedStops() { return parked.load(); }

// Shuts down the published and the parked dispatcher, then journals what they reported. False
// means that at least one refused; the process is not ended here. The evidence output receives the
// published dispatcher's text alone.
bool ReleaseAtStop(std::string_view name, const PPCContext* ctx, std::uint32_t address, std::uint32_t value,
                   bool record, std::string* evidence) {
  std::string primary, secondary;
  bool released = true;
  EngineFacts facts;
  // The device owner hands the engine frontend back first: the engine is not
  // released while a frontend session is retained.
  if (DeviceOwner* owner = CurrentDeviceOwner()) owner->ReleaseServices();
  {
    std::lock_guard lock(RegistrationLock());
    // Copied before Shutdown, so the release record shows the registration as it stood.
    facts = EngineInitFacts();
    if (auto& published = PublishedDispatcher()) {
      // Unpublished only after a successful shutdown; a dispatcher that refuses stays published.
      if (published->Shutdown(primary)) {
        PublishDispatcher(nullptr);
      } else {
        released = false;
      }
    }
    if (evidence != nullptr) *evidence = primary;
    if (auto& parked_dispatcher = ParkedDispatcher()) {
      if (parked_dispatcher->Shutdown(secondary)) {
        parked_dispatcher.reset();
      } else {
        released = false;
      }
    }
  }
  const std::string registration = DescribeRegistration();
  std::string completion;
  if (frame_completion::Started()) frame_completion::Stats(completion);
  // Taken after the registration lock is released, so the two are not nested here. It is held to
  // the end, which keeps the records together and is why the lambda uses the Locked variant.
  std::lock_guard lock(JournalMutex());
  if (record) RecordEvent("stop-before-uncontracted-operation", name, ctx, address, value);
  auto line = [](std::string_view kind, const std::string& members) { RecordJournalLocked(kind, members); };
  if (!primary.empty()) {
    line("native-engine-diagnostic-release",
         fmt::format(R"("evidence":{},"callback":{},"argument":{},"registered_guest_thread":{},"registered_cpu":{},)"
                     R"("callback_invoked":false)",
                     JsonValueOrString(primary), facts.callback, facts.argument, facts.guest_thread, facts.cpu));
  }
  if (!secondary.empty()) {
    line("native-engine-failed-owner-at-stop", "\"evidence\":" + JsonValueOrString(secondary));
  }
  if (!registration.empty()) {
    line("native-interrupt-registration-at-stop", "\"evidence\":" + JsonValueOrString(registration));
  }
  if (!completion.empty()) line("native-own-interrupts-at-stop", "\"evidence\":" + JsonValueOrString(completion));
  RecordModules();
  return released;
}

// Searches the text instead of parsing JSON and uses the first match. From
// {"device_removed_reason":2289696773} it cuts the digits before the brace and yields 0x887A0005.
// Without the member or a value it returns false and leaves the output untouched.
bool DeviceRemovedReason(std::string_view evidence, std::uint32_t& value) {
  constexpr std::string_view kMember = "\"device_removed_reason\":";
  const auto at = evidence.find(kMember);
  if (at == std::string_view::npos) return false;
  std::string_view rest = evidence.substr(at + kMember.size());
  const auto end = rest.find_first_of(",}");
  const std::string number(rest.substr(0, end));
  if (number.empty()) return false;
  value = static_cast<std::uint32_t>(std::strtoul(number.c_str(), nullptr, 10));
  return true;
}

std::string ProductStopLogLine(std::string_view reason, int code, bool released, std::string_view evidence) {
  std::uint32_t removed = 0;
  const bool found = DeviceRemovedReason(evidence, removed);
  return fmt::format("[quenmark] Native renderer stopped: {} (exit {}, engine released {}, device removed reason {})",
                     reason, code, released, found ? fmt::format("0x{:08X}", removed) : std::string("not-queried"));
}

std::string ProductStopMessage(std::string_view reason, std::string_view evidence) {
  std::string message = fmt::format("The native renderer stopped and the game will close.\n\nReason: {}", reason);
  std::uint32_t removed = 0;
  // Result codes with the top bit set are failures and turn negative as a signed number:
  // 0x887A0005 adds the line, 0 does not.
  if (DeviceRemovedReason(evidence, removed) && static_cast<std::int32_t>(removed) < 0) {
    message += fmt::format("\nThe graphics card stopped responding (0x{:08X}).", removed);
  }
  message += "\n\n" + LogPlaceText(vantor::GetLogFilePath(), vantor::GetUnopenedLogFilePath()) +
             " If this happens again, choose the other graphics API in Settings > Display.";
  return message;
}

std::string LogPlaceText(const std::filesystem::path& log_file, const std::filesystem::path& unopened) {
  // The log is where the data folder or the log_file setting put it, not always beside
  // the program: name the file itself.
  if (!log_file.empty()) return fmt::format("The details are in the log: {}.", log_file.string());
  if (!unopened.empty()) return fmt::format("No log file could be opened ({}).", unopened.string());
  return "No log file was written.";
}

void ReportProductStop(std::string_view reason, int code, bool released, std::string_view summary,
                       std::string_view evidence) {
  if (auto* logger = CoreLogger()) {
    logger->error("{}", ProductStopLogLine(reason, code, released, evidence));
    if (!summary.empty()) {
      // Caps the operation text at 1500 characters, so one failure cannot flood the log.
      logger->error("[quenmark] Native renderer failed operation: {}", summary.substr(0, 1500));
    }
  }
  // Written out before the message, which points the user to this log.
  vantor::FlushLogging();
  quenmark::platform::ShowFatalMessage("quenmark", ProductStopMessage(reason, evidence));
}

bool IsCompletionStop(std::string_view reason) { return quenmark::incidents::IsCompletionExit(reason); }

// The last stage of a stop, also usable directly, which is why it repeats the parking, the
// incident and the claim that StopInOrder has already made.
void StopProcess(std::string_view reason, const PPCContext* ctx, std::uint32_t address, std::uint32_t value,
                 int code) {
  ParkIfStopOwnedElsewhere(reason, ctx);
  const bool completion = IsCompletionStop(reason);
  if (!completion) IncidentFatal(reason, "");
  IncidentEvent("renderer-stop", "begin", reason);
  ClaimStop(reason, ctx);
  IncidentEvent("renderer-quiesce", "begin", "");
  frame_completion::Close();
  IncidentEvent("renderer-quiesce", "end", "");
  std::string summary;
  // Fetched before the release, which shuts the dispatcher down. With a journal open the summary
  // stays empty.
  if (!JournalOpen()) {
    if (Dispatcher* dispatcher = ActiveDispatcher()) dispatcher->PostedFailure(summary);
  }
  IncidentEvent("renderer-release", "begin", "");
  std::string evidence;
  const bool released = ReleaseAtStop(reason, ctx, address, value, true, &evidence);
  IncidentEvent("renderer-release", released ? "end" : "failed", evidence);
  RendererFailureFacts facts;
  facts.lr = ctx != nullptr ? ctx->lr : 0;
  facts.guest_thread = GuestThreadId();
  facts.address = address;
  facts.value = value;
  facts.shutdown = evidence;
  if (!completion) CaptureRendererFailure(reason, summary, facts);
  // A failed release overrides the requested code: a window close asking for 0 then exits with 88.
  if (!released) code = 88;
  // The user sees a message only when no journal is open. It comes before the journal mutex is
  // taken for good.
  if (!JournalOpen()) ReportProductStop(reason, code, released, summary, evidence);
  JournalMutex().lock();  // held to the exit: nothing is journalled after provenance
  WriteLiveProvenance(code);
  // A completed run asked for its end: its session is a normal exit, not an interruption.
  if (completion && code == static_cast<int>(quenmark::incidents::kCompletionExitCode)) IncidentRequestedExit(reason);
  quenmark::platform::ExitProcess(static_cast<std::uint32_t>(code));
}

void StopWithCode(std::string_view reason, const PPCContext* ctx, int code) { StopProcess(reason, ctx, 0, 0, code); }

}  // namespace host
}  // namespace gpu
