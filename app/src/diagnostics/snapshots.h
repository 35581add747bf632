// Live snapshots of a supervised child: the snapshot worker that writes a
// minidump of another process, and the request command that asks a running
// supervisor for one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quenmark::incidents {

// The dump type of a crash dump: full memory, handle data, full memory
// information and thread information.
inline constexpr std::uint64_t kCrashDumpType = 0x1806;

// "--incident-dump" process-id dump-file: 0 when the dump was written,
// otherwise the system error code of the failed step (127 when it is 0). A
// crashing process that starts it names its crash record in the environment;
// the dump is then a full one with the exception stream. `reason` says why it failed.
std::uint32_t RunSnapshotWorker(std::string_view process_id, std::string_view dump_file, std::string& reason);

// "--incident-request-snapshot" session-folder: 0 when "snapshot.request" was
// written for a running session, 2 otherwise, with `error` saying why.
int RequestSnapshotOfSession(const std::filesystem::path& session_folder, std::string& error);

}  // namespace quenmark::incidents
