/*
 * Blends object transforms into guest memory for the span of one view block and takes them out
 * again. The collection hook lists the drawn objects; the next view hook swaps that list in,
 * captures the matrices on a tick frame, and writes a blend of the last two captures before the
 * title's view function runs. The hook on the block's last call then restores the saved values, or
 * keeps a turn the title made meanwhile. All steps share the one Collection, and the restore must
 * run before its records are cleared, since they hold the only list of what to put back.
 */
#include "gpu/interpolation/tick/interpolation.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>

#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/interpolation/tick/clock_internal.h"
#include "gpu/interpolation/tick/collection.h"
#include "gpu/interpolation/tick/guest_memory.h"
#include "gpu/presentation/motion_recorder.h"
#include "gpu/interpolation/tick/view_time.h"
#include "platform/environment.h"
#include "vantor/ppc_context.h"

PPC_EXTERN_FUNC(__imp__sub_82684050);
PPC_EXTERN_FUNC(__imp__sub_825E2A08);
PPC_EXTERN_FUNC(__imp__sub_8259FF40);

namespace gpu::tick {
namespace {

constexpr std::uint32_t kF7Index = 1;
constexpr std::uint32_t kObjectFlagsMask = 0x00240004;
constexpr std::uint32_t kObjectCollected = 0x00040000;
constexpr std::uint32_t kObjectMatrixOffset = 0x14;
constexpr std::uint32_t kMatrixFlagsOffset = 0x40;
constexpr std::uint32_t kMatrixCutBit = 8;
constexpr std::uint32_t kListMost = 65536;
constexpr std::uint64_t kTurnedJournalEvery = 600;
constexpr std::uint32_t kBusyRecordOffset = 0xA0;
constexpr std::uint32_t kBusyWordOffset = 0xEC;
constexpr auto kBusyWaitMost = std::chrono::milliseconds(100);

bool IsExactly(const char* name, const char* value) {
  const auto text = quenmark::platform::GetEnvironmentVariable(name);
  return text && *text == value;
}

// -1 means the environment has not been read yet; anything but exactly "0" turns the mode on, and
// from then on only the cached value counts, which F7 flips.
int TurnedMode() {
  Collection& c = TheCollection();
  if (c.turned_mode < 0) c.turned_mode = IsExactly("VANTOR_NATIVE_INTERPOLATION_TURNED", "0") ? 0 : 1;
  return c.turned_mode;
}

// While the title's busy word is set on a tick frame, its view would read a
// half-updated world: wait (yielding) up to 100 ms. Microseconds waited.
std::uint32_t WaitWhileBusy(bool& timed_out) {
  timed_out = false;
  const std::uint32_t record = GuestWordOrZero(kViewSectorWord);
  if (record == 0) return 0;
  const std::uint32_t busy = GuestWordOrZero(record + kBusyRecordOffset);
  if (busy == 0) return 0;
  const auto start = std::chrono::steady_clock::now();
  // The word is read afresh on each pass; one that can no longer be read counts as 0 and ends the
  // wait.
  while (GuestWordOrZero(busy + kBusyWordOffset) != 0) {
    if (std::chrono::steady_clock::now() - start > kBusyWaitMost) {
      timed_out = true;
      break;
    }
    std::this_thread::yield();
  }
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<std::uint32_t>(waited.count());
}

void ForgetAllEntries(Collection& c) {
  c.transforms.clear();
  c.bones.clear();
  c.matrices.clear();
}

// Every entry that refers to a block freed since the last view hook goes.
void ForgetFreed(Collection& c) {
  static std::vector<std::uint32_t> freed;
  const bool overflow = TakeFreedBlocks(freed);
  // After an overflow some freed addresses are unknown, so no entry or listed object can be shown
  // to be still alive and all of them go.
  if (overflow) {
    c.transforms.clear();
    c.bones.clear();
    c.capture_list.clear();
    return;
  }
  if (freed.empty() || (c.transforms.empty() && c.bones.empty() && c.capture_list.empty())) return;
  const std::unordered_set<std::uint32_t> gone(freed.begin(), freed.end());
  std::erase_if(c.transforms, [&](const auto& item) {
    return gone.contains(item.first) || gone.contains(item.second.matrix_address);
  });
  std::erase_if(c.bones, [&](const auto& item) {
    return gone.contains(item.first) || gone.contains(item.second.model) || gone.contains(item.second.bone_owner);
  });
  std::erase_if(c.capture_list, [&](std::uint32_t object) { return gone.contains(object); });
}

// Reads the matrix of each object in the capture list and shifts the entry's last capture into
// previous. An object whose matrix or flags cannot be read keeps its old stamp, so it is not
// blended at this tick.
void CaptureTransforms(Collection& c, std::uint64_t f) {
  static std::unordered_set<std::uint32_t> seen;
  seen.clear();
  for (const std::uint32_t object : c.capture_list) {
    // A second capture at the same tick would fail the consecutive test and overwrite previous
    // with the current values, losing the motion.
    if (!seen.insert(object).second) continue;
    const std::uint32_t matrix_address = GuestWordOrZero(object + kObjectMatrixOffset);
    float read[16];
    std::uint32_t flags = 0;
    if (matrix_address == 0 || !ReadGuestMatrix(matrix_address, read) ||
        !ReadGuest32(matrix_address + kMatrixFlagsOffset, flags)) {
      continue;
    }
    TransformEntry& entry = c.transforms[object];
    // Two captures pair up only across one tick and at the same matrix: with f = 42 the stamp must
    // be 41. A new entry has matrix address 0 and so never pairs.
    const bool consecutive = entry.matrix_address == matrix_address && entry.stamp + 1 == f;
    const std::uint32_t old_flags = entry.current_flags;
    const CaptureResult result = Capture(consecutive, entry.previous, entry.current, read, IsTransformCut);
    entry.previous_flags = consecutive ? old_flags : flags;
    entry.current_flags = flags;
    entry.written = false;
    entry.valid = result.valid;
    if (result.cut) c.stats.cuts += 1;
    entry.matrix_address = matrix_address;
    entry.stamp = f;
  }
  // An entry last captured at tick 40 survives f = 42 and goes at f = 43.
  const auto stale = [f](const auto& item) { return item.second.stamp + 2 < f; };
  std::erase_if(c.transforms, stale);
  std::erase_if(c.bones, stale);
  std::erase_if(c.matrices, stale);
}

// Writes the blend at x for each entry captured at tick f whose matrix moved, provided the guest
// still holds the values that the entry knows.
void InterpolateTransforms(Collection& c, std::uint64_t f, float x) {
  static std::unordered_set<std::uint32_t> handled;
  handled.clear();
  const bool turned = TurnedMode() == 1;
  for (auto& [object, entry] : c.transforms) {
    if (!entry.valid || entry.stamp != f || SameMatrix(entry.previous, entry.current)) continue;
    // Objects can share a matrix; a second pass would find the first one's blend there and count
    // the entry as lost.
    if (!handled.insert(entry.matrix_address).second) continue;
    // When the flag bit differs between the two captures the step is treated as a cut, and the
    // title's own matrix stays.
    if (((entry.previous_flags ^ entry.current_flags) & kMatrixCutBit) != 0) continue;
    float guest[16];
    if (!ReadGuestMatrix(entry.matrix_address, guest)) {
      entry.valid = false;
      continue;
    }
    // The guest may differ from the capture in one accepted way: it still holds the turned matrix
    // that KeepTurn left. Any other difference is a change by the title, and the entry stays
    // unused until a later capture makes it valid again.
    const bool rewritten = turned && entry.written && SameMatrix(guest, entry.written_matrix);
    if (!SameMatrix(guest, entry.current) && !rewritten) {
      entry.valid = false;
      c.counters.lost += 1;
      continue;
    }
    if (rewritten) c.counters.rewritten += 1;
    entry.written = false;
    float blended[16];
    InterpolateTransform(entry.previous, entry.current, x, blended);
    if (!WriteGuestMatrix(entry.matrix_address, blended)) continue;
    // The captured matrix is saved, not the one just read, so after a kept turn the restore goes
    // back to the capture.
    c.restore_list.push_back(MakeRestoreRecord(entry.matrix_address, blended, entry.current, object));
    c.written_set.insert(entry.matrix_address);
    c.stats.interpolated += 1;
  }
}

// The restore found the title's own values: with turned mode on and only the
// basis changed, keep the title's orientation at the saved position.
void KeepTurn(Collection& c, const RestoreRecord& record) {
  if (TurnedMode() != 1) return;
  float guest[16];
  if (!ReadGuestMatrix(record.address, guest)) return;
  // The fourth column and the translation row. If these still hold the written bits, the title
  // changed nothing but the basis.
  constexpr int kPositionElements[] = {3, 7, 11, 12, 13, 14, 15};
  for (const int i : kPositionElements) {
    if (std::bit_cast<std::uint32_t>(guest[i]) != std::bit_cast<std::uint32_t>(record.written[i])) return;
  }
  const auto entry = c.transforms.find(record.key);
  if (entry == c.transforms.end() || entry->second.matrix_address != record.address) return;
  // The basis stays as the title left it, while the blended position gives way to the captured
  // one: a blend at x = 1.5 with a saved x = 2 ends at 2, turned.
  for (const int i : kPositionElements) guest[i] = record.saved[i];
  if (!WriteGuestMatrix(record.address, guest)) return;
  // Remembered so that the next InterpolateTransforms recognises this matrix instead of counting
  // it as lost.
  entry->second.written = true;
  CopyMatrix(guest, entry->second.written_matrix);
  c.counters.turned += 1;
}

// Flips the mode once per key press: only the change from up to down counts, so holding F7 does
// nothing more.
void NoteTurnedKey(Collection& c) {
  const bool down = FunctionKeyDown(kF7Index);
  if (down && !c.f7_was_down) {
    c.turned_mode = TurnedMode() == 1 ? 0 : 1;
    host::RecordJournal("native-d3d-interpolation-turned-switch",
                        fmt::format("\"on\":{}", c.turned_mode == 1));
  }
  c.f7_was_down = down;
}

}  // namespace

Collection& TheCollection() {
  static Collection collection;
  return collection;
}

void ResetCollectionForTest() {
  // Puts outstanding writes back first; replacing the collection would drop their records.
  ResetInterpolation(nullptr);
  TheCollection() = Collection{};
}

const InterpolationStats* CurrentStats() { return &TheCollection().stats; }
const RestoreCounters* CurrentRestoreCounters() { return &TheCollection().counters; }

const TransformEntry* FindTransformEntry(std::uint32_t object) {
  const auto& map = TheCollection().transforms;
  const auto found = map.find(object);
  return found != map.end() ? &found->second : nullptr;
}

// The answer is cached until ResetInterpolation sets the switch to -1, after which the next call
// reads the settings again.
bool TransformsEnabled() {
  Collection& c = TheCollection();
  if (c.transforms_switch < 0) {
    c.transforms_switch =
        InterpolationRequested() && !IsExactly("VANTOR_NATIVE_INTERPOLATION_TRANSFORMS", "0") ? 1 : 0;
  }
  return c.transforms_switch == 1;
}

void RestoreTransforms(std::uint8_t*) {
  Collection& c = TheCollection();
  c.counters.written += c.restore_list.size();
  for (const RestoreRecord& record : c.restore_list) {
    // A false result means that the title changed the matrix or it cannot be read; its values then
    // stay, and KeepTurn decides whether the position is corrected.
    if (record.count == 0 || RestoreWhenUnchanged(record)) continue;
    c.counters.changed += 1;
    KeepTurn(c, record);
  }
  c.restore_list.clear();
  c.counters.passes += 1;
  if (c.counters.passes % kTurnedJournalEvery == 0 && DiagnosticsRequested()) {
    const RestoreCounters& n = c.counters;
    host::RecordJournal("native-d3d-interpolation-turned",
                        fmt::format("\"blocks\":{},\"written\":{},\"changed\":{},\"turned\":{},\"rewritten\":{},"
                                    "\"lost\":{},\"on\":{}",
                                    n.passes, n.written, n.changed, n.turned, n.rewritten, n.lost,
                                    TurnedMode() == 1));
  }
  // The matrix hook's records are restored without counting and without keeping a turn.
  for (const RestoreRecord& record : c.matrix_restore_list) RestoreWhenUnchanged(record);
  c.matrix_restore_list.clear();
  // Closes the collection until the next view hook, so lists drawn after the restore add no
  // objects.
  c.collecting = false;
}

// Restores before clearing, as the records hold the saved values. The restore counters and the
// turned mode outlive a reset.
void ResetInterpolation(std::uint8_t* base) {
  RestoreTransforms(base);
  Collection& c = TheCollection();
  ForgetAllEntries(c);
  c.collection_list.clear();
  c.capture_list.clear();
  c.written_set.clear();
  c.matrix_seen.clear();
  c.stats = InterpolationStats{};
  c.transforms_switch = -1;
  c.bones_switch = -1;
  SetFreedTracking(false);
  ClearFreedBlocks();
}

}  // namespace gpu::tick

// The view hook: the title's frame function and the view-only sub-steps call
// it with r3 = the view owner, before the title's view function.
PPC_FUNC_IMPL(sub_82684050) {
  using namespace gpu::tick;
  if (!InFrameHook()) {
    __imp__sub_82684050(ctx, base);
    return;
  }
  const TickState& s = *CurrentState();
  bool timed_out = false;
  std::uint32_t waited = 0;
  if (gpu::NativeOn() && FrameGateOpen() && s.tick) waited = WaitWhileBusy(timed_out);
  gpu::MotionViewSample(base, ctx.r3.u32);
  ScaleViewTime(base);

  Collection& c = TheCollection();
  // The objects gathered since the last view hook become the ones to capture, and the emptied list
  // takes the next ones.
  std::swap(c.collection_list, c.capture_list);
  c.collection_list.clear();
  c.collecting = gpu::NativeOn() && TransformsEnabled() && FrameGateOpen();
  c.stats = InterpolationStats{};
  c.stats.wait_us = waited;
  c.stats.wait_timed_out = timed_out;
  c.written_set.clear();
  c.matrix_seen.clear();
  // Without collection the entries would age unseen and miss frees, so they are dropped and the
  // title's view runs on its own matrices.
  if (!c.collecting) {
    ForgetAllEntries(c);
    SetFreedTracking(false);
    ClearFreedBlocks();
    __imp__sub_82684050(ctx, base);
    return;
  }
  // The lists have no lock; the collection hook adds objects only when it runs on this thread.
  c.collector = gpu::host::CallingGuestThread();
  SetFreedTracking(true);
  if (gpu::DiagnosticsRequested()) NoteTurnedKey(c);
  // Must come before the capture, which would otherwise read through objects whose blocks are
  // gone.
  ForgetFreed(c);
  const std::uint64_t f = s.ticks;
  // View-only frames capture nothing; entries whose stamp still equals the tick count are blended
  // again at the new alpha.
  if (s.tick) CaptureTransforms(c, f);
  InterpolateTransforms(c, f, s.alpha);
  __imp__sub_82684050(ctx, base);
}

// The collection hook: r3 = a list record of the objects the title draws.
PPC_FUNC_IMPL(sub_825E2A08) {
  using namespace gpu::tick;
  Collection& c = TheCollection();
  const bool collect = c.collecting && gpu::host::CallingGuestThread() == c.collector;
  if (!collect && !gpu::MotionRecordEnabled()) {
    __imp__sub_825E2A08(ctx, base);
    return;
  }
  const std::uint32_t list = ctx.r3.u32;
  std::uint32_t array = 0, count = 0;
  if (ReadGuest32(list + 4, array) && ReadGuest32(list + 8, count) && array != 0) {
    // The count comes from guest memory, so it is capped before it sizes the buffer: 65536 words,
    // or 256 KiB, at most.
    count = std::min(count, kListMost);
    static std::vector<std::uint32_t> objects;
    objects.resize(count);
    if (count != 0 && ReadGuestWords(array, objects.data(), count)) {
      for (const std::uint32_t object : objects) {
        std::uint32_t flags = 0;
        // Of the three masked bits only 0x00040000 may be set: flags 0x00040000 pass, 0x00040004
        // do not.
        if (object == 0 || !ReadGuest32(object + 4, flags) || (flags & kObjectFlagsMask) != kObjectCollected) {
          continue;
        }
        if (collect) c.collection_list.push_back(object);
        gpu::NoteMotionObject(object);
      }
    }
  }
  __imp__sub_825E2A08(ctx, base);
}

// The last call of the view block: afterwards every value written for this
// display frame goes back.
PPC_FUNC_IMPL(sub_8259FF40) {
  // The title's call runs first because it still belongs to the view block and must see the
  // blended values.
  __imp__sub_8259FF40(ctx, base);
  if (!gpu::tick::InFrameHook()) return;
  gpu::tick::RestoreViewTime(base);
  gpu::tick::RestoreTransforms(base);
  gpu::MotionViewBlockEnd(base);
}
