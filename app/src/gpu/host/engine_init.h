#pragma once
// Engine start. The title's VdInitializeEngines, made from inside its device
// creation by the reviewed caller, is answered here: the renderer's dispatcher
// and backend are created (the requested backend, then once the other one),
// reported to crash reporting and published for every hook. The title's
// callback is never called and no microcode runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "gpu/host/dispatcher.h"

struct PPCContext;
namespace vantor::memory {
class Memory;
}

namespace gpu::host {

struct ReviewedValues;

// Guards the published and parked dispatchers, the engine facts and the
// retained interrupt registration. Taken before the journal mutex.
std::mutex& RegistrationLock();

// What engine start saw of its caller; read by the registration check and the stop.
struct EngineFacts {
  std::uint32_t callback = 0;  // r4
  std::uint32_t argument = 0;  // r5
  std::uint32_t guest_thread = 0;
  std::int32_t cpu = 0;
  std::uint32_t device = 0;
};
// Caller holds the registration lock.
EngineFacts& EngineInitFacts();

// Caller holds the registration lock.
std::unique_ptr<Dispatcher>& PublishedDispatcher();
std::unique_ptr<Dispatcher>& ParkedDispatcher();
// The published dispatcher, read without the lock (acquire); null before start
// and after the stop released it.
Dispatcher* ActiveDispatcher();
// Moves a dispatcher into the published slot and points ActiveDispatcher at it
// (or at nothing); caller holds the registration lock.
void PublishDispatcher(std::unique_ptr<Dispatcher> dispatcher);

// The guest memory of the renderer, published by engine start.
vantor::memory::Memory* RendererMemory();

// The backend name of a backend byte: 0 "d3d12", 1 "vulkan", otherwise "unknown".
const char* BackendName(std::uint8_t api);

// Answers the title's VdInitializeEngines: true after writing r3 = 1; any
// refusal ends the process (86 for the caller checks, 88 when no backend starts).
bool InitializeEngines(PPCContext& ctx);
bool InitializeEngines(PPCContext& ctx, const ReviewedValues& reviewed);

}  // namespace gpu::host
