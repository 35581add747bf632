// What the supervisor keeps for one run, shared by its loop and its stall and
// snapshot step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/channel.h"
#include "diagnostics/supervisor.h"
#include "platform/process.h"
#include "platform/file_write.h"

namespace quenmark::incidents {

struct SupervisorState {
  Channel* channel = nullptr;
  std::filesystem::path session;
  std::filesystem::path executable;
  SuperviseOptions options;
  nlohmann::json manifest;
  // In the session folder, where another process could put a FIFO or a link in their
  // place: each is a new file of its own, created exclusively once the name is cleared.
  platform::OutputFile events;
  platform::OutputFile stderr_log;
  bool events_failed = false;
  bool stderr_failed = false;

  std::uint64_t next_event = 0;
  std::optional<std::uint64_t> stalled_index;
  std::uint64_t stalled_since = 0;
  std::uint64_t fatal_sequence = 0;
  std::uint64_t guest_sequence = 0;
  std::uint64_t lane_counts[kLaneCount] = {};
  std::uint64_t stderr_bytes = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t last_activity_ms = 0;
  bool setup_screen_open = false;
  std::uint64_t setup_screen_end_ms = 0;
  std::string requested_exit;  // the detail of the last requested exit the child recorded
  bool stall_latch = false;
  std::uint32_t snapshot_count = 0;
  std::uint32_t handled_requests = 0;
  std::uint64_t last_refresh_ms = 0;

  platform::Process child;
  platform::Descriptor output;
  std::uint32_t exit_code = 0;

  // Moves waiting child output into "stderr.log" (at most max_reads reads) and
  // passes it on to this process's standard error.
  void DrainOutput(int max_reads);
  void AppendEvent(const nlohmann::json& line);
};

struct SnapshotDecision {
  bool take = false;
  bool manual = false;
  std::uint32_t requests = 0;  // the request counter this decision has seen
};
// Marks each lane's "active" depth in the manifest and decides whether to take
// a snapshot now (setting the stall latch for an automatic one).
SnapshotDecision DecideSnapshot(SupervisorState& state, std::uint64_t now);

// Once per pass but the final one: marks the lanes' activity, decides whether
// the child looks stalled or asked for a snapshot, and takes it.
void StallAndSnapshotStep(SupervisorState& state);

}  // namespace quenmark::incidents
