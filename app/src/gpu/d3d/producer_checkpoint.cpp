/*
 * Counts calls to a hooked routine while the native path is on, then runs the translated routine.
 * A call returning to the checkpoint address also stamps the calling thread's mark, and the first
 * such arrival settles the pending inline draw before the routine runs. The totals are
 * process-wide atomics, while the mark and the per-thread count belong to one thread and need no
 * locking.
 */
#include "gpu/d3d/producer_checkpoint.h"

#include <fmt/format.h>

#include <atomic>

#include "gpu/d3d/inline_areas.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/stop.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

std::atomic<std::uint64_t> producer_calls{0};
std::atomic<std::uint64_t> producer_arrivals{0};
thread_local ProducerMark mark;
thread_local std::uint64_t thread_calls = 0;

}  // namespace

ProducerMark& CurrentProducerMark() { return mark; }
std::uint64_t ProducerCalls() { return producer_calls.load(); }
std::uint64_t ProducerArrivals() { return producer_arrivals.load(); }

void ProducerCheckpointHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (NativeOn()) {
    const std::uint64_t call = ++producer_calls;
    ++thread_calls;
    if (ctx.lr == kProducerCheckpointReturn) {
      DeviceOwner* owner = CurrentDeviceOwner();
      if (owner == nullptr || !owner->published()) StopInOrder(&ctx, "producer-without-live-device", 88);
      const std::uint64_t arrival = ++producer_arrivals;
      // The closing false clears the taken flag, so each arrival starts with an unclaimed mark.
      mark = {call, arrival, thread_calls, ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r1.u32, false};
      // The atomic increment hands the value 1 to a single thread, so the take runs once even when
      // several threads arrive together.
      if (arrival == 1) {
        TakePendingInlineDraw(&ctx, base, "producer");
        if (DiagnosticsRequested()) {
          host::RecordJournal(
              "native-d3d-producer-checkpoint",
              fmt::format(R"("lr":{},"guest_thread":{},"r3":{},"r4":{},"r5":{},"r1":{},"inline_draws":{},)"
                          R"("continues":true)",
                          ctx.lr, host::CallingGuestThread(), ctx.r3.u32, ctx.r4.u32, ctx.r5.u32,
                          ctx.r1.u32, InlineDrawCount()));
        }
      }
    }
  }
  translated(ctx, base);
}

}  // namespace gpu
