#pragma once
// What a refusal does to the running game. In normal play every refused draw
// or device operation is skipped and the game goes on; with developer
// diagnostics on a refusal stops the process (86), unless the guard census is
// switched on (VANTOR_NATIVE_GUARD_CENSUS=1), which skips again and collects
// every refusal reason met. Every skip is counted in the guard census.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

struct PPCContext;

namespace gpu {

struct CensusEntry {
  std::uint64_t count = 0;
  std::uint64_t first_swap = 0;      // swap in progress when first seen
  std::uint64_t first_own_draw = 0;  // own draws issued by then
};

inline constexpr std::size_t kCensusReasons = 64;

// The census table. The process has one (GlobalGuardCensus); tests make their
// own with their own clocks.
class GuardCensus {
 public:
  using Clock = std::uint64_t (*)();
  // swaps: the completed-swap count; own_draws: the own-draw count.
  GuardCensus(Clock swaps, Clock own_draws) : swaps_(swaps), own_draws_(own_draws) {}

  // One draw refusal: the occurrence of its reason, 0 when new and the table is full.
  std::uint64_t CountDraw(std::string_view reason);
  // One operation refusal: the occurrence, 0 when new and the table is full.
  std::uint64_t CountOperation(std::string_view reason);
  // Whether the census readback falls on this swap number.
  bool Due(std::uint64_t swap, int mode) const;
  // The census as JSON members.
  std::string Report() const;
  std::uint64_t first_skip_swap() const { return first_skip_swap_.load(std::memory_order_acquire); }
  std::uint64_t swaps() const { return swaps_(); }
  std::uint64_t own_draws() const { return own_draws_(); }

 private:
  std::uint64_t Count(std::map<std::string, CensusEntry, std::less<>>& reasons, std::string_view reason);

  Clock swaps_;
  Clock own_draws_;
  mutable std::mutex mutex_;
  std::map<std::string, CensusEntry, std::less<>> draws_;
  std::map<std::string, CensusEntry, std::less<>> operations_;
  std::uint64_t skipped_draws_ = 0;
  std::uint64_t skipped_operations_ = 0;
  std::uint64_t overflow_ = 0;
  std::atomic<std::uint64_t> first_skip_swap_{0};
};

GuardCensus& GlobalGuardCensus();

// The mode for a diagnostics switch and a VANTOR_NATIVE_GUARD_CENSUS value
// (null when unset): 0 off, 1 census, -1 an invalid setting.
int CensusModeFor(bool diagnostics, const char* value);
bool SkipsAllowedFor(int mode, bool diagnostics_on);

// The process's mode and policy, fixed at their first use.
int GuardCensusMode();
bool SkipsAllowed();

std::uint64_t CountSkipReason(std::string_view reason);
// True (the refusal is skipped and counted) when skips are allowed; the
// first three occurrences of a reason are journalled.
bool TrySkipOperation(std::string_view reason, std::uint32_t lr);
bool TrySkipOperation(GuardCensus& census, bool skips_allowed, std::string_view reason, std::uint32_t lr);
// The refusal path of a hook: a skip, or an ordered stop with 86.
void SkipOrStop(const PPCContext& ctx, std::string_view reason);
bool GuardCensusDue(std::uint64_t swap);
std::string GuardCensusReport();
// At the stop (error level) and at close (info level): the census into the
// journal, or into the log when no journal is open; nothing unless skips are
// allowed.
void RecordGuardCensus(bool at_stop);

}  // namespace gpu
