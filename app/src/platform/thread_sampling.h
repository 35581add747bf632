#pragma once
// What a sampling profiler needs of the system: a thread's stack limits,
// interrupting another thread of this process to copy its registers and the
// top of its stack, a thread name, and sleeping on the monotonic clock.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quenmark::platform {

struct StackLimits {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};
// The calling thread's stack; zeros when the system does not say.
StackLimits CurrentThreadStackLimits();

// Names the calling thread (at most 15 bytes are kept).
void SetCurrentThreadName(std::string_view name);

// Sleeps `microseconds` on the monotonic clock.
void SleepMicroseconds(std::uint64_t microseconds);

struct ThreadSample {
  std::uint64_t registers[23] = {};  // general registers in ucontext_t order
  std::uint64_t stack_pointer = 0;
  std::size_t stack_bytes = 0;  // copied into the caller's buffer
};

// Interrupts thread `thread_id` of this process with a real-time signal. Its
// handler copies the thread's registers and, when its stack pointer lies in
// [stack_low, stack_high), min(stack_high - stack pointer, capacity) bytes
// from the stack pointer into `buffer`, then waits until the copy has been
// taken. Only one sample is taken at a time. False when the thread could not
// be signalled or did not answer within 100 ms.
bool SampleThread(std::uint32_t thread_id, std::uint64_t stack_low, std::uint64_t stack_high, std::uint8_t* buffer,
                  std::size_t capacity, ThreadSample& sample);

}  // namespace quenmark::platform
