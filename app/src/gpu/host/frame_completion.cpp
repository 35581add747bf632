/*
 * Publishes frame fences from one thread, in queue order, once each frame's work is done.
 * QueueFrameEnd appends an entry and sets the wake event; Body holds one entry at a time, waits
 * for its completion, then has Publish post any staged present, publish the fence and log the
 * timing. Callers and thread share a single State, where separate mutexes cover the queue and the
 * timing table and atomics carry the lifecycle. The order is Start, QueueFrameEnd, Close, Join.
 * What the thread needs from the renderer comes through Environment.
 */
#include "gpu/host/frame_completion.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "gpu/host/device_owner.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/stop.h"
#include "vantor/system/xobject.h"
#include "vantor/system/xthread.h"
#include "vantor/thread.h"

namespace gpu::host::frame_completion {
namespace {

// Caps the timing table: 262144 rows of five 8-byte values take 10 MiB. Frame ends beyond that are
// still published and counted, but leave no row.
constexpr std::size_t kMaxRows = 262144;

// One queued swap. `queued` is the tick at which it was queued, and `frame` is null when the
// thread has no present to post.
struct FrameEnd {
  std::uint32_t fence = 0;
  std::shared_ptr<vantor::thread::Event> completion;
  std::vector<SyncItem> sync;
  std::uint64_t swap = 0;
  std::int64_t queued = 0;
  std::shared_ptr<FramePresent> frame;
};

// Times of one published frame: `qpc` after publication, `completed_qpc` when the thread saw the
// work done, `queued_qpc` when the swap queued it.
struct Row {
  std::int64_t qpc, completed_qpc, queued_qpc;
  std::uint64_t fence, swap;
};

// A steady clock cannot step back, so differences between ticks taken on different threads stay
// meaningful.
std::int64_t Ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// The counter runs in nanoseconds.
constexpr std::int64_t kFrequency = 1'000'000'000;

// queue_mutex guards `queue` and table_mutex guards `rows`. Start fills `environment`, `wake` and
// `device` before the thread runs, which is why the thread reads them without a lock.
struct State {
  std::mutex queue_mutex;
  std::deque<FrameEnd> queue;
  std::mutex table_mutex;
  std::vector<Row> rows;
  std::unique_ptr<vantor::thread::Event> wake;
  Environment environment;
  std::atomic<bool> started{false}, closing{false}, refused{false}, ended{false};
  std::atomic<std::uint64_t> queued{0}, published{0};
  std::atomic<std::int64_t> max_delay{0};
  std::uint32_t device = 0;
  std::uint32_t guest_thread = 0;
  std::int64_t qpc_start = 0;
};

State& S() {
  // Never destroyed: a process that exits without the close still has the
  // completion thread waiting on these handles.
  static State& state = *new State;
  return state;
}

// Integer division by 1000 that drops the remainder: 1999 ns gives 1.
std::int64_t Micros(std::int64_t ticks) { return ticks / (kFrequency / 1'000'000); }

// Publishes one entry; false when the owner refused it (a failure is latched).
bool Publish(State& s, const FrameEnd& entry, std::int64_t completed) {
  // A present that cannot be posted while the renderer closes no longer matters.
  if (entry.frame && !s.environment.present(entry.frame) && !s.closing.load()) {
    // The default stop ends the process. The return covers an injected stop that comes back, so
    // that the fence is not published without its present.
    s.environment.stop("own-frame-present-post", entry.fence, static_cast<std::uint32_t>(entry.swap), 88);
    return false;
  }
  const int answer = s.environment.publish(entry.fence);
  // The owner has already latched this failure, so no stop is made; Body fetches the evidence and
  // records the refusal.
  if (answer == 1) return false;
  if (answer != 0) {
    s.environment.stop("own-frame-end-publication", entry.fence, static_cast<std::uint32_t>(entry.swap), 88);
    return false;
  }
  const std::int64_t now = Ticks();
  const std::uint64_t n = ++s.published;
  std::int64_t delay = now - completed;
  std::int64_t previous = s.max_delay.load();
  // Raises the maximum without a lock. A failed exchange reloads `previous`, so the loop ends once
  // the stored value is at least `delay`.
  while (delay > previous && !s.max_delay.compare_exchange_weak(previous, delay)) {
  }
  {
    std::lock_guard lock(s.table_mutex);
    if (s.rows.size() < kMaxRows) {
      s.rows.push_back(Row{now, completed, entry.queued, entry.fence, entry.swap});
    }
  }
  // Journals frame ends 1 to 8, then 300, 600 and so on, to keep the journal small.
  if (n <= 8 || n % 300 == 0) {
    RecordJournal("native-own-frame-end",
                  fmt::format(R"("frame_end":{},"swap":{},"fence":{},"lot_us":{},"published_after_lot_us":{},)"
                              R"("mode":"frame-completion")",
                              n, entry.swap, entry.fence, Micros(completed - entry.queued), Micros(now - completed)));
  }
  return true;
}

int Body() {
  State& s = S();
  // The entry taken off the queue but not yet published. It survives loop turns, so a wake for a
  // newer entry cannot overtake it.
  std::optional<FrameEnd> held;
  while (!s.closing.load()) {
    if (!held) {
      std::lock_guard lock(s.queue_mutex);
      if (!s.queue.empty()) {
        held = std::move(s.queue.front());
        s.queue.pop_front();
      }
    }
    vantor::thread::WaitHandle* handles[2] = {s.wake.get(), nullptr};
    std::size_t count = 1;
    // After a refusal only the wake event is waited on. This also matters because the held entry's
    // completion has been released by then.
    if (held && !s.refused.load()) handles[count++] = held->completion.get();
    const auto [result, index] =
        vantor::thread::WaitMultiple(handles, count, false, false, std::chrono::milliseconds(1000));
    (void)index;
    // Tested before anything is published: once closing is set, the held entry and those still
    // queued are dropped.
    if (s.closing.load()) break;
    if (result == vantor::thread::WaitResult::kFailed) {
      s.environment.stop("own-completion-wait", 0, 0, 88);
      break;
    }
    if (!held || s.refused.load()) continue;
    // The wait may have ended through the wake event or the timeout, so the completion itself is
    // asked. It has to stay signaled after the first wait: an auto-reset event would be consumed
    // there and look unfinished here.
    if (vantor::thread::Wait(held->completion.get(), false, std::chrono::milliseconds(0)) !=
        vantor::thread::WaitResult::kSuccess) {
      continue;
    }
    const std::int64_t completed = Ticks();
    held->completion.reset();
    std::string evidence;
    // Asked before publishing, so that a fence is not released for work whose engine operation has
    // failed.
    bool failed = s.environment.posted_failure(evidence);
    if (!failed) {
      if (!held->sync.empty()) {
        s.environment.stop("own-frame-end-sync-uncovered", held->fence, static_cast<std::uint32_t>(held->sync.size()),
                           86);
      }
      if (Publish(s, *held, completed)) {
        held.reset();
        continue;
      }
      // Only the text matters here, since Publish has already failed; if it stays empty, the
      // journal shows null.
      s.environment.posted_failure(evidence);
    }
    // Never cleared while the thread runs. The test after the wait then skips all further work, so
    // this record is written once.
    s.refused.store(true);
    RecordJournal("native-own-frame-end-refused",
                  fmt::format(R"("fence":{},"swap":{},"evidence":{})", held->fence, held->swap,
                              evidence.empty() ? std::string("null") : JsonValueOrString(evidence)));
  }
  // Drops the event and frame references before `ended` is raised, so a joiner that sees it finds
  // them released.
  held.reset();
  s.ended.store(true);
  return 0;
}

std::mutex& PosterMutex() {
  static std::mutex mutex;
  return mutex;
}

FramePoster& Poster() {
  static FramePoster poster;
  return poster;
}

Environment DefaultEnvironment() {
  Environment environment;
  environment.present = [](const std::shared_ptr<FramePresent>& frame) {
    FramePoster poster;
    {
      // The poster is copied under the lock and called outside it, so a slow present does not
      // block SetFramePoster.
      std::lock_guard lock(PosterMutex());
      poster = Poster();
    }
    // With no poster set this answers false, which Publish treats as a failed post and stops on
    // unless closing.
    return poster && poster(frame);
  };
  environment.publish = [](std::uint32_t fence) {
    DeviceOwner* owner = CurrentDeviceOwner();
    if (owner == nullptr) return 2;
    Dispatcher* dispatcher = ActiveDispatcher();
    // Kept in a local so that the raw pointer handed to the owner stays valid during the call. It
    // is null when no dispatcher is active.
    auto failures = dispatcher != nullptr ? dispatcher->Failures() : nullptr;
    return owner->CompleteFrameEnd(fence, failures.get());
  };
  environment.posted_failure = [](std::string& text) {
    Dispatcher* dispatcher = ActiveDispatcher();
    // A missing dispatcher counts as a failure and leaves the text untouched, so the thread
    // refuses instead of publishing.
    if (dispatcher == nullptr) return true;
    return dispatcher->PostedFailure(text);
  };
  struct HostThread {
    vantor::system::object_ref<vantor::system::XHostThread> thread;
  };
  // Shared by the start and join functions, so that join finds the thread that start created even
  // after Environment is moved or copied.
  auto holder = std::make_shared<HostThread>();
  environment.start_thread = [holder](std::function<int()> body, std::uint32_t& guest_thread) {
    auto* kernel = RetainedKernelState();
    if (kernel == nullptr) return false;
    auto* thread = new vantor::system::XHostThread(kernel, 0x20000, 0x4000001, [body] {
      if (vantor::system::XThread::GetCurrentThread() == nullptr) {
        StopProcess("own-completion-thread-context", nullptr, 0, 0, 88);
      }
      {
        std::lock_guard lock(JournalMutex());
        RecordEvent("native-own-completion-thread", "XHostThread-CPU2-frame-completion", CurrentGuestContext(),
                    S().device, 0);
      }
      return static_cast<std::int32_t>(body());
    });
    thread->set_name("NativeOwnFrameCompletionCPU2");
    holder->thread = vantor::system::object_ref<vantor::system::XHostThread>(thread);
    if (!vantor::system::XSucceeded(thread->Create())) return false;
    // Made suspended so that it starts on its processor: let it run now.
    thread->SetAffinity(4);
    if (!vantor::system::XSucceeded(thread->Resume())) return false;
    guest_thread = thread->thread_id();
    return true;
  };
  environment.join_thread = [holder](std::uint32_t timeout_ms) {
    // Any nonzero answer means not joined; this one says that no thread is held.
    if (!holder->thread) return 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Polls the flag Body raises as its last step, sleeping 1 ms between looks. On a timeout the
    // reference is kept, so a later Join can try again.
    while (!S().ended.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!S().ended.load()) return 0x102;
    // The thread's guest records go with the kernel's memory: drop the
    // reference while both exist, not at the process's exit.
    holder->thread.reset();
    return 0;
  };
  environment.stop = [](const char* reason, std::uint32_t address, std::uint32_t value, int code) {
    StopProcess(reason, CurrentGuestContext(), address, value, code);
  };
  return environment;
}

}  // namespace

bool Start(std::uint32_t device, std::uint32_t /*unused*/, std::string& report) {
  if (Started() || Closing() || RetainedKernelState() == nullptr || !IsReviewedRegistration(device)) return false;
  return Start(device, DefaultEnvironment(), report);
}

bool Start(std::uint32_t device, Environment environment, std::string& report) {
  State& s = S();
  // Repeated here because this overload can be called directly. A closed state also refuses, so
  // only ResetForTest makes another start possible.
  if (s.started.load() || s.closing.load()) return false;
  s.device = device;
  s.environment = std::move(environment);
  s.wake = vantor::thread::Event::CreateAutoResetEvent(false);
  if (!s.wake) return false;
  s.qpc_start = Ticks();
  // Cleared before the thread exists; doing it later could erase the end of a thread that finished
  // quickly.
  s.ended.store(false);
  std::uint32_t guest_thread = 0;
  s.started.store(true);
  if (!s.environment.start_thread(&Body, guest_thread)) {
    // Rolled back so that a failed start can be tried again and Join does not wait for a thread
    // that never ran.
    s.started.store(false);
    return false;
  }
  s.guest_thread = guest_thread;
  // Members only, without the outer braces, for the caller to place inside an object.
  report = fmt::format(R"("mode":"frame-completion","device":{},"cpu":2,"vblank":null,"interrupts":false,)"
                       R"("qpc_frequency":{},"guest_thread":{},"legacy_graphics_system":false)",
                       device, kFrequency, guest_thread);
  return true;
}

void SetFramePoster(FramePoster poster) {
  std::lock_guard lock(PosterMutex());
  Poster() = std::move(poster);
}

bool QueueFrameEnd(std::uint32_t fence, std::shared_ptr<vantor::thread::Event> completion, std::vector<SyncItem> sync,
                   std::uint64_t swap, std::shared_ptr<FramePresent> frame) {
  State& s = S();
  // A null completion is refused because Body dereferences it without a test.
  if (!s.started.load() || s.closing.load() || !completion) return false;
  {
    std::lock_guard lock(s.queue_mutex);
    s.queue.push_back(FrameEnd{fence, std::move(completion), std::move(sync), swap, Ticks(), std::move(frame)});
  }
  ++s.queued;
  // Set after the entry is in the queue. The auto-reset event stays signaled until a wait takes
  // it, so a wake sent while the thread is busy is not lost. Several wakes may merge into one,
  // which is harmless because Body looks at the queue again after each publication.
  s.wake->Set();
  return true;
}

void Close() {
  State& s = S();
  // Stored before the wake, so that the woken thread sees it at once instead of sleeping on.
  s.closing.store(true);
  if (s.wake) s.wake->Set();
}

bool Closing() { return S().closing.load(); }
bool Started() { return S().started.load(); }

bool Join(std::uint32_t timeout_ms, std::string& report) {
  State& s = S();
  // Nothing was started, so there is nothing to wait for and the join succeeds.
  if (!s.started.load()) {
    report = R"("started":false,"joined":true)";
    return true;
  }
  const int wait = s.environment.join_thread ? s.environment.join_thread(timeout_ms) : 4;
  report = fmt::format(R"("started":{},"closing":{},"thread":{},"wait":{},"joined":{})", s.started.load(),
                       s.closing.load(), s.guest_thread, wait, wait == 0);
  return wait == 0;
}

void Stats(std::string& out) {
  State& s = S();
  // Counts only entries still in the queue; the one Body holds is not included.
  std::size_t pending = 0;
  {
    std::lock_guard lock(s.queue_mutex);
    pending = s.queue.size();
  }
  out = fmt::format(R"({{"started":{},"mode":"frame-completion","frame_ends_queued":{},"frame_ends":{},"pending":{},)"
                    R"("frames_refused":{},"max_publish_after_lot_us":{},"vblanks":0,"interrupts_delivered":0}})",
                    s.started.load(), s.queued.load(), s.published.load(), pending, s.refused.load() ? 1 : 0,
                    Micros(s.max_delay.load()));
}

void Dump(std::string& out) {
  State& s = S();
  {
    // Released before Stats takes the queue lock, so the two mutexes are never held together here.
    // The summary is read later than the rows and can therefore count more frame ends than are
    // listed.
    std::lock_guard lock(s.table_mutex);
    out = fmt::format(R"({{"schema":"native-arq-frame-completion-v1","qpc_frequency":{},"qpc_start":{},)"
                      R"("frame_end_columns":"qpc,completed_qpc,queued_qpc,fence,swap","frame_ends":[)",
                      kFrequency, s.qpc_start);
    bool first = true;
    for (const Row& row : s.rows) {
      out += fmt::format("{}[{},{},{},{},{}]", first ? "" : ",", row.qpc, row.completed_qpc, row.queued_qpc, row.fence,
                         row.swap);
      first = false;
    }
  }
  std::string stats;
  Stats(stats);
  out += "],\"summary\":" + stats + "}";
}

void ResetForTest() {
  // `wake` and `environment` keep their old values until the next Start replaces them, so a
  // running thread would still be using them.
  State& s = S();
  s.started.store(false);
  s.closing.store(false);
  s.refused.store(false);
  s.ended.store(false);
  s.queued.store(0);
  s.published.store(0);
  s.max_delay.store(0);
  {
    std::lock_guard lock(s.queue_mutex);
    s.queue.clear();
  }
  std::lock_guard lock(s.table_mutex);
  s.rows.clear();
}

}  // namespace gpu::host::frame_completion
