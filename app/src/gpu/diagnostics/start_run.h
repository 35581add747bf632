#pragma once
// The start probe's runs: one record per start-pair draw whose signature
// holds, gathered in draw order into the run being assembled; a run ends
// accepted ("four equal reds then white", one occurrence more) or rejected
// with a reason, and either way the run state is empty again.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/host/draw_request.h"

namespace gpu {

// One draw of a run, as the probe driver filled it; the members from request
// on are only filled for a draw whose signature holds.
struct StartDraw {
  std::uint64_t own_draw = 0;
  std::uint64_t swap = 0;
  std::uint64_t thread_call = 0;
  std::uint32_t guest_thread = 0;
  std::array<std::uint32_t, 4> c40{};  // host order
  std::vector<std::uint8_t> vertices;
  std::vector<std::uint8_t> indices;
  std::vector<std::uint8_t> vs_constants;  // guest byte order
  std::vector<std::uint8_t> ps_constants;
  std::string census;
  std::string before;
  std::string vs_route;
  std::uint32_t vertex_address = 0;
  std::uint32_t index_physical = 0;
  std::uint32_t atlas_physical = 0;
  std::uint64_t atlas_fnv = 0;
  std::shared_ptr<const DrawRequest> request;
  std::uint64_t fence = 0;
  std::string request_sha256;
  std::string copies;
  std::string candidate;
  std::string variation;
  std::string policy;
};

struct StartRunState {
  std::mutex lock;
  std::vector<StartDraw> run;
  std::uint64_t rejected_runs = 0;
  std::uint64_t last_run_end = 0;
  std::uint64_t occurrences = 0;
};

// The process's run state.
StartRunState& StartRun();

// Ends a non-empty run as rejected: the last own draw becomes the last run
// end, the rejection is counted, and the first 32 are journaled
// ("native-d3d-start-run-rejected"). Caller holds state.lock.
void RejectStartRun(StartRunState& state, std::string_view reason);
// The same on the process's run state (caller holds StartRun().lock).
void RejectStartRun(std::string_view reason);

// An accepted run, moved out of the state.
struct StartRunAccepted {
  bool accepted = false;
  std::uint64_t occurrence = 0;
  bool preceded_by_signature_draw = false;
  std::vector<StartDraw> run;
};

// Adds one start-pair draw to the run (`signature_failed` empty: its
// signature holds) and ends the run where the pattern says; takes the lock.
StartRunAccepted AssembleStartRun(StartRunState& state, StartDraw record, bool signature_holds);

}  // namespace gpu
