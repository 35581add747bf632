/*
 * Detects writes into freed title blocks by making their whole pages read-only and recording the
 * first write that faults on each. Hooks wrap the title's free, allocation and release routines
 * and log into a ring of atomic slots; an allocation lifts the protection from the pages it hands
 * out, and the fault handler lifts it from the page that was hit. The page map is guarded by one
 * mutex, with an atomic count beside it that lets the other paths skip the lock. Until
 * StartHeapWatch has switched the watch on, the hooks just run the title's routine.
 */
#include "gpu/diagnostics/heap_watch.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <vantor/byte_order.h>
#include <vantor/memory.h>
#include <vantor/thread_state.h>

#include "gpu/diagnostics/crash_text.h"
#include "platform/clock.h"
#include "platform/crash_filter.h"
#include "platform/environment.h"
#include "platform/host_stack.h"

namespace gpu {
namespace {

// Divides 2^32 evenly, so the slot order carries on unbroken when the 32-bit event counter wraps.
constexpr std::uint32_t kRingSlots = 65'536;
constexpr std::uint32_t kPageSize = 4096;
// With 4096-byte pages this limits the protected memory to 128 MiB.
constexpr std::size_t kPageCap = 32'768;
constexpr std::size_t kFrames = 14;
constexpr std::int64_t kWindowSeconds = 90;
constexpr std::uint32_t kFollowedSize = 8192;

enum Kind : std::uint32_t {
  kFree = 1,
  kProtected = 2,
  kLifted = 3,
  kWrite = 4,
  kLockBegin = 5,
  kLockEnd = 6,
  kProtectFailed = 7,
  kPageCapReached = 8,
  kMarkedFree = 9,
  kBeforeRelease = 12,
  kAfterRelease = 13,
};

// Claimed by an atomic counter and filled without a lock while the writer or
// the crash filter may read it: every field is a relaxed atomic (a slot read
// mid-write is mixed, never undefined).
struct HeapWatchEvent {
  std::atomic<std::uint32_t> kind{0};
  std::atomic<std::uint32_t> guest{0};
  std::atomic<std::uint32_t> size{0};
  std::atomic<std::uint32_t> lr{0};
  std::atomic<std::uint32_t> thread{0};
  std::atomic<std::uint32_t> free_seq{0};
  std::atomic<std::int64_t> qpc{0};
  std::atomic<std::uint32_t> rip{0};
  std::atomic<std::uint32_t> frames[kFrames]{};
};

struct WatchedPage {
  vantor::memory::PageAccess previous;
  // Ties a lifted page or a caught write back to the free that protected it.
  std::uint32_t free_seq;
};

constexpr auto kRelaxed = std::memory_order_relaxed;

std::atomic<bool> installed{false};
std::string frame_folder;
std::int64_t frequency = 1;
std::uint64_t exe_base = 0;
std::uint64_t exe_end = 0;
std::atomic<std::uint8_t*> guest_base{nullptr};
HeapWatchEvent ring[kRingSlots];
std::atomic<std::uint32_t> events{0};
std::atomic<std::uint32_t> free_sequence{0};
// Follows the size of the page map so that allocations and faults can tell without the mutex that
// nothing is watched.
std::atomic<std::uint32_t> watched_pages{0};
// Starts at 0, so unmarked frees are only logged until a begin event opens the window.
std::atomic<std::int64_t> window_deadline{0};
std::mutex watch_mutex;
std::map<std::uint32_t, WatchedPage>& Pages() {
  static auto* pages = new std::map<std::uint32_t, WatchedPage>;  // lives while faults may come
  return *pages;
}

std::int64_t Now() { return quenmark::platform::QueryCounter(); }

std::uint32_t ImageOffset(std::uint64_t address) {
  // Offsets stay the same wherever the executable is loaded; 0 stands for an address outside it.
  return address >= exe_base && address < exe_end ? static_cast<std::uint32_t>(address - exe_base) : 0;
}

std::uint32_t GuestThread() {
  const vantor::runtime::ThreadState* state = vantor::runtime::ThreadState::Get();
  return state ? state->thread_id() : 0;
}

// The calls to Record fill this by position, so reordering the members would silently put values
// under the wrong names. The stack is only borrowed, as Record copies what it needs before
// returning.
struct EventFacts {
  std::uint32_t kind = 0, guest = 0, size = 0, lr = 0, free_seq = 0, rip = 0;
  std::uint32_t thread = 0;
  const std::uint64_t* stack = nullptr;
  std::size_t stack_size = 0;
};

void Record(const EventFacts& facts) {
  // The counter hands each caller its own slot before anything is written. Event 65,536 lands on
  // slot 0 again and replaces the oldest entry.
  HeapWatchEvent& e = ring[events.fetch_add(1) % kRingSlots];
  e.kind.store(facts.kind, kRelaxed);
  e.guest.store(facts.guest, kRelaxed);
  e.size.store(facts.size, kRelaxed);
  e.lr.store(facts.lr, kRelaxed);
  e.thread.store(facts.thread, kRelaxed);
  e.free_seq.store(facts.free_seq, kRelaxed);
  e.qpc.store(Now(), kRelaxed);
  e.rip.store(facts.rip, kRelaxed);
  // Slots are reused, so the frames beyond the captured stack are set to 0; otherwise those of the
  // replaced event would remain.
  for (std::size_t i = 0; i < kFrames; ++i)
    e.frames[i].store(i < facts.stack_size ? ImageOffset(facts.stack[i]) : 0, kRelaxed);
}

std::uint32_t HeaderWord(const std::uint8_t* base, std::uint32_t block) {
  // The header is the big-endian word just before the block. The callers clear its low three bits
  // to get the size.
  return vantor::load_and_swap<std::uint32_t>(base + static_cast<std::uint32_t>(block - 4));
}

void* Host(std::uint8_t* base, std::uint32_t guest) { return base + guest; }

// Gives every page of [first, end) back its own previous protection; the
// first lifted page's sequence goes to `free_seq`. Under the mutex.
std::uint32_t LiftLocked(std::uint8_t* base, std::uint32_t first, std::uint64_t end, std::uint32_t& lifted_first,
                         std::uint32_t& free_seq) {
  auto& pages = Pages();
  std::uint32_t count = 0;
  // Starts from the page that contains `first`, even when `first` lies inside it. The end is
  // 64-bit so that a range reaching the top of guest memory does not wrap to 0.
  for (auto it = pages.lower_bound(first & ~(kPageSize - 1)); it != pages.end() && it->first < end;) {
    vantor::memory::Protect(Host(base, it->first), kPageSize, it->second.previous, nullptr);
    if (count++ == 0) {
      lifted_first = it->first;
      free_seq = it->second.free_seq;
    }
    it = pages.erase(it);
  }
  return count;
}

void Lift(std::uint8_t* base, std::uint32_t start, std::uint64_t end, std::uint32_t lr) {
  if (watched_pages.load() == 0) return;
  std::uint32_t first = 0, free_seq = 0, count = 0;
  {
    std::lock_guard lock(watch_mutex);
    count = LiftLocked(base, start, end, first, free_seq);
  }
  if (count == 0) return;
  watched_pages.fetch_sub(count);
  // Recorded after the mutex is released. The size is the number of lifted pages times the page
  // size, which need not be one unbroken range.
  Record({kLifted, first, count * kPageSize, lr, free_seq, 0, GuestThread()});
}

// Makes [first, end) read-only page by page, each page noting its own
// previous protection. On a failure the pages done so far get theirs back.
bool ProtectPages(std::uint8_t* base, std::uint32_t first, std::uint32_t end, std::uint32_t free_seq) {
  // The map is filled only after every page has succeeded, so a failure leaves no entry behind for
  // a page that is not protected.
  std::vector<std::pair<std::uint32_t, vantor::memory::PageAccess>> done;
  for (std::uint32_t page = first; page < end; page += kPageSize) {
    vantor::memory::PageAccess previous{};
    if (!vantor::memory::Protect(Host(base, page), kPageSize, vantor::memory::PageAccess::kReadOnly, &previous)) {
      for (const auto& [undo, access] : done) vantor::memory::Protect(Host(base, undo), kPageSize, access, nullptr);
      return false;
    }
    done.emplace_back(page, previous);
  }
  auto& pages = Pages();
  for (const auto& [page, previous] : done) pages[page] = WatchedPage{previous, free_seq};
  return true;
}

void Writer() {
  std::uint32_t written = 0;
  const std::string path = frame_folder + "/heap-watch.json";
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Taken before the file is written, so events that arrive during the write make the next round
    // write again.
    const std::uint32_t now = events.load();
    if (now == written) continue;
    WriteHeapWatchFile(path.c_str());
    written = now;
  }
}

}  // namespace

void StartHeapWatch() {
  const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_HEAP_WATCH");
  if (!value || *value != "1" || installed.load()) return;
  const auto folder = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_FRAME_DIR");
  frame_folder = folder && !folder->empty() ? *folder : ".";
  frequency = quenmark::platform::CounterFrequency();
  const auto modules = quenmark::platform::LoadedModuleRanges();
  // The first module in the list is taken as the executable. With no modules the range stays empty
  // and every image offset becomes 0.
  if (!modules.empty()) {
    exe_base = modules.front().base;
    exe_end = modules.front().base + modules.front().size;
  }
  vantor::arch::ExceptionHandler::Install(HeapWatchFaultHandler, nullptr);
  // Set last: the hooks protect pages only once they see this flag, and by then the handler must
  // be installed and the folder, frequency and image range filled in.
  installed.store(true);
  std::thread(Writer).detach();
}

bool HeapWatchActive() { return installed.load(); }

void RecordHeapWatchEvent(bool begin, uint32_t texture) {
  if (!installed.load()) return;
  // Each begin event moves the deadline to 90 seconds from now, and an end event does not close
  // the window. At 10,000,000 ticks per second that adds 900,000,000 ticks.
  if (begin) window_deadline.store(Now() + kWindowSeconds * frequency);
  Record({begin ? kLockBegin : kLockEnd, texture, 0, 0, free_sequence.load(), 0, GuestThread()});
}

void WriteHeapWatchFile(const char* path) {
  if (!installed.load()) return;
  // Read once, so the count in the file's head and the one that governs the entries agree even
  // while other threads go on recording.
  const std::uint32_t count = events.load();
  WriteRingJournal(
      path, count, kRingSlots,
      [&](CrashText& out) {
        out << "{\"events\":";
        out.Number(count) << ",\"qpc_frequency\":";
        out.Number(frequency) << ",\"exe_base\":";
        out.Number(exe_base) << ",\"watched_pages\":";
        out.Number(watched_pages.load()) << ",\"entries\":[";
      },
      [](CrashText& out, std::uint32_t n) {
        const HeapWatchEvent& e = ring[n % kRingSlots];
        out << "{\"n\":";
        out.Number(n) << ",\"kind\":";
        out.Number(e.kind.load(kRelaxed)) << ",\"guest\":";
        out.Number(e.guest.load(kRelaxed)) << ",\"size\":";
        out.Number(e.size.load(kRelaxed)) << ",\"lr\":";
        out.Number(e.lr.load(kRelaxed)) << ",\"thread\":";
        out.Number(e.thread.load(kRelaxed)) << ",\"free_seq\":";
        out.Number(e.free_seq.load(kRelaxed)) << ",\"qpc\":";
        out.Number(e.qpc.load(kRelaxed)) << ",\"rip\":";
        out.Number(e.rip.load(kRelaxed)) << ",\"frames\":[";
        for (std::size_t i = 0; i < kFrames; ++i) {
          if (i) out << ",";
          out.Number(e.frames[i].load(kRelaxed));
        }
        out << "]}";
      });
}

void HeapWatchFree(PPCContext& ctx, uint8_t* base, TitleRoutine routine) {
  if (!installed.load()) {
    routine(ctx, base);
    return;
  }
  // The fault handler gets only a host address and needs this base to turn it into a guest one.
  guest_base.store(base);
  // The registers, the header and the marker bytes are all read before the routine runs, because
  // it may change the registers and reuse the block's memory.
  const std::uint32_t block = ctx.r4.u32;
  const std::uint32_t lr = static_cast<std::uint32_t>(ctx.lr);
  std::uint32_t header = 0;
  bool candidate = false, marked = false;
  if (block != 0) {
    header = HeaderWord(base, block);
    candidate = header >= kFollowedSize;
    // The contents are looked at only for blocks that are large enough. A match makes the block
    // protected even outside the window, and its event carries the host stack.
    marked = candidate && vantor::load_and_swap<std::uint32_t>(base + block) == 0x0001C280u &&
             vantor::load_and_swap<std::uint16_t>(base + block + 4) == 0x789Cu;
  }
  routine(ctx, base);
  if (!candidate || (header & 3u) == 0) return;
  // The low three bits are not part of the size: a header of 0x2013 gives 0x2010.
  const std::uint32_t size = header & ~7u;
  const std::uint32_t sequence = free_sequence.fetch_add(1);
  const std::uint32_t thread = GuestThread();
  if (marked) {
    std::uint64_t stack[kFrames];
    const std::size_t frames = quenmark::platform::CaptureHostStack(stack, kFrames, 1);
    Record({kMarkedFree, block, size, lr, sequence, 0, thread, stack, frames});
  } else {
    Record({kFree, block, size, lr, sequence, 0, thread});
    if (Now() >= window_deadline.load()) return;
  }
  // Rounds inwards so that only pages lying wholly inside the block are protected and its
  // neighbours stay writable. A block at 0x10008 of size 0x3000 gives 0x11000 to 0x13000, two
  // pages.
  const std::uint64_t first = (std::uint64_t{block} + 32 + kPageSize - 1) & ~std::uint64_t{kPageSize - 1};
  const std::uint64_t end = (std::uint64_t{block} + size - 8) & ~std::uint64_t{kPageSize - 1};
  // Even a followed block may hold no whole page: at 0x10FF0 with size 0x2000 both bounds come out
  // as 0x12000.
  if (size < 8 || end <= first) return;
  const auto pages = static_cast<std::uint32_t>((end - first) / kPageSize);
  std::lock_guard lock(watch_mutex);
  // A block that would pass the cap is left out as a whole, not protected in part.
  if (Pages().size() + pages > kPageCap) {
    Record({kPageCapReached, block, size, lr, sequence, 0, thread});
    return;
  }
  if (!ProtectPages(base, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end), sequence)) {
    Record({kProtectFailed, static_cast<std::uint32_t>(first), pages * kPageSize, lr, sequence, 0, thread});
    return;
  }
  watched_pages.fetch_add(pages);
  Record({kProtected, static_cast<std::uint32_t>(first), pages * kPageSize, lr, sequence, 0, thread});
}

void HeapWatchAllocation(PPCContext& ctx, uint8_t* base, TitleRoutine routine) {
  // Saved first, since the routine may overwrite the link register before the lift is recorded.
  const std::uint32_t lr = static_cast<std::uint32_t>(ctx.lr);
  routine(ctx, base);
  const std::uint32_t block = ctx.r3.u32;
  if (block == 0 || !installed.load() || watched_pages.load() == 0) return;
  const std::uint32_t size = HeaderWord(base, block) & ~7u;
  // The block's extent begins 8 bytes before the pointer the title receives, so the page holding
  // its header is lifted as well.
  Lift(base, block - 8, std::uint64_t{block} - 8 + size, lr);
}

void HeapWatchRelease(PPCContext& ctx, uint8_t* base, TitleRoutine routine) {
  const std::uint32_t object = ctx.r3.u32;
  if (!installed.load() || object == 0) {
    routine(ctx, base);
    return;
  }
  auto word = [&](std::uint32_t offset) { return vantor::load_and_swap<std::uint32_t>(base + object + offset); };
  std::uint64_t stack[kFrames];
  const std::size_t frames = quenmark::platform::CaptureHostStack(stack, kFrames, 1);
  // These events reuse the columns: "size" holds the object's word at 12, "lr" the word at 8 and
  // "rip" the word at 16. Comparing the two records shows what the routine changed.
  Record({kBeforeRelease, object, word(12), word(8), free_sequence.load(), word(16), GuestThread(), stack, frames});
  routine(ctx, base);
  Record({kAfterRelease, object, word(12), word(8), free_sequence.load(), word(16), GuestThread()});
}

bool HeapWatchFaultHandler(vantor::arch::Exception* exception, void*) {
  using vantor::arch::Exception;
  if (!exception || exception->code() != Exception::Code::kAccessViolation ||
      exception->access_violation_operation() != Exception::AccessViolationOperation::kWrite ||
      watched_pages.load() == 0)
    return false;
  std::uint8_t* base = guest_base.load();
  const std::uint64_t address = exception->fault_address();
  const auto host = reinterpret_cast<std::uint64_t>(base);
  // Must come before the narrowing below, or a host address outside the 4 GiB guest range would be
  // cut down to a guest address that looks valid.
  if (!base || address < host || address - host >= (std::uint64_t{1} << 32)) return false;
  const auto guest = static_cast<std::uint32_t>(address - host);
  std::uint32_t free_seq = 0;
  {
    std::lock_guard lock(watch_mutex);
    auto& pages = Pages();
    const auto it = pages.find(guest & ~(kPageSize - 1));
    // The page is not one of ours, so the fault is left to others.
    if (it == pages.end()) return false;
    // Gives the page its old access back so that the write can succeed when it is repeated. Later
    // writes to this page go unrecorded until another free protects it.
    vantor::memory::Protect(Host(base, it->first), kPageSize, it->second.previous, nullptr);
    free_seq = it->second.free_seq;
    pages.erase(it);
  }
  watched_pages.fetch_sub(1);
  std::uint64_t stack[kFrames];
  // Unwinds from the context of the faulting thread, so the frames show the code that wrote and
  // not this handler.
  const std::size_t frames = quenmark::platform::UnwindInterruptedContext(exception->thread_context(), stack, kFrames);
  Record({kWrite, guest, 0, 0, free_seq, ImageOffset(exception->pc()), GuestThread(), stack, frames});
  return true;
}

}  // namespace gpu
