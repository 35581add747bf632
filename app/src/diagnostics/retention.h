// Retention of session folders and the notice of an earlier session: pruning
// completes sessions whose supervisor died and deletes the oldest complete
// ones beyond 32 sessions, 256 MiB or 14 days; the newest earlier session can
// be found, summarised and acknowledged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quenmark::incidents {

inline constexpr std::size_t kMaxSessions = 32;
inline constexpr std::uint64_t kMaxSessionBytes = 268'435'456;
inline constexpr std::int64_t kMaxSessionAgeSeconds = 1'209'600;

struct RetentionEntry {
  std::filesystem::path folder;
  std::filesystem::file_time_type last_write;
  std::uint64_t size = 0;
};

// Completes abandoned sessions and enforces the limits. A session whose
// manifest has fields of the wrong type is skipped and reported on standard
// error; it never stops the pruning of the others.
void PruneSessions(const std::filesystem::path& incidents_folder);

std::filesystem::path FindRecoveredSession(bool skip_normal_exits, bool skip_acknowledged);
std::string DescribeSession(const std::filesystem::path& session_folder);
void AcknowledgeSession(const std::filesystem::path& session_folder);

}  // namespace quenmark::incidents
