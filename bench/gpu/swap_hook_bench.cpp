// The swap hook's own cost per swap on the recording backend: the title's
// bookkeeping, the stage, frame close and present posts, the frame end and the
// previous-frame wait (the recording backend completes a frame when it is
// closed), without pacing. Against a bare post of the same three operations
// and a drain.
//
// Measured (Release, other builds running): the swap 30.7 us per swap (16.7 us
// of CPU), three bare posts and a drain 14.5 us (6.5 us of CPU).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_completion.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/host/title_loading.h"
#include "gpu/presentation/presentation.h"
#include "gpu/presentation/swap_hook.h"
#include "recording_backend.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace {

namespace fc = gpu::host::frame_completion;

// Times a complete SwapHook call and, for scale, three posts followed by a drain. Both run on a
// Title, which sets up guest memory, a device owner and a dispatcher and publishes the last two
// for the whole process. Start must succeed before the timed loop, and Stop must follow it so that
// the next benchmark finds nothing published. The routines the hook calls out to are replaced by
// empty ones such as this, so they add little more than a call.
void Nothing(PPCContext&, std::uint8_t*) {}

// The published device owner is a plain pointer to the object held here, and start_completion
// captures this. A Title must therefore stay in place and outlive everything that uses them, which
// is why Stop runs before it goes out of scope.
struct Title {
  vantor::memory::Memory memory;
  std::unique_ptr<gpu::DeviceOwner> owner;
  std::uint32_t device = 0, front = 0, stack = 0;
  std::thread completion;
  gpu::SwapRoutines routines;

  bool Start() {
    fc::ResetForTest();
    gpu::host::ResetSwapCountForTest();
    if (!memory.Initialize()) return false;
    device = memory.SystemHeapAlloc(24576, 128);
    const std::uint32_t writeback = memory.SystemHeapAlloc(96, 32);
    front = memory.SystemHeapAlloc(64, 32);
    stack = memory.SystemHeapAlloc(4096, 16);
    owner = std::make_unique<gpu::DeviceOwner>(gpu::host::Reviewed());
    owner->AdoptForTest(&memory, device, 1, 14, writeback);
    owner->PublishForTest();
    gpu::PublishDeviceOwner(owner.get());
    gpu::host::SwitchNativeRendererOn();
    Store(device + 10908, 1);
    Store(device + 0x30, 0x80000000u);
    Store(front + 32, 0xA0200086);
    // Each size is stored less one, with the second starting at bit 13: 1279 and 719 stand for
    // 1280 by 720 and combine to 0x59E4FF.
    Store(front + 36, 1279 | (719u << 13));
    auto script = gpu::testing::InstallRecordingBackends();
    script->record = false;
    auto dispatcher = std::make_unique<gpu::Dispatcher>(true, false);
    gpu::RenderMode mode;
    mode.api = 1;
    std::string report;
    // Initialised before it is published, so no one can reach a dispatcher that failed to start.
    // Publishing gives up ownership, and later code gets it back through ActiveDispatcher.
    if (!dispatcher->Initialize(report, mode)) return false;
    {
      std::lock_guard lock(gpu::host::RegistrationLock());
      gpu::host::PublishDispatcher(std::move(dispatcher));
    }
    gpu::SetPresentationWindowForTest(quenmark::platform::MakeNativeWindow(1));
    // The list holds the addresses of the members, so the assignment changes routines itself and
    // not copies of its pointers.
    for (PPCFunc** routine : {&routines.translated, &routines.prepare, &routines.display_default, &routines.display,
                              &routines.callbacks, &routines.dirty, &routines.set_display_mode,
                              &routines.display_information, &routines.persist_display, &routines.free_physical}) {
      *routine = Nothing;
    }
    routines.pace = [](const PPCContext*, std::uint8_t*, std::uint32_t) {};
    routines.start_completion = [this](std::uint32_t d, std::string& out) {
      return fc::Start(d, gpu::testing::PublishingCompletion(*owner, completion), out);
    };
    return true;
  }
  // Frame completion is closed and joined first, then the dispatcher is shut down and withdrawn,
  // and the device owner goes last, while the object behind its pointer still exists.
  void Stop() {
    fc::Close();
    std::string report;
    fc::Join(2000, report);
    fc::ResetForTest();
    if (gpu::Dispatcher* dispatcher = gpu::host::ActiveDispatcher()) {
      dispatcher->Shutdown(report);
      // Shutdown has already returned here, so the lock covers only the change of the published
      // pointer.
      std::lock_guard lock(gpu::host::RegistrationLock());
      gpu::host::PublishDispatcher(nullptr);
    }
    gpu::PublishDeviceOwner(nullptr);
  }
  // Takes a guest address and a value in host order and swaps the bytes on the way, as guest
  // memory is big-endian: 0x80000000 is stored as the bytes 80 00 00 00.
  void Store(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(address), value);
  }
};

void SwapHookOnTheRecordingBackend(benchmark::State& state) {
  Title title;
  if (!title.Start()) return state.SkipWithError("set-up");
  // Declared after title, so the thread state and its binding are destroyed before the memory they
  // refer to.
  vantor::runtime::ThreadState thread(&title.memory, 1);
  vantor::runtime::ThreadState::Scope bound(&thread);
  PPCContext ctx{};
  for (auto _ : state) {
    // The hook receives ctx by reference and may change it, so the registers are set again for
    // each swap. The stack grows downwards, so r1 starts at the end of the 4096-byte block: a
    // block at 0x10000 gives 0x11000.
    ctx.r1.u64 = title.stack + 4096;
    ctx.r3.u64 = title.device;
    ctx.r4.u64 = title.front;
    ctx.r5.u64 = 0;
    gpu::SwapHook(ctx, title.memory.virtual_membase(), title.routines);
  }
  title.Stop();
}
BENCHMARK(SwapHookOnTheRecordingBackend)->Unit(benchmark::kMicrosecond);

void BareThreePostsAndADrain(benchmark::State& state) {
  Title title;
  if (!title.Start()) return state.SkipWithError("set-up");
  gpu::Dispatcher* dispatcher = gpu::host::ActiveDispatcher();
  std::string report;
  for (auto _ : state) {
    // Each post only asks the engine to wait until it is idle. Draining in every iteration keeps
    // posts from piling up and puts their execution into the measured time.
    for (int i = 0; i < 3; ++i) dispatcher->Post([](gpu::Engine& engine, std::string& out) { return engine.WaitIdle(out); });
    dispatcher->Drain(report);
  }
  title.Stop();
}
BENCHMARK(BareThreePostsAndADrain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
