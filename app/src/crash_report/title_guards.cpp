/*
 * Walks the object chain that starts in r3 before the title's object update may run, and logs the
 * identifier of a world before it loads. The two hooks at the end receive the guest calls and hand
 * each one to its guard together with the translated routine. GuardObjectLinks reads guest memory
 * through GuestReader and keeps each object it passed in a fixed array on the stack. Only a
 * repeated object or a full array stops the call; null, unreadable memory or an ordinary chain end
 * passes it on unchanged.
 */
#include "crash_report/title_guards.h"

#include <atomic>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <vantor/byte_order.h>
#include <vantor/logging.h>

#include "platform/memory_query.h"

namespace quenmark::crash_report {
namespace {

// The walk goes on only while kChainMember is set and kChainEnd is clear: flags 0x00400000
// continue, 0x00400001 end it.
constexpr std::uint32_t kChainMember = 0x400000;
constexpr std::uint32_t kChainEnd = 0x1;

std::atomic<std::uint32_t> cycle_reports{0};

// Reads guest words, asking the system for a region only when the last one
// does not hold the next four bytes.
class GuestReader {
 public:
  explicit GuestReader(std::uint8_t* base) : base_(base) {}

  bool Read(std::uint32_t guest, std::uint32_t& value) {
    // From 0xE0000000 up, guest memory lies 0x1000 further on in the host mapping: guest
    // 0xE0000000 is read at base + 0xE0001000.
    const std::uintptr_t host =
        reinterpret_cast<std::uintptr_t>(base_) + guest + (guest >= 0xE0000000u ? 0x1000u : 0u);
    if (host < first_ || host + 4 > end_) {
      std::uintptr_t first = 0, end = 0;
      // The cached range is replaced only after all four bytes are known to fit, so a failed query
      // leaves the previous range usable.
      if (!platform::ReadableRange(host, first, end) || host + 4 > end) return false;
      first_ = first;
      end_ = end;
    }
    std::uint32_t raw;
    std::memcpy(&raw, reinterpret_cast<const void*>(host), 4);
    value = vantor::byte_swap(raw);
    return true;
  }

 private:
  std::uint8_t* base_;
  std::uintptr_t first_ = 0;
  std::uintptr_t end_ = 0;
};

struct Visited {
  std::uint32_t address;
  std::uint32_t flags;
};

}  // namespace

void GuardObjectLinks(PPCContext& ctx, std::uint8_t* base, PPCFunc* wrapped) {
  std::uint32_t a = static_cast<std::uint32_t>(ctx.r3.u64);
  if (a == 0) return wrapped(ctx, base);
  GuestReader reader(base);
  Visited visited[kObjectChainLimit];
  std::size_t count = 0;
  bool repeated = false;
  for (;;) {
    // Every earlier object is compared, not just the first, so a loop entered midway such as A, B,
    // C, B is found too.
    for (std::size_t i = 0; i < count && !repeated; ++i) repeated = visited[i].address == a;
    if (repeated || count == kObjectChainLimit) break;
    std::uint32_t flags = 0;
    if (!reader.Read(a, flags) || !(flags & kChainMember) || (flags & kChainEnd)) return wrapped(ctx, base);
    visited[count++] = {a, flags};
    std::uint32_t link = 0;
    // `link` is reused for three hops: the word at a + 28 points to a record, its word at + 8 to
    // another, and that one's word at + 4 is the next object.
    if (!reader.Read(a + 28, link) || link == 0 || !reader.Read(link + 8, link) || link == 0 ||
        !reader.Read(link + 4, link) || link == 0) {
      return wrapped(ctx, base);
    }
    a = link;
  }
  std::string chain;
  for (std::size_t i = 0; i < count; ++i) {
    chain += fmt::format("{}{:08X}({:08X})", i == 0 ? "" : " -> ", visited[i].address, visited[i].flags);
  }
  chain += repeated ? fmt::format(" -> {:08X} again", a) : fmt::format(" -> {:08X} ...", a);
  // The count keeps rising after logging stops at kReportedCycles, so ObjectCycleReports still
  // counts the skipped updates that were not logged.
  const std::uint32_t report = cycle_reports.fetch_add(1) + 1;
  if (report <= kReportedCycles) {
    if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
      log->error("[quenmark] object link cycle at 8266AE68 (#{}), update skipped: {}", report, chain);
    }
  }
  ctx.r3.u64 = 0;
}

void LogWorldLoad(PPCContext& ctx, std::uint8_t* base, PPCFunc* wrapped) {
  if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    log->info("[quenmark] Loading world: 0x{:08X}", static_cast<std::uint32_t>(ctx.r4.u64));
  }
  wrapped(ctx, base);
}

std::uint32_t ObjectCycleReports() { return cycle_reports.load(); }
void ResetObjectCycleReportsForTesting() { cycle_reports.store(0); }

}  // namespace quenmark::crash_report

PPC_FUNC(sub_8266AE68) { quenmark::crash_report::GuardObjectLinks(ctx, base, __imp__sub_8266AE68); }
PPC_FUNC(sub_8264C358) { quenmark::crash_report::LogWorldLoad(ctx, base, __imp__sub_8264C358); }
