/*
 * Gathers start draws one at a time into a run and judges it when a white draw arrives.
 * AssembleStartRun holds the lock throughout and either hands the finished run to the caller or
 * passes it to RejectStartRun, which journals and empties it. Both endings record the run's last
 * draw, which is how the next accepted run learns whether it followed directly.
 */
#include "gpu/diagnostics/start_run.h"

#include <fmt/format.h>

#include "gpu/diagnostics/start_recognition.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"

namespace gpu {
namespace {

constexpr std::uint64_t kJournaledRejections = 32;
constexpr std::size_t kRunLength = 5;

}  // namespace

StartRunState& StartRun() {
  static StartRunState state;
  return state;
}

void RejectStartRun(StartRunState& state, std::string_view reason) {
  // An empty run is no rejection: neither the count nor last_run_end changes, so repeated calls do
  // no harm.
  if (state.run.empty()) return;
  state.last_run_end = state.run.back().own_draw;
  ++state.rejected_runs;
  if (state.rejected_runs <= kJournaledRejections) {
    std::string draws;
    for (const StartDraw& draw : state.run)
      draws += fmt::format("{}{{\"own_draw\":{},\"swap\":{},\"c40\":[{}]}}", draws.empty() ? "" : ",", draw.own_draw,
                           draw.swap, fmt::join(draw.c40, ","));
    host::RecordJournal("native-d3d-start-run-rejected",
                        fmt::format("\"reason\":{},\"rejected\":{},\"draws\":[{}]", host::JsonString(reason),
                                    state.rejected_runs, draws));
  }
  state.run.clear();
}

void RejectStartRun(std::string_view reason) {
  StartRunState& state = StartRun();
  RejectStartRun(state, reason);
}

StartRunAccepted AssembleStartRun(StartRunState& state, StartDraw record, bool signature_holds) {
  StartRunAccepted result;
  // The mutex is not recursive, which is why RejectStartRun relies on this lock and takes none
  // itself.
  std::lock_guard lock(state.lock);
  if (!signature_holds) {
    RejectStartRun(state, "broken-by-signature");
    return result;
  }
  if (!state.run.empty()) {
    const StartDraw& last = state.run.back();
    // A gap, such as own draw 10 followed by 12, ends only the old run; the new record then starts
    // a fresh one.
    if (last.own_draw + 1 != record.own_draw || last.thread_call + 1 != record.thread_call ||
        last.guest_thread != record.guest_thread)
      RejectStartRun(state, "not-contiguous");
  }
  const bool white = IsStartWhite(record.c40.data());
  state.run.push_back(std::move(record));
  if (!white) return result;

  const std::vector<StartDraw>& run = state.run;
  if (run.size() < kRunLength) {
    RejectStartRun(state, "white-before-four-reds");
    return result;
  }
  // A long run is refused whole, not cut to its last five: five reds and a white make six draws.
  if (run.size() > kRunLength) {
    RejectStartRun(state, "longer-than-five");
    return result;
  }
  bool reds = IsStartRed(run[0].c40.data());
  // Only the first draw is tested for red; draws 1 to 3 must repeat its four words bit for bit.
  for (std::size_t i = 1; i + 1 < kRunLength; ++i) reds = reds && run[i].c40 == run[0].c40;
  if (!reds) {
    RejectStartRun(state, "reds-differ");
    return result;
  }
  bool routes = run[0].vs_route == "cached-base-fast-reuse";
  for (std::size_t i = 1; i < kRunLength; ++i) routes = routes && run[i].vs_route == "inherited";
  if (!routes) {
    RejectStartRun(state, "vs-route-not-reuse-then-inherited");
    return result;
  }
  result.accepted = true;
  // Must be worked out before last_run_end is overwritten: with a previous end of 20, a run of
  // draws 21 to 25 gives true and leaves 25.
  result.preceded_by_signature_draw = state.last_run_end + 1 == run[0].own_draw;
  state.last_run_end = run.back().own_draw;
  result.run = std::move(state.run);
  state.run.clear();
  result.occurrence = ++state.occurrences;
  return result;
}

}  // namespace gpu
