/*
 * Takes periodic stack samples of registered threads and streams them as binary records to a file.
 * RegisterSampledThread fills a shared table, and its first entry starts the detached
 * SamplerThread; MarkSamplerFrame queues frame marks beside it. Each round the sampler copies the
 * table and takes the marks under sampler_mutex, then samples, unwinds and writes without the
 * lock. Registration must run on the thread to be sampled, as the id and stack limits are those of
 * the caller. A period of 0 turns both entry points into no-ops.
 */
#include "gpu/diagnostics/stack_sampler.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/host_stack.h"
#include "platform/process.h"
#include "platform/thread_sampling.h"
#include "platform/threads.h"
#include "platform/file_write.h"

namespace gpu {
namespace {

constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kStackCopyBytes = 256 * 1024;
constexpr std::size_t kBufferBytes = 320 * 1024;
constexpr std::size_t kMaxFrames = 64;
constexpr std::size_t kFileBuffer = 1 << 20;

// These values are written to the file, so renumbering them breaks its readers.
enum Record : std::uint32_t { kHeader = 1, kModule = 2, kThread = 3, kFrameMark = 4, kSample = 5 };

struct SampledThread {
  std::uint32_t id = 0;
  std::uint64_t stack_low = 0;
  std::uint64_t stack_high = 0;
  std::array<char, 16> name{};
};

std::mutex sampler_mutex;
SampledThread threads[kMaxThreads];
std::size_t thread_count = 0;
// Never destroyed: the sampler thread runs on while the process exits.
auto& frame_marks = *new std::vector<std::pair<std::uint64_t, std::uint64_t>>;
thread_local bool registered = false;

// Marks and samples use this one steady clock, so their times can be compared with each other but
// are not wall time.
std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

class Output {
 public:
  explicit Output(std::FILE* file) : file_(file) {}
  // The length covers the payload only and must equal the bytes written after it, or a reader
  // loses its place in the file.
  void Begin(std::uint32_t type, std::size_t length) {
    Put(type);
    Put(static_cast<std::uint32_t>(length));
  }
  template <typename T>
  void Put(T value) {
    std::fwrite(&value, sizeof value, 1, file_);
  }
  void Bytes(const void* data, std::size_t size) { std::fwrite(data, 1, size, file_); }
  void Flush() { std::fflush(file_); }

 private:
  std::FILE* file_;
};

// Writes the modules not written yet; answers all loaded ones.
std::vector<quenmark::platform::ModuleRange> WriteModules(Output& out, std::set<std::uint64_t>& written) {
  std::vector<quenmark::platform::ModuleRange> loaded = quenmark::platform::LoadedModuleRanges();
  for (const auto& module : loaded) {
    if (!written.insert(module.base).second) continue;
    const std::string path = module.path.substr(0, 1560);
    out.Begin(kModule, 12 + path.size());
    out.Put<std::uint64_t>(module.base);
    out.Put<std::uint32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(module.size, 0xFFFFFFFFu)));
    out.Bytes(path.data(), path.size());
  }
  return loaded;
}

void SamplerThread(std::uint32_t period) {
  quenmark::platform::SetCurrentThreadName("Native Sampler");
  quenmark::platform::SetCurrentThreadPriority(2);
  const auto folder = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_FRAME_DIR");
  const std::string path = (folder && !folder->empty() ? *folder : std::string(".")) + "/samples.bin";
  std::FILE* file = quenmark::platform::OpenOutputStdio(path);
  if (!file) return;
  // Static because the stream is never closed here and keeps using the buffer, even when it is
  // flushed at a normal exit.
  static char file_buffer[kFileBuffer];
  std::setvbuf(file, file_buffer, _IOFBF, sizeof file_buffer);
  Output out(file);
  out.Begin(kHeader, 16);
  out.Bytes("PRSAMPL1", 8);
  out.Put<std::uint64_t>(period);
  std::set<std::uint64_t> modules;
  std::vector<quenmark::platform::ModuleRange> code = WriteModules(out, modules);
  const auto stack = std::make_unique<std::uint8_t[]>(kBufferBytes);
  std::size_t threads_written = 0;
  std::uint64_t last_modules = NowNs();
  std::uint64_t last_flush = last_modules;
  std::uint64_t addresses[kMaxFrames];
  for (;;) {
    // The pause comes on top of the work: a period of 1000 with 300 microseconds of sampling gives
    // a round about every 1300.
    quenmark::platform::SleepMicroseconds(period);
    SampledThread table[kMaxThreads];
    std::size_t count = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> marks;
    {
      std::lock_guard lock(sampler_mutex);
      count = thread_count;
      std::copy(threads, threads + count, table);
      marks.swap(frame_marks);
    }
    // Slots are never removed or reordered, so a slot's number can serve as the thread index in
    // samples, and its record goes out before the first sample that uses it.
    for (; threads_written < count; ++threads_written) {
      out.Begin(kThread, 24);
      out.Put<std::uint32_t>(static_cast<std::uint32_t>(threads_written));
      out.Put<std::uint32_t>(table[threads_written].id);
      out.Bytes(table[threads_written].name.data(), 16);
    }
    // A mark set while this round samples goes out in the next one, so file order isn't strictly
    // time order; the time field decides.
    for (const auto& [time, value] : marks) {
      out.Begin(kFrameMark, 16);
      out.Put<std::uint64_t>(time);
      out.Put<std::uint64_t>(value);
    }
    for (std::size_t i = 0; i < count; ++i) {
      quenmark::platform::ThreadSample sample;
      if (!quenmark::platform::SampleThread(table[i].id, table[i].stack_low, table[i].stack_high, stack.get(),
                                            kStackCopyBytes, sample))
        continue;
      const std::uint64_t time = NowNs();
      // With no stack copied there is nothing to unwind, so the comma expression stores the
      // instruction pointer as the single frame and yields 1.
      const std::size_t frames =
          sample.stack_bytes > 0
              ? quenmark::platform::UnwindStackCopy(sample.registers, stack.get(), sample.stack_bytes, code,
                                                    addresses, kMaxFrames)
              : (addresses[0] = sample.registers[16], 1);  // REG_RIP alone
      out.Begin(kSample, 16 + 8 * frames);
      out.Put<std::uint64_t>(time);
      out.Put<std::uint32_t>(static_cast<std::uint32_t>(i));
      out.Put<std::uint32_t>(static_cast<std::uint32_t>(frames));
      out.Bytes(addresses, 8 * frames);
    }
    const std::uint64_t now = NowNs();
    // This also refreshes the ranges that unwinding uses, so code loaded later becomes known to it
    // after roughly ten seconds at most.
    if (now - last_modules > 10'000'000'000ull) {
      code = WriteModules(out, modules);
      last_modules = now;
    }
    if (now - last_flush > 1'000'000'000ull) {
      out.Flush();
      last_flush = now;
    }
  }
}

}  // namespace

std::uint32_t ReadSamplePeriod(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::size_t at = 0;
  bool negative = false;
  while (at < text->size() && ((*text)[at] == ' ' || (*text)[at] == '\t')) ++at;
  if (at < text->size() && ((*text)[at] == '-' || (*text)[at] == '+')) negative = (*text)[at++] == '-';
  std::uint64_t value = 0;
  bool digits = false;
  for (; at < text->size() && (*text)[at] >= '0' && (*text)[at] <= '9'; ++at) {
    digits = true;
    // Capping at each digit keeps a long number from overflowing; the final clamp then makes it
    // 100000. A text of " +250us" gives 250, "50" gives 100 and "-5" gives 0.
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>((*text)[at] - '0'), 1'000'000'000);
  }
  if (!digits || negative || value == 0) return 0;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, 100, 100'000));
}

std::uint32_t SamplePeriodUs() {
  static const std::uint32_t period =
      ReadSamplePeriod(quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_SAMPLE_PERIOD_US"));
  return period;
}

bool SamplerEnabled() { return SamplePeriodUs() != 0; }

void RegisterSampledThread(std::string_view name) {
  const std::uint32_t period = SamplePeriodUs();
  if (period == 0 || registered) return;
  // Set before the table is checked, so a thread turned away from a full table doesn't try again.
  registered = true;
  bool first = false;
  {
    std::lock_guard lock(sampler_mutex);
    if (thread_count == kMaxThreads) return;
    SampledThread& slot = threads[thread_count];
    slot.id = static_cast<std::uint32_t>(quenmark::platform::CurrentThreadId());
    const auto limits = quenmark::platform::CurrentThreadStackLimits();
    slot.stack_low = limits.low;
    slot.stack_high = limits.high;
    slot.name = {};
    // At most 15 bytes go into the zeroed 16, so the stored name ends in a zero.
    std::memcpy(slot.name.data(), name.data(), std::min<std::size_t>(name.size(), 15));
    first = thread_count++ == 0;
  }
  if (first) std::thread(SamplerThread, period).detach();
}

void MarkSamplerFrame(std::uint64_t value) {
  if (SamplePeriodUs() == 0) return;
  // The time is taken under the lock, so queued marks are in time order.
  std::lock_guard lock(sampler_mutex);
  frame_marks.emplace_back(NowNs(), value);
}

}  // namespace gpu
