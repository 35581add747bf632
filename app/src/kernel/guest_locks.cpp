// The title's read-write locks and interlocked singly linked lists. Their
// whole state lives in the title's records; the runtime supplies the atomic
// primitives and, for blocking read-write waits, the event and semaphore bound
// to the lock record.
#include <cstring>

#include <vantor/system/dispatcher_objects.h>
#include <vantor/system/kernel_state.h>

#include "kernel/threading_support.h"

namespace vantor::kernel::xboxkrnl {

using system::object_ref;
using system::XEvent;
using system::XObject;
using system::XSemaphore;

namespace {

// GuestReadWriteLock (56 bytes).
constexpr uint32_t kLockCount = 0x00;  // signed: -1 free, 0 one owner, n > 0 owner plus n claims
constexpr uint32_t kWritersWaiting = 0x04;
constexpr uint32_t kReadersWaiting = 0x08;
constexpr uint32_t kReadersEntered = 0x0C;
constexpr uint32_t kWriterEvent = 0x10;      // auto-reset event header
constexpr uint32_t kReaderSemaphore = 0x20;  // semaphore header, limit at +0x10
constexpr uint32_t kCountSpinLock = 0x34;

constexpr uint32_t kWaitReasonReadWriteLock = 7;

// The counts of one lock, held under its spin lock with the caller raised to
// level 2. Unlock releases the spin lock first, then puts the old level back
// when it was below 2; waits and wakes happen only after that.
class LockedCounts {
 public:
  LockedCounts(uint8_t* base, uint32_t processor_block, const GuestPtr& lock)
      : lock_(lock), held_(base, processor_block, reinterpret_cast<volatile uint32_t*>(lock.host + kCountSpinLock)) {}

  void Unlock() { held_.Unlock(); }

  int32_t Get(uint32_t offset) const { return static_cast<int32_t>(lock_.Load32(offset)); }
  void Set(uint32_t offset, int32_t value) const { lock_.Store32(static_cast<uint32_t>(value), offset); }
  int32_t Add(uint32_t offset, int32_t delta) const {
    const int32_t value = Get(offset) + delta;
    Set(offset, value);
    return value;
  }
  // Readers may join the readers inside: some are in and no writer waits.
  bool ReadersMayJoin() const { return Get(kReadersEntered) != 0 && Get(kWritersWaiting) == 0; }

 private:
  const GuestPtr& lock_;
  RaisedSpinLock held_;
};

// The record inside the lock record at offset (its event or semaphore).
GuestPtr Inner(const GuestPtr& lock, uint32_t offset) { return {lock.host + offset, lock.guest + offset}; }

void WaitOn(const GuestPtr& lock, uint32_t offset) {
  if (object_ref<XObject> object = ObjectOfRecord<XObject>(Inner(lock, offset))) {
    object->Wait(kWaitReasonReadWriteLock, 0, 0, nullptr);
  }
}

void WakeOneWriter(const GuestPtr& lock) {
  if (object_ref<XEvent> event = ObjectOfRecord<XEvent>(Inner(lock, kWriterEvent))) event->Set(1, false);
}

void WakeReaders(const GuestPtr& lock, int32_t count) {
  if (object_ref<XSemaphore> semaphore = ObjectOfRecord<XSemaphore>(Inner(lock, kReaderSemaphore))) {
    int32_t previous = 0;
    semaphore->ReleaseSemaphore(count, &previous);
  }
}

// GuestSListHeader: first entry, 16-bit depth, 16-bit sequence, all
// big-endian, changed only as one 64-bit word.
struct SListHeader {
  uint32_t first;
  uint16_t depth;
  uint16_t sequence;
};

SListHeader Decode(uint64_t raw) {
  uint8_t bytes[8];
  std::memcpy(bytes, &raw, sizeof(bytes));
  return {load_and_swap<uint32_t>(bytes), load_and_swap<uint16_t>(bytes + 4), load_and_swap<uint16_t>(bytes + 6)};
}

uint64_t Encode(const SListHeader& header) {
  uint8_t bytes[8];
  store_and_swap<uint32_t>(bytes, header.first);
  store_and_swap<uint16_t>(bytes + 4, header.depth);
  store_and_swap<uint16_t>(bytes + 6, header.sequence);
  uint64_t raw = 0;
  std::memcpy(&raw, bytes, sizeof(raw));
  return raw;
}

volatile uint64_t* HeaderWord(const GuestPtr& list_header) {
  return reinterpret_cast<volatile uint64_t*>(list_header.host);
}
uint64_t LoadHeader(volatile uint64_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

}  // namespace

// --- Read-write locks ---------------------------------------------------------------------

void ExInitializeReadWriteLock_entry(GuestPtr lock) {
  if (!lock) return;
  lock.Store32(0xFFFFFFFFu, kLockCount);
  lock.Store32(0, kWritersWaiting);
  lock.Store32(0, kReadersWaiting);
  lock.Store32(0, kReadersEntered);
  std::memset(lock.host + kWriterEvent, 0, 16);
  lock.host[kWriterEvent] = 1;
  BindRecord(lock.host + kWriterEvent, 1);
  lock.host[kReaderSemaphore] = 5;
  lock.Store32(0, kReaderSemaphore + 0x04);
  lock.Store32(0x7FFFFFFF, kReaderSemaphore + 0x10);
  BindRecord(lock.host + kReaderSemaphore, 5);
  lock.Store32(0, kCountSpinLock);
}

void ExAcquireReadWriteLockExclusive_entry(uint8_t* base, uint32_t processor_block, GuestPtr lock) {
  if (!lock) return;
  LockedCounts counts(base, processor_block, lock);
  if (counts.Add(kLockCount, 1) == 0) return;  // it was free
  counts.Add(kWritersWaiting, 1);
  counts.Unlock();
  WaitOn(lock, kWriterEvent);
}

uint32_t ExTryToAcquireReadWriteLockExclusive_entry(uint8_t* base, uint32_t processor_block, GuestPtr lock) {
  if (!lock) return 0;
  LockedCounts counts(base, processor_block, lock);
  if (counts.Get(kLockCount) < 0) {
    counts.Set(kLockCount, 0);
    return 1;
  }
  return 0;
}

void ExAcquireReadWriteLockShared_entry(uint8_t* base, uint32_t processor_block, GuestPtr lock) {
  if (!lock) return;
  LockedCounts counts(base, processor_block, lock);
  if (counts.Add(kLockCount, 1) == 0 || counts.ReadersMayJoin()) {
    counts.Add(kReadersEntered, 1);
    return;
  }
  counts.Add(kReadersWaiting, 1);
  counts.Unlock();
  WaitOn(lock, kReaderSemaphore);
}

uint32_t ExTryToAcquireReadWriteLockShared_entry(uint8_t* base, uint32_t processor_block, GuestPtr lock) {
  if (!lock) return 0;
  LockedCounts counts(base, processor_block, lock);
  if (counts.Get(kLockCount) < 0 || counts.ReadersMayJoin()) {
    counts.Add(kLockCount, 1);
    counts.Add(kReadersEntered, 1);
    return 1;
  }
  return 0;
}

void ExReleaseReadWriteLock_entry(uint8_t* base, uint32_t processor_block, GuestPtr lock) {
  if (!lock) return;
  LockedCounts counts(base, processor_block, lock);
  const int32_t old_count = counts.Get(kLockCount);
  counts.Set(kLockCount, old_count - 1);
  if (old_count <= 0) {  // now free
    counts.Set(kReadersEntered, 0);
    return;
  }
  if (counts.Get(kReadersEntered) != 0) {  // a reader leaves
    if (counts.Add(kReadersEntered, -1) != 0) return;
    counts.Add(kWritersWaiting, -1);
    counts.Unlock();
    WakeOneWriter(lock);
    return;
  }
  // The exclusive owner leaves: waiting readers go first, all at once.
  if (const int32_t readers = counts.Get(kReadersWaiting); readers != 0) {
    counts.Set(kReadersEntered, readers);
    counts.Set(kReadersWaiting, 0);
    counts.Unlock();
    WakeReaders(lock, readers);
    return;
  }
  counts.Add(kWritersWaiting, -1);
  counts.Unlock();
  WakeOneWriter(lock);
}

// --- Interlocked lists ---------------------------------------------------------------------

uint32_t InterlockedPushEntrySList_entry(GuestPtr list_header, GuestPtr entry) {
  if (!list_header || !entry) return 0;
  volatile uint64_t* word = HeaderWord(list_header);
  for (;;) {
    const uint64_t raw = LoadHeader(word);
    const SListHeader old = Decode(raw);
    entry.Store32(old.first);
    const SListHeader pushed{entry.guest, static_cast<uint16_t>(old.depth + 1),
                             static_cast<uint16_t>(old.sequence + 1)};
    if (thread::atomic_cas(raw, Encode(pushed), word)) return old.first;
  }
}

uint32_t InterlockedPopEntrySList_entry(uint8_t* base, GuestPtr list_header) {
  if (!list_header) return 0;
  volatile uint64_t* word = HeaderWord(list_header);
  for (;;) {
    const uint64_t raw = LoadHeader(word);
    const SListHeader old = Decode(raw);
    if (old.first == 0) return 0;
    const SListHeader popped{LoadGuest32(base, old.first), static_cast<uint16_t>(old.depth - 1), old.sequence};
    if (thread::atomic_cas(raw, Encode(popped), word)) return old.first;
  }
}

uint32_t InterlockedFlushSList_entry(GuestPtr list_header) {
  if (!list_header) return 0;
  const uint64_t raw = __atomic_exchange_n(HeaderWord(list_header), uint64_t{0}, __ATOMIC_ACQ_REL);
  return Decode(raw).first;
}

}  // namespace vantor::kernel::xboxkrnl
