// The incident supervisor: starts the supervised child copy of the executable,
// collects its output (which it also passes on to its own standard error),
// events, fatal failure and crash context into the session folder while it
// runs, takes live snapshots of a stalled or asking child, and completes the
// session's manifest when it has ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/channel.h"

namespace quenmark::incidents {

// Writes the bytes to this process's standard error; a closed one loses them.
void ForwardToStandardError(std::string_view bytes);

struct SuperviseOptions {
  // A lane, an operation or the whole child counts as stalled past this span.
  std::uint64_t stall_threshold_ms = 120'000;
  // How long a snapshot worker may run before it is terminated, and the grace
  // given to it after that.
  int snapshot_worker_timeout_ms = 15'000;
  int snapshot_worker_grace_ms = 1'000;
  // Called once the child runs (before its output is collected). Lets a test
  // make the supervisor fail after the child has started.
  std::function<void()> after_child_started;
  // Where the child's output goes besides "stderr.log" (all of it, also past
  // the file's cap): this process's standard error, so that whoever started
  // the program sees what the game printed.
  std::function<void(std::string_view)> forward_output = ForwardToStandardError;
};

// Supervises one child for the session; returns the child's exit code (3 when
// it could not be started). Throws std::runtime_error("Cannot create
// diagnostic stderr pipe") before any child exists; once the child has
// started, a failure of the supervisor itself is reported on standard error
// and the supervisor keeps waiting for the child instead of giving up on it,
// so no second copy of the game is ever started.
std::int32_t Supervise(Channel& channel, const std::filesystem::path& session_folder,
                       const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                       const SuperviseOptions& options = {});

// Writes one compact JSON line and flushes.
void AppendEventLine(std::ostream& events, const nlohmann::json& value);

// "0x" and the code as 8 upper-case hexadecimal digits.
std::string ExitHex(std::uint32_t code);

// The guest-context record decoded from the 40 words of a guest-context slot;
// null when fewer than 40 words can be read.
nlohmann::json DecodeGuestContext(const std::string& text);

}  // namespace quenmark::incidents
