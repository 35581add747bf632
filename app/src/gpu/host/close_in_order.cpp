/*
 * Shuts the native renderer down step by step when the window closes. The render thread enters
 * ParkRenderThread, claims the stop and signals CloseEvent, while CloseInOrder waits for that
 * signal on another thread or falls back when it does not come. It then closes frame completion,
 * ends the guest threads, releases registered resources, the device owner and the engine's
 * remainder, and finally detaches and releases the engine. Resources are released only when no
 * guest thread was left running, and engine work goes through the dispatcher by way of OnEngine.
 * Each stage leaves a journal record with its elapsed time, so a close that hangs shows how far it
 * got.
 */
#include "gpu/host/close_in_order.h"

#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <vector>

#include "gpu/backend/lifecycle.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/host/core_log.h"
#include "gpu/host/destruction_order.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_completion.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/pipeline_precompile.h"
#include "gpu/host/stop.h"
#include "gpu/resources/resource_hooks.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_registry.h"
#include "platform/environment.h"
#include "vantor/logging.h"
#include "vantor/ppc_context.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/object_table.h"
#include "vantor/system/xthread.h"
#include "vantor/thread.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

constexpr std::int64_t kParkWaitMs = 10'000;
constexpr std::uint32_t kCompletionJoinMs = 2'000;
// Each poll sleeps 10 ms, so 300 of them wait about 3 s.
constexpr int kFallbackPolls = 300;
constexpr std::int64_t kGuestJoinBudgetMs = 3'000;

vantor::thread::Event& CloseEvent() {
  // The event is released from its owner and never destroyed, so a thread still parked during
  // process exit cannot touch a dead object. Manual reset keeps the signal up when the render
  // thread parks before CloseInOrder starts to wait.
  static vantor::thread::Event* event = vantor::thread::Event::CreateManualResetEvent(false).release();
  return *event;
}

using Clock = std::chrono::steady_clock;

std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::uint32_t GuestThreadId() {
  // Host threads without a guest thread state are recorded as 0.
  const auto* state = vantor::runtime::ThreadState::Get();
  return state != nullptr ? state->thread_id() : 0;
}

// Waits for the parked render thread's signal, 10 s in all.
bool AwaitPark(Clock::time_point start) {
  for (;;) {
    // The time left is worked out anew on each pass because a wait may end without success. If
    // that happens 4,000 ms after `start`, the next wait gets 6,000 ms, so the total stays at 10
    // s.
    const std::int64_t left = kParkWaitMs - MsSince(start);
    if (left <= 0) return false;
    if (vantor::thread::Wait(&CloseEvent(), false, std::chrono::milliseconds(left)) ==
        vantor::thread::WaitResult::kSuccess) {
      return true;
    }
  }
}

// The text is placed in the journal as a bare JSON value, where an empty string would leave a key
// without a value.
std::string OrNull(const std::string& text) { return text.empty() ? std::string("null") : text; }

// Once the joins are done, `joined` and `stragglers` add up to `count`. The two lists hold
// comma-separated JSON objects without the surrounding brackets, which the callers' formats add.
struct GuestThreads {
  bool terminated = false;
  std::size_t count = 0, joined = 0, stragglers = 0;
  std::string joined_list, straggler_list;
};

// A first entry reads {"id":7,"name":"Main"}; later ones are preceded by a comma. The name is
// sanitised because a quote in it would break the record.
void AppendThread(std::string& list, std::uint32_t id, const std::string& name) {
  list += fmt::format("{}{{\"id\":{},\"name\":\"{}\"}}", list.empty() ? "" : ",", id, SanitisedThreadName(name));
}

// Terminates the title and joins its guest threads against one budget of 3 s.
GuestThreads TerminateAndJoin() {
  GuestThreads result;
  vantor::system::KernelState* kernel = host::RetainedKernelState();
  // Without a kernel state the result reads as not terminated with no threads, so CloseInOrder
  // sees zero stragglers and goes on to release.
  if (kernel == nullptr) return result;
  result.terminated = true;
  // The references are collected before TerminateTitle, so the joins work from the set of guest
  // threads that existed beforehand.
  std::vector<vantor::system::object_ref<vantor::system::XThread>> threads;
  for (auto& thread : kernel->object_table()->GetObjectsByType<vantor::system::XThread>()) {
    if (thread->is_guest_thread()) threads.push_back(std::move(thread));
  }
  result.count = threads.size();
  kernel->TerminateTitle();
  const Clock::time_point began = Clock::now();
  for (auto& thread : threads) {
    // The budget is shared rather than granted per thread: if the first join takes 2,000 ms, the
    // rest have 1,000 ms between them. Once it is spent the timeout is 0 and each remaining thread
    // is merely polled.
    const std::int64_t left = std::max<std::int64_t>(0, kGuestJoinBudgetMs - MsSince(began));
    // With 1,000 ms left the value is -10,000,000. The cast to unsigned keeps its bit pattern, and
    // the negative sign is what marks the time as relative.
    const std::uint64_t timeout = static_cast<std::uint64_t>(-left * 10'000);  // relative, 100 ns units
    const bool joined = thread->finished() || thread->Wait(0, 0, 0, &timeout) == 0;
    if (joined) {
      ++result.joined;
      AppendThread(result.joined_list, thread->thread_id(), thread->thread_name());
    } else {
      ++result.stragglers;
      AppendThread(result.straggler_list, thread->thread_id(), thread->thread_name());
    }
  }
  if (result.stragglers != 0) {
    if (auto* logger = host::CoreLogger()) {
      logger->warn("[quenmark] Native close: {} guest threads did not end within {} ms: [{}]", result.stragglers,
                   kGuestJoinBudgetMs, result.straggler_list);
    }
  }
  return result;
}

// Runs an engine step on the owner thread; answers its success, its text in `text`.
bool OnEngine(const std::function<bool(Engine&, std::string&)>& step, std::string& text) {
  Dispatcher* dispatcher = host::ActiveDispatcher();
  // With no dispatcher the step does not run and `text` stays as the caller left it.
  if (dispatcher == nullptr) return false;
  return dispatcher->Run(step, text);
}

// The host resources of every registered surface, then every texture.
struct RegistryRelease {
  // Indexed by registry kind: 0 for surfaces, 1 for textures.
  std::array<std::uint32_t, 2> released{};
  std::uint32_t failures = 0;
  std::string first_failure = "null";
};

RegistryRelease ReleaseRegisteredHeaders() {
  RegistryRelease result;
  for (std::uint32_t kind = 0; kind < 2; ++kind) {
    for (const std::uint32_t header : Resources().HeadersOfKind(kind)) {
      std::string detail;
      if (ReleaseRegistered(header, detail)) {
        ++result.released[kind];
        continue;
      }
      // A failure does not end the loop, so the remaining headers still get their release. All
      // failures are counted, but only the first one's key and detail are kept for the record.
      if (result.failures++ == 0) {
        result.first_failure = fmt::format(R"({{"key":{},"engine":{}}})", header, OrNull(detail));
      }
    }
  }
  return result;
}

}  // namespace

bool CloseTestFallback() {
  // Decided once, on the first call. The environment variable has no effect unless diagnostics
  // were requested too.
  static const bool fallback = [] {
    const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_CLOSE_TEST");
    return DiagnosticsRequested() && value && *value == "fallback";
  }();
  return fallback;
}

std::string SanitisedThreadName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative, count
    // as control characters and ruin UTF-8 names. A name such as a"b becomes a_b.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return out;
}

std::string EngineCounts() {
  std::string stats, answer;
  // The statistics leave through the captured `stats`, while `out` receives only a fixed answer.
  // The capture is by reference, so this relies on Run not returning before the step has finished.
  // A step that did not run or gave no statistics is reported as null.
  const bool ran = OnEngine(
      [&stats](Engine& engine, std::string& out) {
        stats = engine.TextureStats();
        out = R"({"counted":true})";
        return true;
      },
      answer);
  return ran && !stats.empty() ? stats : std::string("null");
}

void ParkRenderThread(const PPCContext* ctx) {
  // The stop is claimed and recorded before the event is set, so a successful AwaitPark means the
  // claim has already been made.
  host::ClaimStop("window-close", ctx);
  host::RecordJournal("native-close-render-parked",
                      fmt::format(R"("lr":{},"guest_thread":{},"host_tid":{})", ctx != nullptr ? ctx->lr : 0,
                                  GuestThreadId(), vantor::thread::current_thread_system_id()));
  CloseEvent().Set();
  // The loop has no exit of its own. It checks for title termination about every 10 ms, so that
  // the TerminateTitle issued by CloseInOrder can end this thread and let it be joined.
  for (;;) {
    vantor::thread::Sleep(std::chrono::milliseconds(10));
    if (auto* thread = vantor::system::XThread::GetCurrentThread()) thread->CheckTitleTermination();
  }
}

// Answers true on every path that returns, including the skipped close and the one left to another
// stop. With `title_ended` set there is no render thread to wait for, so the park wait is passed
// over and the fallback path is taken at once.
bool CloseInOrder(bool title_ended) {
  DeviceOwner* owner = CurrentDeviceOwner();
  // Without native rendering, a device owner or a published device there is nothing to take down,
  // so only the skip is recorded.
  if (!NativeOn() || owner == nullptr || !owner->published()) {
    host::RecordJournal("native-close-skipped",
                        fmt::format(R"("active":{},"device":{})", NativeOn(), owner != nullptr));
    return true;
  }
  const Clock::time_point start = Clock::now();
  host::RecordJournal("native-close-request",
                      fmt::format(R"("ui_host_tid":{},"test_fallback":{},"present":{})",
                                  vantor::thread::current_thread_system_id(), CloseTestFallback(),
                                  host::PresentationCounts()));
  // The request is raised before the wait, because AwaitPark depends on the render thread noticing
  // it and parking.
  host::RequestClose();

  const bool parked = !title_ended && AwaitPark(start);
  if (!parked) {
    const bool claimed = host::IsStopOwner();
    host::RecordJournal("native-close-fallback",
                        fmt::format(R"("after_ms":{},"claimed":{},"parked_stops":{},"title_ended":{})",
                                    MsSince(start), claimed, host::ParkedStops(), title_ended));
    if (!claimed) return true;  // the stop that owns the process ends it
  }

  // Frame completion is closed before its join, which is limited to 2 s. A failed join is only
  // recorded; the close goes on either way.
  host::frame_completion::Close();
  std::string interrupts;
  const bool interrupts_joined = host::frame_completion::Join(kCompletionJoinMs, interrupts);
  // In the fallback the render thread has not signalled, so this gives it up to about 3 s to show
  // up as a parked stop before its thread is terminated.
  if (!parked && !title_ended) {
    for (int i = 0; i < kFallbackPolls && host::ParkedStops() == 0; ++i) {
      vantor::thread::Sleep(std::chrono::milliseconds(10));
    }
  }
  // In the format the tripled braces print one literal pair around the text, so `interrupts` must
  // hold bare JSON fields without braces of its own.
  host::RecordJournal(
      "native-close-render",
      fmt::format(R"("parked":{},"fallback":{},"parked_stops":{},"interrupts_joined":{},"interrupts":{{{}}},"after_ms":{})",
                  parked, !parked, host::ParkedStops(), interrupts_joined, interrupts, MsSince(start)));

  std::string order;
  destruction_order::Report(order);
  if (auto* logger = host::CoreLogger()) logger->info("[quenmark] Destruction order: {{{}}}", order);
  RecordPipelines();

  const GuestThreads guests = TerminateAndJoin();
  host::RecordJournal(
      "native-close-guest-threads",
      fmt::format(R"("terminated":{},"guest_threads":{},"joined":{},"stragglers":{},"joined_threads":[{}],"straggler_threads":[{}],"after_ms":{})",
                  guests.terminated, guests.count, guests.joined, guests.stragglers, guests.joined_list,
                  guests.straggler_list, MsSince(start)));

  // With the title's threads gone its texture and write-watch counts are
  // final: a close leaves them as a stop does.
  host::RecordJournal("native-d3d-textures", TextureCounts());
  // A guest thread that outlived the join budget may still use the device owner or its resources,
  // so a single straggler makes the close skip their release.
  const bool owner_released = guests.stragglers == 0;
  const std::string engine_before = EngineCounts();
  const std::string registry_before = "{" + ResourceCounts() + "}";
  RecordGuardCensus(false);
  RegistryRelease registry;
  // Registered resources go first, while the owner and its services still exist, and the owner
  // itself goes last. The `owner` pointer must not be used after this block.
  if (owner_released) {
    registry = ReleaseRegisteredHeaders();
    ReleaseInlineAreas();
    owner->ReleaseServices();
    DestroyDeviceOwner();  // from here on every hook finds no device owner
  }
  const std::string engine_after_registry = EngineCounts();
  bool remaining_released = false;
  std::string remaining;
  // Runs after the registry release so that it deals with what the registry did not cover; the
  // engine counts taken before and after show how much that was.
  if (owner_released && host::ActiveDispatcher() != nullptr) {
    remaining_released = OnEngine([](Engine& engine, std::string& out) { return engine.ReleaseAll(out); }, remaining);
  }
  const std::string engine_after = EngineCounts();
  const std::uint32_t registry_failures = registry.failures;
  // A failed ReleaseAll counts as one more failure: two registry failures and a failed ReleaseAll
  // give 3. When stragglers prevented the release, it was not tried and adds nothing.
  const std::uint32_t failures = registry_failures + (owner_released && !remaining_released ? 1 : 0);
  host::RecordJournal(
      "native-close-resources",
      fmt::format(R"("owner_released":{},"surfaces_released":{},"textures_released":{},"failures":{},"first_failure":{},"registry_before":{},"registry_after":{{{}}},"engine_before":{},"engine_after_registry":{},"remaining_released":{},"remaining":{},"engine_after":{},"after_ms":{})",
                  owner_released, registry.released[0], registry.released[1], failures, registry.first_failure,
                  registry_before, ResourceCounts(), engine_before, engine_after_registry, remaining_released,
                  OrNull(remaining), engine_after, MsSince(start)));

  bool detached = false;
  std::string detach, engine_after_detach = "null", translation = "null";
  // Detaching is attempted even when stragglers kept the resources from being released. Without a
  // dispatcher `detached` stays false and the related fields read null.
  if (Dispatcher* dispatcher = host::ActiveDispatcher()) {
    detached = OnEngine([](Engine& engine, std::string& out) { return engine.Detach(out); }, detach);
    engine_after_detach = EngineCounts();
    std::string stage;
    dispatcher->StageStats(stage);
    translation = "{" + stage + "}";
  }
  std::string release;
  // The engine release comes last because the detach and the counts above still need the engine.
  // Its result alone decides whether the close ends through ExitUnreleased.
  const bool engine_released = host::ReleaseAtStop("window-close", nullptr, 0, 0, false, &release);
  // Written before the exit check, so a failed release is on record too. The literal needs its x
  // delimiter because the text contains a closing parenthesis followed by a quote, which would end
  // a plain raw string early.
  host::RecordJournal(
      "native-close-complete",
      fmt::format(R"x("fallback":{},"render_parked":{},"interrupts_joined":{},"guest_threads":{},"joined":{},"stragglers":{},"owner_released":{},"resource_failures":{},"detached":{},"detach":{},"engine_after_detach":{},"translation":{},"engine_released":{},"after_ms":{},"then":"VantorApp::OnClosing: TerminateTitle, std::_Exit(0)")x",
                  !parked, parked, interrupts_joined, guests.count, guests.joined, guests.stragglers, owner_released,
                  registry_failures, detached, OrNull(detach), engine_after_detach, translation, engine_released,
                  MsSince(start)));
  // A close whose engines could not be released is not a clean exit.
  if (!engine_released) ExitUnreleased("native-close", release);
  return true;
}

}  // namespace gpu
