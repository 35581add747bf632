#pragma once
// Thread priority and processor times of threads.

#include <cstdint>

namespace quenmark::platform {

// A thread as the system names it: its kernel thread id (CurrentThreadId); 0 is
// no thread.
using ThreadHandle = std::uint64_t;

// Sets the calling thread's priority: 0 lowest, 2 above normal, any other value
// normal. Raising a priority can need privileges; the outcome is not reported.
void SetCurrentThreadPriority(std::int32_t level);

// The scheduling niceness that SetCurrentThreadPriority gives a level (lower is
// more urgent): 0 gives 2 (lowest), 2 gives -1 (above normal), others 0.
int NicenessForPriorityLevel(std::int32_t level);

// Puts the calling thread in background processing mode for the rest of its
// life: it runs only when the processor is otherwise idle and its disk
// requests wait for everyone else's. The outcome is not reported.
void EnterBackgroundMode();

// The kernel and user processor times of a thread of this process, each in
// 100-nanosecond units. False, with the outputs untouched, for a null handle or
// when the times cannot be read.
bool ThreadCpuTimes(ThreadHandle thread, std::uint64_t& kernel_time, std::uint64_t& user_time);

// The calling thread's single-threaded component apartment (COM on Windows),
// entered by the UI thread for the whole run. This platform has no component
// model: entering always succeeds and leaving does nothing.
bool EnterThreadApartment();
void LeaveThreadApartment();

}  // namespace quenmark::platform
