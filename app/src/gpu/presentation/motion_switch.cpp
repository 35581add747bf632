// The recorder's switch, its probe value, "motion.csv" and its clock origin,
// decided once on the first call.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "gpu/host/measurement.h"
#include "gpu/presentation/motion_recorder.h"
#include "gpu/presentation/motion_state.h"
#include "platform/clock.h"
#include "platform/file_write.h"

namespace gpu {
namespace motion {
namespace {

// Holds the recorder's on/off answer together with its probe value, output file and clock origin.
// On, Probe, File and the time conversions go through Decided(), so whichever is called first, on
// any thread, makes the decision and later calls read its result. The test entry points replace
// that decision under the same mutex.
struct Switch {
  std::mutex mutex;
  std::atomic<bool> decided{false};
  bool on = false;
  float probe = 0.0f;
  std::FILE* file = nullptr;
  std::int64_t origin = 0;
  std::int64_t frequency = 1;
};

Switch& State() {
  static Switch s;
  return s;
}

void Open(Switch& s, const char* probe, const char* folder) {
  // The clock is read even when the recorder is off, because NowUs and CounterMs divide by this
  // frequency.
  s.frequency = quenmark::platform::CounterFrequency();
  s.origin = quenmark::platform::QueryCounter();
  if (!s.on) return;
  if (probe != nullptr && *probe != '\0') s.probe = MotionProbeValue(probe);
  if (folder != nullptr && *folder != '\0') {
    s.file = quenmark::platform::OpenOutputStdio(std::string(folder) + "/motion.csv");
    if (s.file != nullptr) std::fputs("display,us,iteration,gate,tick,alpha,cut,kind,id,x,y,z,a,b,c,d,e,f,g\n", s.file);
  }
}

void Decide(Switch& s) {
  s.on = MotionSwitch(DiagnosticsRequested(), std::getenv("VANTOR_NATIVE_MOTION_RECORD"));
  Open(s, std::getenv("VANTOR_NATIVE_MATRIX_PROBE"), std::getenv("VANTOR_NATIVE_FRAME_DIR"));
}

Switch& Decided() {
  Switch& s = State();
  // The acquire load pairs with the release store below, so a thread that sees the flag also sees
  // the plain fields. The second check keeps two simultaneous first callers from both opening the
  // file.
  if (!s.decided.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.mutex);
    if (!s.decided.load(std::memory_order_relaxed)) {
      Decide(s);
      s.decided.store(true, std::memory_order_release);
    }
  }
  return s;
}

}  // namespace

bool On() { return Decided().on; }
float Probe() { return Decided().probe; }
std::FILE* File() { return Decided().file; }
std::int64_t Counter() { return quenmark::platform::QueryCounter(); }

std::uint64_t NowUs() {
  const Switch& s = Decided();
  const std::int64_t elapsed = Counter() - s.origin;
  // The product is formed in 128 bits: at 10 MHz a 64-bit one would overflow after about ten days.
  // 25,000,000 ticks at that rate give 2,500,000 microseconds.
  return elapsed <= 0 ? 0 : static_cast<std::uint64_t>(static_cast<__int128>(elapsed) * 1000000 / s.frequency);
}

std::atomic<bool>& FrameTick() {
  static std::atomic<bool> tick{false};
  return tick;
}

double CounterMs(std::int64_t ticks) { return static_cast<double>(ticks) * 1000.0 / Decided().frequency; }

void ResetSwitch() {
  Switch& s = State();
  std::lock_guard lock(s.mutex);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  s.on = false;
  s.probe = 0.0f;
  s.decided.store(false);
}

void EnableForTest(float probe, const char* frame_dir) {
  // Called before locking, since ResetSwitch takes the same non-recursive mutex.
  ResetSwitch();
  Switch& s = State();
  std::lock_guard lock(s.mutex);
  s.on = true;
  Open(s, nullptr, frame_dir);
  s.probe = probe;
  s.decided.store(true);
}

}  // namespace motion

bool MotionRecordEnabled() { return motion::On(); }

bool MotionSwitch(bool diagnostics, const char* record) {
  return diagnostics && record != nullptr && std::string_view(record) == "1";
}

float MotionProbeValue(std::string_view text) {
  // strtof needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  return std::strtof(copy.c_str(), nullptr);
}

}  // namespace gpu
