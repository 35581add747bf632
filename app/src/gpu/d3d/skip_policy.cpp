#include "gpu/d3d/skip_policy.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>

#include "gpu/host/core_log.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/title_loading.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/measurement.h"
#include "gpu/host/stop.h"
#include "vantor/ppc_context.h"

namespace gpu {

std::uint64_t GuardCensus::Count(std::map<std::string, CensusEntry, std::less<>>& reasons,
                                 std::string_view reason) {
  auto found = reasons.find(reason);
  if (found == reasons.end()) {
    if (reasons.size() >= kCensusReasons) {
      ++overflow_;
      return 0;
    }
    found = reasons.emplace(std::string(reason), CensusEntry{0, swaps_() + 1, own_draws_()}).first;
  }
  return ++found->second.count;
}

std::uint64_t GuardCensus::CountDraw(std::string_view reason) {
  std::uint64_t none = 0;
  first_skip_swap_.compare_exchange_strong(none, swaps_() + 1, std::memory_order_acq_rel);
  std::lock_guard lock(mutex_);
  ++skipped_draws_;
  return Count(draws_, reason);
}

std::uint64_t GuardCensus::CountOperation(std::string_view reason) {
  std::lock_guard lock(mutex_);
  ++skipped_operations_;
  return Count(operations_, reason);
}

bool GuardCensus::Due(std::uint64_t swap, int mode) const {
  const std::uint64_t first = first_skip_swap();
  if (first == 0 || swap <= first || mode <= 0) return false;
  const std::uint64_t distance = swap - first;
  return distance < 1950 && distance % 150 == 0;
}

namespace {

void AppendReasons(std::string& out, const std::map<std::string, CensusEntry, std::less<>>& reasons) {
  out += '[';
  bool first = true;
  for (const auto& [reason, entry] : reasons) {
    if (!first) out += ',';
    first = false;
    // Reasons are the hooks' own texts; escaping keeps the record JSON whatever they hold.
    out += fmt::format(R"({{"reason":{},"count":{},"first_swap":{},"first_own_draw":{}}})",
                       host::JsonString(reason), entry.count, entry.first_swap, entry.first_own_draw);
  }
  out += ']';
}

}  // namespace

std::string GuardCensus::Report() const {
  std::lock_guard lock(mutex_);
  std::string out = fmt::format(R"("skipped_draws":{},"distinct":{},"overflow":{},"first_skip_swap":{},"swaps":{},)",
                                skipped_draws_, draws_.size(), overflow_, first_skip_swap(), swaps_());
  out += "\"reasons\":";
  AppendReasons(out, draws_);
  out += fmt::format(R"(,"skipped_operations":{},"operations":)", skipped_operations_);
  AppendReasons(out, operations_);
  return out;
}

GuardCensus& GlobalGuardCensus() {
  static GuardCensus census(&host::SwapCount, &OwnDrawCount);
  return census;
}

int CensusModeFor(bool diagnostics, const char* value) {
  if (!diagnostics || value == nullptr || value[0] == '\0') return 0;
  return std::strcmp(value, "1") == 0 ? 1 : -1;
}

bool SkipsAllowedFor(int mode, bool diagnostics_on) { return mode > 0 || !diagnostics_on; }

int GuardCensusMode() {
  static const int mode = CensusModeFor(DiagnosticsRequested(), std::getenv("VANTOR_NATIVE_GUARD_CENSUS"));
  return mode;
}

bool SkipsAllowed() {
  static const bool allowed = SkipsAllowedFor(GuardCensusMode(), DiagnosticsOn());
  return allowed;
}

std::uint64_t CountSkipReason(std::string_view reason) { return GlobalGuardCensus().CountDraw(reason); }

bool TrySkipOperation(GuardCensus& census, bool skips_allowed, std::string_view reason, std::uint32_t lr) {
  if (!skips_allowed) return false;
  const std::uint64_t swap = census.swaps() + 1;
  const std::uint64_t occurrence = census.CountOperation(reason);
  if (occurrence != 0 && occurrence <= 3) {
    host::RecordJournal("native-d3d-operation-skip",
                        fmt::format(R"("reason":{},"occurrence":{},"swap":{},"own_draws":{},"lr":{})",
                                    host::JsonString(reason), occurrence, swap, census.own_draws(), lr));
  }
  return true;
}

bool TrySkipOperation(std::string_view reason, std::uint32_t lr) {
  return TrySkipOperation(GlobalGuardCensus(), SkipsAllowed(), reason, lr);
}

void SkipOrStop(const PPCContext& ctx, std::string_view reason) {
  if (TrySkipOperation(reason, static_cast<std::uint32_t>(ctx.lr))) return;
  StopInOrder(&ctx, reason, 86);
}

bool GuardCensusDue(std::uint64_t swap) { return GlobalGuardCensus().Due(swap, GuardCensusMode()); }

std::string GuardCensusReport() { return GlobalGuardCensus().Report(); }

void RecordGuardCensus(bool at_stop) {
  if (!SkipsAllowed()) return;
  const std::string report = GuardCensusReport();
  if (host::JournalOpen()) {
    host::RecordJournal("native-d3d-guard-census", report);
    return;
  }
  if (auto* logger = host::CoreLogger()) {
    logger->log(at_stop ? spdlog::level::err : spdlog::level::info, "[quenmark] Native renderer skipped: {{{}}}",
                report);
  }
}

}  // namespace gpu
