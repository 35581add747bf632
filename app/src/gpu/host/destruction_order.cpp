/*
 * Holds a destroy routine back until the lists delivered before it are drawn, and counts the
 * outcome. NoteDelivered and NoteDrawn advance two counters under one mutex; Destruction compares
 * them through WaitForDrawing, runs the routine and then adds this thread's record to the shared
 * totals. NoteFree and NoteDestroy touch only that thread-local record, so they take no lock.
 */
#include "gpu/host/destruction_order.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gpu/host/core_log.h"
#include "platform/environment.h"
#include "vantor/logging.h"

namespace gpu::destruction_order {
namespace {

// Bounds the wait, so a destroy whose lists are not drawn in time goes ahead instead of hanging
// its thread.
constexpr std::chrono::milliseconds kWaitLimit{100};
constexpr std::uint64_t kLoggedTimeouts = 10;
constexpr std::uint64_t kReportEvery = 3600;
constexpr const char* kNames[] = {"deferred", "display", "sector_switch"};

struct Counters {
  std::uint64_t calls = 0, between_ticks = 0, undrawn = 0, waits = 0, wait_us = 0, timeouts = 0, held_lock = 0,
                destroys = 0, frees = 0, exposed = 0;
};

struct State {
  std::mutex mutex;
  std::condition_variable drawn_changed;
  bool waiting = true;
  std::uint64_t delivered = 0;
  std::uint64_t drawn = 0;
  std::array<Counters, 3> kinds;
};

State& Shared() {
  static State* state = [] {
    auto* s = new State;  // lives to process exit: guest threads may still destroy
    const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_DESTRUCTION_ORDER");
    s->waiting = !(value && *value == "0");
    return s;
  }();
  return *state;
}

// The destroy now running on this thread.
struct Record {
  std::uint64_t destroys = 0;
  std::uint64_t frees = 0;
};
// Null outside a Destruction. It points at a Record on that call's stack, so it must be put back
// before the call ends.
thread_local Record* current = nullptr;

// Answers whether the destroy goes ahead while lists are still undrawn.
bool WaitForDrawing(Kind kind, const TitleFacts& facts) {
  State& s = Shared();
  std::unique_lock lock(s.mutex);
  Counters& c = s.kinds[kind];
  ++c.calls;
  if (facts.between_ticks) ++c.between_ticks;
  // The target is fixed on entry: with 5 delivered and 3 drawn the wait ends at drawn 5, even if a
  // sixth delivery arrives meanwhile.
  const std::uint64_t delivered = s.delivered;
  if (s.drawn >= delivered) return false;
  ++c.undrawn;
  if (!s.waiting) return true;
  // The thread holds the lock that drawing needs: waiting would only time out.
  if (facts.list_lock && facts.list_lock_owner == facts.thread_identity) {
    ++c.held_lock;
    return true;
  }
  const auto began = std::chrono::steady_clock::now();
  // Waiting releases the mutex, which lets NoteDrawn advance the counter. The deadline is
  // absolute, so early wake-ups do not extend it.
  const bool caught_up =
      s.drawn_changed.wait_until(lock, began + kWaitLimit, [&] { return s.drawn >= delivered; });
  if (!caught_up) {
    ++c.timeouts;
    if (c.timeouts <= kLoggedTimeouts) {
      if (auto* logger = host::CoreLogger()) {
        logger->warn("[quenmark] {}: the lists were not drawn within {} ms (timeout {})", kNames[kind],
                     kWaitLimit.count(), c.timeouts);
      }
    }
  }
  ++c.waits;
  c.wait_us += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
  // A timeout answers true, so whatever this destroy then releases is counted as exposed.
  return !caught_up;
}

}  // namespace

void NoteDrawn() {
  State& s = Shared();
  {
    std::lock_guard lock(s.mutex);
    ++s.drawn;
  }
  s.drawn_changed.notify_all();
}

void NoteDelivered() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  ++s.delivered;
}

void NoteFree() {
  if (current != nullptr) ++current->frees;
}

void NoteDestroy() {
  if (current != nullptr) ++current->destroys;
}

void Destruction(Kind kind, const TitleFacts& facts, const std::function<void()>& run) {
  const bool exposed = WaitForDrawing(kind, facts);
  Record record;
  // Destroys can nest on one thread. The inner call gets its own record and the outer one is
  // restored afterwards, on an exception too, so inner work is not counted twice.
  Record* outer = current;
  current = &record;
  try {
    run();
  } catch (...) {
    current = outer;
    throw;
  }
  current = outer;
  State& s = Shared();
  bool report = false;
  {
    std::lock_guard lock(s.mutex);
    Counters& c = s.kinds[kind];
    c.destroys += record.destroys;
    c.frees += record.frees;
    if (exposed) c.exposed += record.destroys + record.frees;
    report = kind == kSectorSwitch && c.calls % kReportEvery == 0;
  }
  // Report locks the same non-recursive mutex, so it may run only after the block above has
  // released it.
  if (report) {
    std::string text;
    Report(text);
    if (auto* logger = host::CoreLogger()) logger->info("[quenmark] Destruction order: {{{}}}", text);
  }
}

void Report(std::string& out) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  out = fmt::format(R"("waits":{},"delivered":{},"drawn":{})", s.waiting, s.delivered, s.drawn);
  for (int k = 0; k < 3; ++k) {
    const Counters& c = s.kinds[static_cast<std::size_t>(k)];
    out += fmt::format(
        R"(,"{}":{{"calls":{},"between_ticks":{},"undrawn":{},"waits":{},"wait_us":{},"timeouts":{},"held_lock":{},"destroys":{},"frees":{},"exposed":{}}})",
        kNames[k], c.calls, c.between_ticks, c.undrawn, c.waits, c.wait_us, c.timeouts, c.held_lock, c.destroys,
        c.frees, c.exposed);
  }
}

void ResetForTest(bool waiting) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.waiting = waiting;
  s.delivered = 0;
  s.drawn = 0;
  s.kinds = {};
}

}  // namespace gpu::destruction_order
