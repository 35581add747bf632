// Session folders and their manifest: small-file writes that readers never see
// half-written, the inventory of a session's artifacts with SHA-256 digests,
// the copy of the crash collector's dumps, and the child's log hand-over.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quenmark::incidents {

inline constexpr std::size_t kManifestReadLimit = 1024 * 1024;

// Writes text under the path's name with ".tmp" appended (whatever stood at that
// name is removed first, never followed), then renames it over the path
// (replacing, written through to disk). True only when the rename succeeded; on
// failure the target is unchanged.
bool WriteTextFile(const std::filesystem::path& path, std::string_view text);

// Serialises the manifest (two-space indent, sorted keys, invalid UTF-8
// replaced) to "manifest.json"; prints "Incident manifest write failed: ..."
// on failure and returns normally.
void WriteManifest(const std::filesystem::path& session_folder, const nlohmann::json& manifest);

// Copies the collector's dumps into "native-dumps", relists "artifacts" and
// sets "exception_dump_present" and, without one, "dump_absent_reason".
// Throws the file-system error of a path that cannot be made canonical.
void InventoryArtifacts(const std::filesystem::path& session_folder, nlohmann::json& manifest);

// The child's hand-over of its log file path; failures are ignored.
void AttachSessionLog(const std::filesystem::path& log_file);

// Parses JSON without throwing; invalid text gives
// {"incomplete_or_invalid": true, "raw": text}.
nlohmann::json ParseRecord(std::string_view text);

// At most limit bytes from the start of the file, opened without blocking; empty when it
// cannot be opened or is not a regular file (after following links).
std::string ReadFilePrefix(const std::filesystem::path& path, std::size_t limit);

// The file's path relative to the session folder, both weakly canonical.
std::filesystem::path RelativeArtifactPath(const std::filesystem::path& file, const std::filesystem::path& session_folder);

// Whether a file name is one of a session's artifacts: ".dmp" or ".core", or
// "stderr.log", "session.log", "events.jsonl", "guest-context.json".
bool IsArtifactName(const std::filesystem::path& name);

// The manifest text as written to "manifest.json".
std::string SerializeManifest(const nlohmann::json& manifest);

// Compact JSON with invalid UTF-8 replaced (channel texts, event lines).
std::string CompactJson(const nlohmann::json& value);

inline constexpr const char* kDumpAbsentReady =
    "No exception dump observed; explicit exit, hang or external termination may not run a crash handler";
inline constexpr const char* kDumpAbsentNotReady = "Exception collector was not confirmed ready; see collector events";
inline constexpr const char* kDumpAbsentFastFail =
    "Status matches a Windows fast-fail family code; normal handlers may be bypassed and no WER dump was observed";

}  // namespace quenmark::incidents
