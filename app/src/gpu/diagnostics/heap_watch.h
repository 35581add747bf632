#pragma once
// The heap watch: with VANTOR_NATIVE_HEAP_WATCH=1, large guest frees make the
// whole pages inside the freed block read-only, a new allocation over them
// lifts that again, and a write into such a page becomes an event with the
// host call stack before the write goes through. Events go to
// "heap-watch.json" in the frame folder every 3 seconds when new ones arrived
// (and to "crash-heap-watch.json" when the process dies, see crash_dump.h).

#include <cstdint>

#include <vantor/arch/exception_handler.h>
#include <vantor/ppc_context.h>

namespace gpu {

// Installs once, when the switch is exactly "1": the fault handler goes into
// the runtime's exception facility (called at the renderer's configuration,
// before any other handler there, so it sees faults first) and the writer
// thread starts.
void StartHeapWatch();
bool HeapWatchActive();

// Around the title's lock of a resolved texture: `begin` records kind 5 and
// opens the 90-second watch window, otherwise kind 6.
void RecordHeapWatchEvent(bool begin, uint32_t texture);

// Writes the journal to `path` when installed; safe inside a fatal-signal
// handler (no allocation).
void WriteHeapWatchFile(const char* path);

// The title routine a hook runs.
using TitleRoutine = void (*)(PPCContext& ctx, uint8_t* base);

// Hook bodies: the title's free (block in r4), its two allocation routines
// (new block returned in r3) and its release routine (object in r3). Each runs
// `routine` once.
void HeapWatchFree(PPCContext& ctx, uint8_t* base, TitleRoutine routine);
void HeapWatchAllocation(PPCContext& ctx, uint8_t* base, TitleRoutine routine);
void HeapWatchRelease(PPCContext& ctx, uint8_t* base, TitleRoutine routine);

// The fault handler: consumes only writes into watched pages.
bool HeapWatchFaultHandler(vantor::arch::Exception* exception, void* data);

}  // namespace gpu
