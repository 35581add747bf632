#pragma once
// Named timing slots and counters of the native renderer. Active only with
// developer diagnostics on (VANTOR_NATIVE_DIAGNOSTICS exactly "1"); otherwise
// every timer and counter call is one flag test.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace gpu {

inline constexpr int kSlotCount = 34;
inline constexpr int kCounterCount = 39;
inline constexpr int kSlotOff = 34;

extern const std::array<std::string_view, kSlotCount> kSlotNames;
extern const std::array<std::string_view, kCounterCount> kCounterNames;

enum Slot : int {
  kSlotDispatchRoundTrip = 0,
  kSlotEngineOperation = 1,
  kSlotClear = 23,
  kSlotResolve = 24,
  kSlotFenceWait = 25,
  kSlotHookCreate = 27,
  kSlotHookLock = 29,
  kSlotHookShader = 31,
  kSlotTranslate = 33,
};

enum Counter : int {
  kCounterPipelinesCreated = 3,
  kCounterBufferInlineBytes = 8,
  kCounterDrawBatches = 9,
  kCounterPipelinesAdopted = 18,
  kCounterPipelinesWaited = 19,
  kCounterPipelinesPrecompiled = 20,
  kCounterWatchNotifications = 21,
  kCounterWatchPages = 22,
  kCounterPipelinesAsync = 24,
  kCounterPipelineSkippedDraws = 25,
  kCounterStageWaits = 26,
  kCounterPipelinesWarm = 28,
  kCounterPipelinesWarmSlow = 29,
  kCounterPipelineWaitUsMax = 31,
};

// True when VANTOR_NATIVE_DIAGNOSTICS is exactly "1"; read once per process.
bool DiagnosticsRequested();
// The measurement enable flag (computed once from DiagnosticsRequested).
bool MeasurementEnabled();
// True when VANTOR_NATIVE_MEASURE_SWAPS is set and not empty; read once per
// process. Per-frame records are capped harder while swaps are measured.
bool MeasureSwapsSet();

void AddCounter(int counter, std::uint64_t amount);
// Raises the counter to the value when it is larger (a running maximum).
void RaiseCounter(int counter, std::uint64_t value);
// The index of a named timing slot or counter; the count when the name is unknown.
int SlotIndex(std::string_view name);
int CounterIndex(std::string_view name);

class SlotTimer {
 public:
  explicit SlotTimer(int slot);
  ~SlotTimer() { Stop(); }
  SlotTimer(const SlotTimer&) = delete;
  SlotTimer& operator=(const SlotTimer&) = delete;
  // Ends the timed section early; a second stop adds nothing.
  void Stop();

 private:
  int slot_;
  std::int64_t start_ = 0;
};

// Readers (the per-swap measurement) exchange each total with 0.
struct SlotTotal {
  std::int64_t nanoseconds = 0;
  std::int64_t calls = 0;
};
SlotTotal TakeSlot(int slot);
std::uint64_t TakeCounter(int counter);

}  // namespace gpu
