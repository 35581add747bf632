/*
 * Reports of waits, mutations, workers and thread exits lock the one process record, compare
 * themselves with its expectations and latch a breach in `violation`, which no code here clears.
 * Mutations come as begin and end calls that share one depth count, which must be back at zero at
 * completion. With `fail_fast` at 1 a latched breach ends the process at the next such report,
 * even if that report itself is in order. Completion looks at the record twice, with a clock
 * reading between, and both looks and the elapsed time must hold.
 */
#include "gpu/diagnostics/title_witness.h"

#include <atomic>
#include <limits>

#include <vantor/system/xthread.h>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace gpu {
namespace {

constexpr std::int32_t kFinished = 86;
constexpr std::int32_t kFailed = 88;
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kImagePage = 0x82000000;
// The largest unit whose tenfold still fits a signed 64-bit value: 0x0CCCCCCCCCCCCCCC * 10 =
// 0x7FFFFFFFFFFFFFF8. Completion relies on this bound when it casts the product.
constexpr std::uint64_t kLargestBudget = 0x0CCCCCCCCCCCCCCCull;

// Kept apart from the record, so counting takes no lock and changes neither `calls` nor
// `violation`.
std::atomic<std::uint32_t> diagnostic_ends{0};

[[noreturn]] void End(std::int32_t code) { quenmark::platform::ExitProcess(static_cast<std::uint32_t>(code)); }

// "Result": 1, unless a violation is latched while failing fast.
std::uint8_t Result(TitleWitness& w, std::unique_lock<std::mutex>& lock) {
  // Takes the lock held and gives it back released. The verdict is copied first because the record
  // may not be read after the unlock.
  const bool fail = w.violation && w.fail_fast;
  lock.unlock();
  if (fail) NativeTitleWitnessFault();
  return 1;
}

bool Overlaps(std::uint64_t address, std::uint64_t end, std::uint64_t page) {
  // Both ranges are half-open, so touching is no overlap: 0x1000 to 0x2000 misses a page at
  // 0x2000, while an end of 0x2001 hits it.
  return address < page + kPage && page < end;
}

// Guest addresses (types 5 and 6).
bool GuestMutationPermitted(const TitleWitness& w, std::uint64_t address, std::uint64_t length) {
  // Without a length only the exact start of a page is refused. With no guarded page set, this
  // also refuses address 0.
  if (length == 0) return address != w.guarded_page && address != kImagePage;
  if (address == 0) return true;
  // A sum past 64 bits would wrap to a small end, and the overlap test would then miss pages the
  // range really covers.
  if (address > std::numeric_limits<std::uint64_t>::max() - length) return false;
  const std::uint64_t end = address + length;
  if (w.guarded_page != 0 && Overlaps(address, end, w.guarded_page)) return false;
  return !Overlaps(address, end, kImagePage);
}

// Host addresses (7 and from 9 up).
bool HostMutationPermitted(const TitleWitness& w, std::uint64_t address, std::uint64_t length) {
  // Until a host base is recorded there is nothing to translate the guarded guest pages with, so
  // every host address passes.
  if (w.host_base == 0) return true;
  // The same two guest pages seen through the host mapping. Unlike in the guest check, a guarded
  // page of 0 still counts here: it stands for the first page at the host base.
  const std::uint64_t pages[2] = {w.host_base + w.guarded_page, w.host_base + kImagePage};
  if (length == 0) return address != w.host_base && address != pages[0] && address != pages[1];
  if (address == 0) return true;
  if (address > std::numeric_limits<std::uint64_t>::max() - length) return false;
  const std::uint64_t end = address + length;
  for (std::uint64_t page : pages)
    if (page != 0 && Overlaps(address, end, page)) return false;
  return true;
}

// A false answer is only a refusal; the caller turns it into a violation when `strict` is set.
// Type 0 is the exception and latches the violation here, whatever `strict` says.
bool MutationPermitted(TitleWitness& w, std::uint32_t type, std::uint64_t address, std::uint64_t length) {
  auto listed = [](const std::uint64_t* list, std::size_t n, std::uint64_t value) {
    for (std::size_t i = 0; i < n; ++i)
      if (list[i] == value) return true;
    return false;
  };
  switch (type) {
    case 0:
      w.violation = 1;
      ++w.null_mutations;
      return false;
    case 1:
    case 2:
      return false;
    case 3:
      // Unfilled list entries are 0, so address 0 must be excluded before the lookup or it would
      // match them.
      return length == 0 && address != 0 && listed(w.release_targets, 2, address);
    case 4:
    case 8: {
      bool permitted = true;
      // The third value of every slot counts, whether or not the slot is enabled or waiting. Slots
      // that were never filled hold 0 there and so refuse address 0.
      for (const WitnessWaitSlot& slot : w.waits)
        if (slot.third == address) permitted = false;
      if (listed(w.protected_targets, 10, address)) permitted = false;
      if (permitted && type == 8 && address == 0) permitted = false;
      // Runs last because it overrides the refusals above: an address in both the protected and
      // the free list passes as type 4 with length 0, but stays refused as type 8.
      if (type == 4 && length == 0 && address != 0 && listed(w.free_targets, 2, address)) permitted = true;
      return permitted;
    }
    case 5:
    case 6:
      return GuestMutationPermitted(w, address, length);
    default:
      return HostMutationPermitted(w, address, length);
  }
}

}  // namespace

TitleWitness& WitnessRecord() {
  static TitleWitness record;
  return record;
}

std::uint32_t WitnessDiagnosticEnds() { return diagnostic_ends.load(); }

}  // namespace gpu

using gpu::TitleWitness;
using gpu::WitnessRecord;

extern "C" {

std::uint8_t NativeTitleWitnessArm(std::int32_t mode, std::uint32_t value) {
  TitleWitness& w = WitnessRecord();
  std::lock_guard lock(w.lock);
  // Arming works once; a second call answers 0 and leaves the first value in place. Both limits
  // are inclusive, so 10 and 128 are accepted, and a refusal latches no violation.
  if (mode != 1 || w.armed != 0 || value < 10 || value > 128) return 0;
  w.armed = 1;
  w.armed_value = value;
  return 1;
}

std::uint8_t NativeTitleWitnessWait(std::int32_t id, std::uint64_t first, std::uint64_t second, std::uint64_t third,
                                    std::int32_t begin) {
  TitleWitness& w = WitnessRecord();
  std::unique_lock lock(w.lock);
  gpu::WitnessWaitSlot* slot = nullptr;
  for (gpu::WitnessWaitSlot& candidate : w.waits) {
    if (candidate.id == static_cast<std::uint32_t>(id)) {
      slot = &candidate;
      break;
    }
  }
  // Id 0 needs its own test because unfilled slots carry id 0 and the search above would find one.
  // This path returns without raising `calls`.
  if (id == 0 || slot == nullptr || !slot->enabled) {
    w.violation = 1;
    return gpu::Result(w, lock);
  }
  if (begin) {
    // A bad begin latches the violation, but the values are stored all the same, and from then on
    // the mutation check compares against the new third value.
    if (first == 0 || second == 0 || third == 0 || slot->waiting) w.violation = 1;
    slot->first = first;
    slot->second = second;
    slot->third = third;
    slot->waiting = 1;
  } else {
    slot->waiting = 0;
    // Under `strict` 1 the end of a wait is itself a breach, so a strict run can complete only if
    // none of its reported waits has ended.
    if (w.strict == 1) w.violation = 1;
  }
  ++w.calls;
  return gpu::Result(w, lock);
}

void NativeTitleWitnessFault() {
  gpu::End(gpu::kFailed);
}

std::uint8_t NativeTitleWitnessMutation(std::uint32_t type, std::uint64_t address, std::uint64_t length,
                                        std::int32_t begin) {
  TitleWitness& w = WitnessRecord();
  std::unique_lock lock(w.lock);
  ++w.calls;
  if (!begin) {
    // An end without an open begin must not decrement, since the unsigned depth would wrap to its
    // largest value.
    if (w.mutation_depth == 0) {
      w.violation = 1;
    } else {
      --w.mutation_depth;
    }
    return gpu::Result(w, lock);
  }
  ++w.mutation_depth;
  // The depth rises even for a refused mutation, so that its end still finds a match. The check
  // stands before the `strict` test so that type 0 is counted and latched in lax runs too.
  if (!gpu::MutationPermitted(w, type, address, length) && w.strict != 0) w.violation = 1;
  return gpu::Result(w, lock);
}

void NativeTitleWitnessDiagnosticEnd() { gpu::diagnostic_ends.fetch_add(1); }

void NativeTitleWitnessHostWorker(std::int32_t index, const void* context, std::int32_t begin) {
  TitleWitness& w = WitnessRecord();
  vantor::system::XThread* thread = vantor::system::XThread::GetCurrentThread();
  {
    std::lock_guard lock(w.lock);
    // The flag the harness's host workers have clear: a host thread, not a guest one.
    if (thread == nullptr || thread->is_guest_thread()) {
      w.violation = 1;
      ++w.calls;
    } else {
      const auto system_id = static_cast<std::uint32_t>(quenmark::platform::CurrentThreadId());
      const std::uint32_t guest_id = thread->thread_id();
      ++w.calls;
      if (context == nullptr || system_id == 0 || index < 1 || index > 3 || guest_id < 1 || guest_id > 10) {
        w.violation = 1;
      } else {
        gpu::WitnessWorkerSlot& slot = w.workers[index - 1];
        if (begin) {
          // An end clears `active` but leaves `thread` set, so each slot can be filled only once
          // per run. Across all slots the thread, its guest id and its system id must each be new.
          bool clash = slot.active || slot.thread != nullptr;
          for (const gpu::WitnessWorkerSlot& other : w.workers) {
            if (other.thread != nullptr && (other.thread == thread || other.guest_thread_id == guest_id ||
                                            other.system_thread_id == system_id))
              clash = true;
          }
          if (clash) {
            w.violation = 1;
          } else {
            slot = {static_cast<std::uint32_t>(index), guest_id, system_id, thread, context, 1};
          }
        } else {
          // The end has to come from the same thread with the same context as the begin.
          if (!slot.active || slot.guest_thread_id != guest_id || slot.system_thread_id != system_id ||
              slot.thread != thread || slot.context != context)
            w.violation = 1;
          slot.active = 0;
          if (w.strict == 1) w.violation = 1;
        }
      }
    }
  }
  // The block above has released the mutex, which is not recursive; locking again inside it would
  // deadlock.
  std::unique_lock lock(w.lock);
  const bool fail = w.fail_fast == 1 && w.violation;
  lock.unlock();
  if (fail) gpu::End(gpu::kFailed);
}

void NativeTitleWitnessComplete(std::int32_t code) {
  if (code != gpu::kFinished) gpu::End(gpu::kFailed);
  TitleWitness& w = WitnessRecord();
  std::unique_lock lock(w.lock);
  // One unmet expectation is enough to fail, including a missing arm call, an open mutation or one
  // of the two secondary exits not yet seen.
  const bool met = w.armed == 1 && w.strict == 1 && w.fail_fast == 1 && w.violation == 0 && w.mutation_depth == 0 &&
                   w.exits_expected == 1 && w.exit_seen[0] == 1 && w.exit_seen[1] == 1 && w.completion_token != 0 &&
                   w.primary_expected == 1 && w.primary_exited == 1 && w.primary_confirmed == 1 &&
                   w.start_counter > 0 && w.budget_unit >= 1 && w.budget_unit <= gpu::kLargestBudget;
  if (!met) {
    lock.unlock();
    gpu::End(gpu::kFailed);
  }
  const std::uint64_t calls = w.calls;
  const std::int64_t start = w.start_counter;
  const auto budget = static_cast<std::int64_t>(w.budget_unit * 10);
  lock.unlock();
  // The clock is read with the lock released, so other reports can come in meanwhile; the second
  // look below catches them.
  const std::int64_t now = quenmark::platform::QueryCounter();
  const std::int64_t elapsed = now - start;
  if (now <= 0 || elapsed < 0 || elapsed > budget) gpu::End(gpu::kFailed);
  lock.lock();
  // An unchanged call count shows that no counted report arrived since the first look; even a
  // permitted one turns the result into a failure.
  const bool still = w.armed == 1 && w.strict == 1 && w.fail_fast == 1 && w.violation == 0 &&
                     w.mutation_depth == 0 && w.calls == calls;
  lock.unlock();
  gpu::End(still ? gpu::kFinished : gpu::kFailed);
}

std::uint8_t NativeTitleWitnessSelfExit(std::uint32_t thread_id, const void* exit_routine, std::int32_t code,
                                        std::int32_t confirmed) {
  std::uint64_t creation_time = 0;
  // The caller must name the platform's exit routine and its own thread id. A mismatch ends the
  // run at once, without regard to `strict` or `fail_fast`.
  if (reinterpret_cast<std::uint64_t>(exit_routine) != quenmark::platform::ThreadExitRoutine() ||
      thread_id != static_cast<std::uint32_t>(quenmark::platform::CurrentThreadId()) ||
      !quenmark::platform::CurrentThreadCreationTime(creation_time))
    gpu::End(gpu::kFailed);
  TitleWitness& w = WitnessRecord();
  std::unique_lock lock(w.lock);
  ++w.calls;
  if (w.strict == 1) {
    bool permitted = false;
    if (w.primary_thread_id != 0 && w.primary_thread_id == thread_id) {
      // The creation time is compared as well because the system can reuse a thread id after its
      // thread has ended. `primary_confirmed` must not be 1 yet, though completion later requires
      // it.
      permitted = code == 0 && w.primary_expected != 0 && confirmed != 0 && creation_time == w.primary_creation_time &&
                  w.primary_exited == 0 && w.primary_confirmed != 1;
      if (permitted) w.primary_exited = 1;
    } else {
      const int secondary = thread_id == w.exit_thread_ids[1] ? 1 : thread_id == w.exit_thread_ids[0] ? 0 : -1;
      // Each of the two secondary threads may exit once; an id in neither list entry gives -1 and
      // is refused.
      permitted = w.exits_expected != 0 && code == 0 && confirmed != 0 && secondary >= 0 && w.exit_seen[secondary] != 1;
      if (permitted) w.exit_seen[secondary] = 1;
    }
    if (!permitted) w.violation = 1;
  }
  // Any violation latched so far stops the exit, also one from an earlier report and also with
  // `fail_fast` off.
  const bool violated = w.violation != 0;
  lock.unlock();
  if (violated) gpu::End(gpu::kFailed);
  return 1;
}

}  // extern "C"
