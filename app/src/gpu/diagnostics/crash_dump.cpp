/*
 * Keeps recent guest frees in a static ring and, on a fatal signal, writes them out and has a
 * second process dump this one. InstallCrashDump first prepares the worker's path and the
 * environment entry with the crash record's address, then registers TopLevelCrashFilter, and last
 * sets the flag that lets RecordGuestFree fill the ring. The filter writes the journals, fills the
 * record, runs the worker and prints one result line.
 */
#include "gpu/diagnostics/crash_dump.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gpu/diagnostics/crash_text.h"
#include "gpu/diagnostics/heap_watch.h"
#include "gpu/host/outside.h"
#include "diagnostics/channel.h"
#include "platform/clock.h"
#include "platform/crash_filter.h"
#include "platform/crash_record.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/signal_facts.h"

namespace gpu {
namespace {

constexpr std::uint32_t kRingSlots = 1024;
constexpr int kWorkerTimeoutMs = 60'000;
constexpr std::size_t kPathBytes = 4096;

// Filled on one guest thread while the filter may read it on another: every
// field is a relaxed atomic, so a slot read mid-write is mixed but never torn
// into undefined behaviour.
struct FreeRecord {
  std::atomic<std::uint32_t> kind{0};
  std::atomic<std::uint32_t> pointer{0};
  std::atomic<std::uint32_t> heap{0};
  std::atomic<std::uint32_t> arg4{0};
  std::atomic<std::uint32_t> lr{0};
  std::atomic<std::uint32_t> guest_thread{0};
  std::atomic<std::int64_t> qpc{0};
};

std::atomic<bool> installed{false};
std::atomic<std::uint32_t> entries{0};
std::atomic<std::uint32_t> frees{0};
FreeRecord ring[kRingSlots];

// Static because its address is turned into text at install time and must still hold when the
// filter fills it.
quenmark::platform::CrashRecord crash_record;
char worker_path[kPathBytes];
// Holds the variable name, "=0x", up to 16 digits and the terminator, so the name may have at most
// 44 characters.
char record_entry[64];

constexpr auto kRelaxed = std::memory_order_relaxed;

// Falls back to the current directory when the variable is unset or empty. The view points into
// the environment, not at a copy.
std::string_view FrameFolder() {
  const char* folder = std::getenv("VANTOR_NATIVE_FRAME_DIR");
  return folder && *folder ? std::string_view(folder) : std::string_view(".");
}

// The count is read once, yet frees landing during the writing can still overwrite slots. After
// 1500 frees the entries run from 476 to 1499, and number 1024 comes from slot 0.
void WriteFrees(std::string_view folder) {
  char path[kPathBytes];
  if (!CrashPath(path, sizeof path, folder, "crash-frees.json")) return;
  const std::uint32_t count = frees.load();
  WriteRingJournal(
      path, count, kRingSlots,
      [&](CrashText& out) {
        out << "{\"frees\":";
        out.Number(count) << ",\"entries\":[";
      },
      [](CrashText& out, std::uint32_t n) {
        const FreeRecord& r = ring[n % kRingSlots];
        out << "{\"n\":";
        out.Number(n) << ",\"kind\":";
        out.Number(r.kind.load(kRelaxed)) << ",\"pointer\":";
        out.Number(r.pointer.load(kRelaxed)) << ",\"heap\":";
        out.Number(r.heap.load(kRelaxed)) << ",\"arg4\":";
        out.Number(r.arg4.load(kRelaxed)) << ",\"lr\":";
        out.Number(r.lr.load(kRelaxed)) << ",\"guest_thread\":";
        out.Number(r.guest_thread.load(kRelaxed)) << ",\"qpc\":";
        out.Number(r.qpc.load(kRelaxed)) << "}";
      });
}

// Starts the dump worker on this process and waits for it; true when it
// wrote the dump.
bool WriteDump(const char* dump_path) {
  // A dump left by an earlier run must not pass for this one when the worker fails.
  quenmark::platform::RemoveCrashFile(dump_path);
  char pid_text[16];
  auto [pid_end, pid_error] = std::to_chars(pid_text, pid_text + sizeof pid_text - 1,
                                            quenmark::platform::CurrentProcessId());
  (void)pid_error;
  *pid_end = '\0';
  char* arguments[] = {worker_path, const_cast<char*>("--incident-dump"), pid_text, const_cast<char*>(dump_path),
                       nullptr};
  // The process's environment with the record's address in front of it.
  static char* environment[4096];
  std::size_t count = 0;
  environment[count++] = record_entry;
  // The bound keeps one element for the null pointer, so at most 4095 entries go through, the
  // record's included; the rest are dropped.
  for (char* const* entry = quenmark::platform::ProcessEnvironment(); entry && *entry && count + 1 < std::size(environment);
       ++entry) {
    // An inherited entry of this name is left out, or the worker could find two. The match is by
    // prefix only.
    if (std::strncmp(*entry, quenmark::platform::kCrashRecordVariable, std::strlen(quenmark::platform::kCrashRecordVariable)) != 0)
      environment[count++] = *entry;
  }
  environment[count] = nullptr;
  return quenmark::platform::RunCrashHelper(worker_path, arguments, environment, kWorkerTimeoutMs) == 0;
}

bool SetWorker(const std::string& path) {
  if (path.size() + 1 > sizeof worker_path) return false;
  std::memcpy(worker_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

void InstallCrashDump() {
  const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_CRASH_DUMP");
  if (!value || *value != "1" || installed.load()) return;
  if (quenmark::incidents::IsCollectorReady()) {
    host::IncidentEvent("legacy-full-dump", "skipped", "Crashpad owns the fatal exception filter", 0);
    return;
  }
  // A worker named beforehand is kept; a path too long for the buffer ends the install with no
  // filter set.
  if (worker_path[0] == '\0' && !SetWorker(quenmark::platform::ExecutablePath().string())) return;
  std::string entry = std::string(quenmark::platform::kCrashRecordVariable) + "=0x";
  char digits[17];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<std::uintptr_t>(&crash_record), 16);
  (void)error;
  entry.append(digits, end);
  std::memcpy(record_entry, entry.c_str(), entry.size() + 1);
  // From here a signal can arrive at any moment, so the path and the record entry must already be
  // complete.
  if (!quenmark::platform::InstallCrashFilter(TopLevelCrashFilter)) return;
  installed.store(true);
}

bool CrashDumpInstalled() { return installed.load(); }

void RecordGuestFree(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t return_address,
                     uint32_t thread_id) {
  if (!installed.load(kRelaxed)) return;
  const std::int64_t now = quenmark::platform::QueryCounter();
  // The atomic increment gives concurrent callers different slots until the ring comes round.
  FreeRecord& r = ring[frees.fetch_add(1) % kRingSlots];
  r.kind.store(r3, kRelaxed);
  r.pointer.store(r4, kRelaxed);
  r.heap.store(r5, kRelaxed);
  r.arg4.store(r6, kRelaxed);
  r.lr.store(return_address, kRelaxed);
  r.guest_thread.store(thread_id, kRelaxed);
  r.qpc.store(now, kRelaxed);
}

void TopLevelCrashFilter(int signal, const void* info, const void* context) {
  // Only the first fault goes on; a second one, on another thread or inside the filter itself,
  // returns at once.
  if (entries.fetch_add(1) != 0) return;
  const std::string_view folder = FrameFolder();
  // The journals come before the dump, so they do not depend on the worker, which may fail or use
  // up its timeout.
  WriteFrees(folder);
  char path[kPathBytes];
  if (CrashPath(path, sizeof path, folder, "crash-heap-watch.json")) WriteHeapWatchFile(path);
  quenmark::platform::FillCrashRecord(crash_record, signal, info, context);
  const bool have_path = CrashPath(path, sizeof path, folder, "crash.dmp");
  const bool written = have_path && WriteDump(path);
  const quenmark::platform::SignalFacts facts = quenmark::platform::DescribeSignal(signal, info, context);
  CrashText line(-1);  // held whole, at most 512 bytes
  line << "native crash dump: code ";
  line.Hex(facts.code, 8, true) << " address ";
  line.Hex(facts.address, 1, false) << (written ? " written=1 path=" : " written=0 path=");
  // CrashPath leaves the buffer untouched when the name does not fit, so an empty view is printed
  // instead of indeterminate bytes.
  line << (have_path ? std::string_view(path).substr(0, 400) : std::string_view()) << "\n";
  quenmark::platform::WriteCrashStandardError(line.Held().data(), line.Held().size());
}

void SetCrashDumpWorkerForTesting(const std::filesystem::path& executable) { SetWorker(executable.string()); }

}  // namespace gpu
