/*
 * Collects one timing sample per swap of the title and writes them as JSON once enough are there.
 * The draw hook feeds atomic counters of red and white start draws; the swap hook empties them
 * and, once the first red draw has armed the sampling, appends a sample under the mutex in
 * Samples. The swap that reaches the requested count writes the file, and later swaps append
 * nothing. Without the native renderer the process then ends with code 86; with it the run goes on
 * after a journal entry.
 */
#include "gpu/diagnostics/pacing_samples.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "gpu/diagnostics/frame_files.h"
#include "gpu/diagnostics/start_recognition.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/stop.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/threads.h"
#include "vantor/byte_order.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/xthread.h"

namespace gpu {
namespace {

constexpr int kComplete = 86, kFatal = 88;
constexpr std::int64_t kMaxSamples = 20000;
constexpr std::uint32_t kVertexConstant40 = 0xA00;
// Byte offsets from the device, in the order of the JSON columns, whose names carry them in
// decimal: 0x4094 is 16532 and 0x54AC is 21676. A change here needs the same change in the
// `columns` text.
constexpr std::uint32_t kDeviceWordOffsets[7] = {0x4094, 0x4098, 0x409C, 0x40A0, 0x40A4, 0x40A8, 0x54AC};

std::atomic<std::uint32_t> red_word{0}, red_count{0}, white_count{0};
std::atomic<bool> armed{false};

// The list belongs to the swap thread; the mutex keeps a measurement's early
// write on another thread clear of an append.
struct Samples {
  std::mutex mutex;
  std::vector<PacingSample> list;
  bool written = false;
};

Samples& State() {
  static Samples* samples = new Samples;  // used by stops until the process ends
  return *samples;
}

// Makes a thread name fit for a JSON string without escaping. The cast to unsigned keeps bytes
// from 0x80 up, which a signed char would hold as negative and so replace.
std::string SafeName(std::string name) {
  for (char& c : name)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return name;
}

std::string WriteLocked(Samples& state, bool native) {
  // The caller holds state.mutex. The flag goes up before the write, so the next swap does not try
  // again after a failed one.
  state.written = true;
  const std::string text = PacingSamplesText(native, quenmark::platform::CounterFrequency(), PacingSampleCount(),
                                             state.list.data(), state.list.size(), GuestThreadTable());
  return WriteFrameText("pacing-samples.json", text);
}

}  // namespace

std::int64_t ParsePacingSampleCount(bool diagnostics, const std::optional<std::string>& text) {
  if (!diagnostics || !text.has_value() || text->empty()) return 0;
  errno = 0;
  char* end = nullptr;
  // strtoull wraps a minus sign round to a huge value, so "-1" fails the upper bound. It sets
  // errno on overflow but does not clear it on success, hence the reset above.
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (errno != 0 || end == text->c_str() || *end != '\0' || value < 1 || value > kMaxSamples) return -1;
  return static_cast<std::int64_t>(value);
}

std::int64_t PacingSampleCount() {
  static const std::int64_t count = ParsePacingSampleCount(
      DiagnosticsRequested(), quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_PACING_SAMPLES"));
  return count;
}

void CountPacingStartDraw(const std::uint32_t* c40) {
  if (IsStartRed(c40)) {
    // fetch_add answers the old count, so only the first red draw since the last take stores its
    // word.
    if (red_count.fetch_add(1) == 0) red_word.store(c40[0]);
    armed.store(true);
  } else {
    white_count.fetch_add(1);
  }
}

PacingStartCounts TakePacingStartCounts() {
  PacingStartCounts counts;
  counts.red_word = red_word.exchange(0);
  counts.red = red_count.exchange(0);
  counts.white = white_count.exchange(0);
  return counts;
}

bool PacingArmed() { return armed.load(); }

void SamplePacingAtDraw(std::uint8_t* base, std::uint32_t device, std::uint32_t lr, std::uint32_t primitive,
                        std::uint32_t count) {
  // The count test comes first, so a draw is not matched at all while sampling is off. A negative
  // count passes, and the next swap ends the run for it.
  if (PacingSampleCount() == 0 || !MatchStartDraw(base, device, 1, lr, primitive, count)) return;
  std::uint32_t c40[4];
  for (std::uint32_t i = 0; i < 4; ++i)
    c40[i] = vantor::load_and_swap<std::uint32_t>(base + device + kVertexConstant40 + 4 * i);
  CountPacingStartDraw(c40);
}

std::string PacingSamplesText(bool native, std::int64_t frequency, std::int64_t requested, const PacingSample* samples,
                              std::size_t count, const std::string& threads) {
  std::string text = fmt::format(
      "{{\"schema\":\"native-4-4b-pacing-samples-v1\",\"mode\":\"{}\",\"qpc_frequency\":{},\"requested\":{},"
      "\"columns\":\"qpc,vblank16532,timebase16536,last_flip16540,swaps16544,swap_interrupts16548,flips16552,"
      "timebase21676,red_word,red,white\",\"samples\":[",
      native ? "own" : "reference", frequency, requested);
  for (std::size_t i = 0; i < count; ++i) {
    const PacingSample& s = samples[i];
    text += fmt::format("{}\n[{},{},{},{},{}]", i == 0 ? "" : ",", s.counter, fmt::join(s.device_words, ","),
                        s.red_word, s.red, s.white);
  }
  return text + "],\"threads\":" + threads + "}\n";
}

std::string GuestThreadTable() {
  vantor::system::XThread* current = vantor::system::XThread::GetCurrentThread();
  vantor::system::KernelState* kernel = current != nullptr ? current->kernel_state() : nullptr;
  if (kernel == nullptr) return "[]";
  std::string out = "[";
  for (const auto& thread : kernel->object_table()->GetObjectsByType<vantor::system::XThread>()) {
    // A thread without a host thread has host id 0, no name and no times; one
    // that is not running has no times (its host id is only known once it runs).
    const vantor::thread::Thread* host = thread->host_thread();
    const bool running = thread->running();
    const std::uint32_t host_tid = host != nullptr && running ? host->system_id() : 0;
    std::uint64_t kernel_time = 0, user_time = 0;
    if (host_tid != 0 && !quenmark::platform::ThreadCpuTimes(host_tid, kernel_time, user_time)) {
      kernel_time = user_time = 0;
    }
    // `out` holds only "[" before the first entry, so a size above 1 means a comma is due.
    out += fmt::format(
        R"({}{{"id":{},"guest":{},"running":{},"priority":{},"cpu":{},"host_tid":{},"name":"{}","kernel_100ns":{},)"
        R"("user_100ns":{}}})",
        out.size() > 1 ? "," : "", thread->thread_id(), thread->is_guest_thread(), running, thread->QueryPriority(),
        thread->active_cpu(), host_tid, host != nullptr ? SafeName(host->name()) : "", kernel_time, user_time);
  }
  return out + "]";
}

std::size_t PacingSamplesTaken() {
  Samples& state = State();
  std::lock_guard lock(state.mutex);
  return state.list.size();
}

bool PacingSamplesWritten() {
  Samples& state = State();
  std::lock_guard lock(state.mutex);
  return state.written;
}

std::string WritePacingSamplesFile(bool native) {
  Samples& state = State();
  std::lock_guard lock(state.mutex);
  return WriteLocked(state, native);
}

void WritePacingSamples(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, bool native) {
  const std::int64_t requested = PacingSampleCount();
  if (requested == 0) return;
  if (requested < 0) {
    if (native) StopInOrder(&ctx, "pacing-samples-invalid", kFatal);
    // An invalid count ends the run at its first swap with code 88. _Exit need not flush open
    // streams, so they are flushed before it.
    std::fflush(nullptr);
    std::_Exit(kFatal);
  }
  PacingSample sample;
  // Taken on every swap, also before arming, so that a sample covers just the draws since the
  // previous swap. Otherwise the first sample would carry all white draws since the start.
  const PacingStartCounts counts = TakePacingStartCounts();
  sample.red_word = counts.red_word;
  sample.red = counts.red;
  sample.white = counts.white;
  Samples& state = State();
  std::string fragment;
  std::size_t taken = 0;
  {
    std::lock_guard lock(state.mutex);
    if (!PacingArmed() || state.written) return;
    // Room for the whole run at the first sample, so that no later append has to move the list
    // while timing is being measured.
    if (state.list.empty()) state.list.reserve(static_cast<std::size_t>(requested));
    sample.counter = quenmark::platform::QueryCounter();
    for (int i = 0; i < 7; ++i)
      sample.device_words[i] = vantor::load_and_swap<std::uint32_t>(base + device + kDeviceWordOffsets[i]);
    state.list.push_back(sample);
    taken = state.list.size();
    // With 3 samples requested, the first two armed swaps return here and the third goes on to
    // write the file.
    if (taken < static_cast<std::size_t>(requested)) return;
    fragment = WriteLocked(state, native);
  }
  if (!native) {
    std::fflush(nullptr);
    std::_Exit(kComplete);
  }
  host::RecordJournal("native-d3d-pacing-samples", fmt::format("{},\"samples\":{}", fragment, taken));
}

}  // namespace gpu
