/*
 * Samples another thread of this process by signalling it and letting its own handler copy its
 * registers and stack. SampleThread fills the single shared request, sets its state to 1 and sends
 * the signal; the handler copies, sets 2 and waits; the sampler then sets 3 to let the thread go
 * on. A mutex admits one sampler at a time, and the atomic state orders the accesses to the plain
 * fields.
 */
#include "platform/thread_sampling.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace quenmark::platform {
namespace {

// The one request in flight, filled by the sampler before it signals and
// read by the handler on the sampled thread.
struct Request {
  std::uint64_t stack_low = 0;
  std::uint64_t stack_high = 0;
  std::uint8_t* buffer = nullptr;
  std::size_t capacity = 0;
  ThreadSample* sample = nullptr;
  std::atomic<int> state{0};  // 1 asked, 2 copied, 3 released
};

Request request;
std::mutex request_mutex;

int SampleSignal() { return SIGRTMIN + 3; }

// Copies another frame's stack bytes, which an address sanitizer marks as
// the redzones of those frames: the copy is not checked.
__attribute__((no_sanitize_address)) void CopyStack(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
}

void OnSampleSignal(int, siginfo_t*, void* context) {
  if (request.state.load(std::memory_order_acquire) != 1) return;
  const auto* ucontext = static_cast<const ucontext_t*>(context);
  ThreadSample& sample = *request.sample;
  // The order of gregs is kept, so REG_RIP and the other REG_ constants index the sample too.
  for (int i = 0; i < NGREG && i < 23; ++i) sample.registers[i] = static_cast<std::uint64_t>(ucontext->uc_mcontext.gregs[i]);
  const auto sp = static_cast<std::uint64_t>(ucontext->uc_mcontext.gregs[REG_RSP]);
  sample.stack_pointer = sp;
  sample.stack_bytes = 0;
  if (sp >= request.stack_low && sp < request.stack_high) {
    const std::uint64_t available = request.stack_high - sp;
    // The copy starts at the stack pointer, so a small buffer keeps the innermost frames: with
    // 0x3000 bytes in use and a capacity of 0x2000, the outer 0x1000 are dropped.
    sample.stack_bytes = static_cast<std::size_t>(available < request.capacity ? available : request.capacity);
    CopyStack(request.buffer, reinterpret_cast<const std::uint8_t*>(sp), sample.stack_bytes);
  }
  request.state.store(2, std::memory_order_release);
  // The limit on spins lets the thread go on even if no release arrives.
  for (int spins = 0; request.state.load(std::memory_order_acquire) == 2 && spins < 1'000'000; ++spins) sched_yield();
}

bool InstallHandler() {
  // Installed once, on the first call; a failure is remembered too and not retried.
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = OnSampleSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SampleSignal(), &action, nullptr) == 0;
  }();
  return installed;
}

}  // namespace

StackLimits CurrentThreadStackLimits() {
  StackLimits limits;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return limits;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
    limits.low = reinterpret_cast<std::uint64_t>(low);
    limits.high = limits.low + size;
  }
  pthread_attr_destroy(&attributes);
  return limits;
}

void SetCurrentThreadName(std::string_view name) {
  // Linux allows 16 bytes with the terminator and refuses a longer name outright, hence the cut to
  // 15.
  const std::string text(name.substr(0, 15));
  pthread_setname_np(pthread_self(), text.c_str());
}

void SleepMicroseconds(std::uint64_t microseconds) {
  timespec wait{static_cast<time_t>(microseconds / 1'000'000), static_cast<long>(microseconds % 1'000'000) * 1000};
  // The time left is written back into wait, so an interrupting signal does not restart the full
  // sleep. SA_RESTART does not cover this call.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, &wait) == EINTR) {
  }
}

bool SampleThread(std::uint32_t thread_id, std::uint64_t stack_low, std::uint64_t stack_high, std::uint8_t* buffer,
                  std::size_t capacity, ThreadSample& sample) {
  if (!InstallHandler()) return false;
  std::lock_guard lock(request_mutex);
  request.stack_low = stack_low;
  request.stack_high = stack_high;
  request.buffer = buffer;
  request.capacity = capacity;
  request.sample = &sample;
  // The release store comes after the plain fields, so a handler that loads 1 also sees them.
  request.state.store(1, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread_id), SampleSignal()) != 0) {
    request.state.store(0);
    return false;
  }
  bool copied = false;
  // Up to 5000 polls of 20 microseconds each, nominally 100 ms in all.
  for (int waited = 0; waited < 100'000; waited += 20) {
    if (request.state.load(std::memory_order_acquire) == 2) {
      copied = true;
      break;
    }
    timespec pause{0, 20'000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
  }
  // Releases the thread; a late handler finds no request and returns at once.
  int expected = 1;
  if (!copied && request.state.compare_exchange_strong(expected, 0)) return false;
  while (request.state.load(std::memory_order_acquire) == 1) sched_yield();  // answered just now
  request.state.store(3, std::memory_order_release);
  return true;
}

}  // namespace quenmark::platform
