#pragma once
// The ordered stop. Every fatal renderer condition ends the process through one
// sequence: the first thread to arrive owns the stop, releases the renderer in
// order, leaves the evidence in the journal, on the incident timeline and with
// crash reporting, tells the player when no journal is open and exits at once
// with 86 (an operation the renderer does not cover), 87 (watchdog) or 88
// (configuration, journal, proof or release failure). Any other stopping
// thread parks for good. Host threads post a stop request instead; the next
// guest thread passing a hook carries it out.
//
// Also here: the hook-scope calls and the hook-result check every hook uses.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "diagnostics/completion_exit.h"

struct PPCContext;

namespace gpu {

[[noreturn]] void StopInOrder(const PPCContext* ctx, std::string_view reason, int code);
// For test and fuzzing harnesses only: when a handler is set, StopInOrder calls
// it first with the reason and the code. A handler that throws takes the stop
// over (nothing is released, recorded or ended); one that returns lets the stop
// go on. None is set by default; nullptr removes it.
using StopHandler = void (*)(std::string_view reason, int code);
void SetStopHandler(StopHandler handler);
bool RequestStop(std::string_view reason, int code);
// Returns when nothing is pending; otherwise carries out the request.
void TakeStopRequest(const PPCContext* ctx);
bool StopPending();
void RecordPostedFailure(std::string_view stop_point);
// Returns on true; stops with the device owner's first failure (88) on false.
void CheckHookResult(const PPCContext* ctx, bool result);

// Hook scope for the concurrency monitor: 0 when it is off.
std::uint32_t EnterHook(std::string_view label);
void LeaveHook(std::uint32_t token);

// Leaves the scope on every exit path.
class HookScope {
 public:
  explicit HookScope(std::string_view label) : token_(EnterHook(label)) {}
  ~HookScope() { LeaveHook(token_); }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

 private:
  std::uint32_t token_;
};

namespace host {

// The stops that end a diagnostics run that has what it came for (exit code
// 86): the state capture, the measurement, the present proof and the start
// probe. They are successes: they record no fatal incident and capture no
// renderer failure. Other 86 stops (an operation the renderer does not cover)
// are failures like any other stop.
inline constexpr std::string_view kStateCaptureComplete = quenmark::incidents::kStateCaptureComplete;
inline constexpr std::string_view kMeasurementComplete = quenmark::incidents::kMeasurementComplete;
inline constexpr std::string_view kPresentProofComplete = quenmark::incidents::kPresentProofComplete;
inline constexpr std::string_view kStartProbeComplete = quenmark::incidents::kStartProbeComplete;
bool IsCompletionStop(std::string_view reason);

[[noreturn]] void StopProcess(std::string_view reason, const PPCContext* ctx, std::uint32_t address,
                              std::uint32_t value, int code);
[[noreturn]] void StopWithCode(std::string_view reason, const PPCContext* ctx, int code);
// Returns only to the stop owner; parks every other thread.
void ClaimStop(std::string_view name, const PPCContext* ctx);
// Parks at once when another thread owns the stop (a close in progress, or
// another stop): a thread that stops behind the owner records no failure of
// its own. Returns otherwise.
void ParkIfStopOwnedElsewhere(std::string_view name, const PPCContext* ctx);
bool IsStopOwner();
// The window close's request: reason "window-close", code 0, the close flag and
// its time; the next guest thread at a stop-taking point parks for the close.
void RequestClose();
// The presentation counters as one JSON object.
std::string PresentationCounts();
std::uint32_t ParkedStops();
bool ReleaseAtStop(std::string_view name, const PPCContext* ctx, std::uint32_t address, std::uint32_t value,
                   bool record, std::string* evidence);
void ReportProductStop(std::string_view reason, int code, bool released, std::string_view summary,
                       std::string_view evidence);

// The device-removed reason in a release evidence, when it names one.
bool DeviceRemovedReason(std::string_view evidence, std::uint32_t& value);
// The log line and the player's message of a product stop.
std::string ProductStopLogLine(std::string_view reason, int code, bool released, std::string_view evidence);
std::string ProductStopMessage(std::string_view reason, std::string_view evidence);
// Where the stop box sends the player: the log file in use, or the one that could not
// be opened.
std::string LogPlaceText(const std::filesystem::path& log_file, const std::filesystem::path& unopened);

}  // namespace host
}  // namespace gpu
