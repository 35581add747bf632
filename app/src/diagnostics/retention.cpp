/*
 * Prunes stored session folders and finds, describes and acknowledges the one left by an earlier
 * run. Pruning first examines each candidate, closing manifests whose supervisor is gone, and then
 * goes from oldest to newest against the count, size and age limits. The search looks for complete
 * manifests and picks the greatest folder name, which is then compared with the name saved by an
 * acknowledgement. These steps share their state through files on disk, not in memory.
 */
#include "diagnostics/retention.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "diagnostics/channel.h"
#include "diagnostics/session.h"
#include "platform/process.h"

namespace quenmark::incidents {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kObservation = "previous supervisor is no longer alive; final exit status unavailable";

// Gives a best-effort sum: zero when the folder cannot be opened, and the total so far when the
// walk fails midway.
std::uint64_t FolderSize(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (walk->is_symlink(entry_ec)) {
      // Links are neither entered nor counted, so a target elsewhere adds nothing to the session's
      // size.
      walk.disable_recursion_pending();
      continue;
    }
    if (walk->is_regular_file(entry_ec)) {
      auto size = walk->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
  }
  return total;
}

bool NameStartsWith(const fs::path& path, std::string_view prefix) {
  // Searching backwards from position 0 can match only at the start of the name.
  return PathText(path.filename()).rfind(prefix, 0) == 0;
}

// Reads one candidate session; false when it is not one pruning may touch.
// Throws the JSON library's type error for a schema-1 manifest with fields of
// the wrong type.
bool ExamineSession(const fs::path& folder, RetentionEntry& entry) {
  json manifest = ParseRecord(ReadFilePrefix(folder / "manifest.json", kManifestReadLimit));
  if (!manifest.is_object() || !manifest.contains("schema_version") || manifest["schema_version"].get<std::int64_t>() != 1)
    return false;
  const std::uint64_t supervisor = manifest.value("supervisor_pid", std::uint64_t{0});
  // A running supervisor may still be writing this session, so it is left alone. A missing or zero
  // id counts as not running.
  if (supervisor != 0 && platform::IsProcessRunning(static_cast<platform::ProcessId>(supervisor))) return false;
  // With no supervisor left to finish it, the session is closed here with an undetermined outcome.
  // FindRecoveredSession accepts only the "complete" state, so this also makes the session visible
  // to it.
  if (manifest.value("state", std::string()) != "complete") {
    manifest["state"] = "complete";
    manifest["classification"] = "interruption-undetermined";
    manifest["supervisor_observation"] = kObservation;
    InventoryArtifacts(folder, manifest);
    WriteManifest(folder, manifest);
  }
  entry.folder = folder;
  // Measured after any rewrite, so the size includes the updated manifest.
  entry.size = FolderSize(folder);
  std::error_code ec;
  entry.last_write = fs::last_write_time(folder, ec);
  // The minimum time marks an unknown age, which PruneSessions checks for.
  if (ec) entry.last_write = fs::file_time_type::min();
  return true;
}

}  // namespace

void PruneSessions(const fs::path& incidents_folder) {
  std::vector<RetentionEntry> entries;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator walk(incidents_folder, ec);
  if (ec) return;
  for (auto end = fs::directory_iterator(); walk != end; walk.increment(ec)) {
    // A failed step ends the scan, but the entries gathered so far are still pruned.
    if (ec) break;
    std::error_code entry_ec;
    if (walk->is_symlink(entry_ec) || !walk->is_directory(entry_ec) || !NameStartsWith(walk->path(), "session-"))
      continue;
    RetentionEntry entry;
    try {
      if (!ExamineSession(walk->path(), entry)) continue;
    } catch (const std::exception& e) {
      // One malformed manifest must not cost the next runs their supervision.
      std::fprintf(stderr, "Incident session skipped by pruning: %s: %s\n", PathText(walk->path()).c_str(), e.what());
      continue;
    }
    total += entry.size;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const RetentionEntry& a, const RetentionEntry& b) { return a.last_write < b.last_write; });
  std::size_t count = entries.size();
  const auto now = fs::file_time_type::clock::now();
  for (const RetentionEntry& entry : entries) {
    // A folder whose age is unknown sorts first, but is not deleted for its age alone.
    const bool too_old = entry.last_write != fs::file_time_type::min() &&
                         now - entry.last_write > std::chrono::seconds(kMaxSessionAgeSeconds);
    // Count and total are running values, checked again for each entry. With three sessions over
    // the count and no other limit exceeded, the three oldest go and the rest stay.
    if (count <= kMaxSessions && total <= kMaxSessionBytes && !too_old) continue;
    std::error_code remove_ec;
    // Both paths are resolved just before the recursive delete, so that only a direct child of the
    // incidents folder is removed.
    const fs::path canonical_root = fs::weakly_canonical(incidents_folder, remove_ec);
    if (remove_ec) continue;
    const fs::path canonical_session = fs::weakly_canonical(entry.folder, remove_ec);
    if (remove_ec || canonical_session.parent_path() != canonical_root) continue;
    fs::remove_all(entry.folder, remove_ec);
    // A failed removal leaves the count and total as they were, so newer sessions may be removed
    // in its place.
    if (remove_ec) continue;
    // The minimum keeps the unsigned subtraction from wrapping below zero.
    total -= std::min(total, entry.size);
    --count;
  }
}

fs::path FindRecoveredSession(bool skip_normal_exits, bool skip_acknowledged) {
  const fs::path own = SessionDirectory();
  if (own.empty()) return {};
  const fs::path incidents = own.parent_path();
  std::error_code ec;
  // Looks at the entry itself without following it, so an incidents folder that is a link gives no
  // result.
  auto status = fs::symlink_status(incidents, ec);
  if (ec || !fs::is_directory(status)) return {};
  fs::path best;
  fs::directory_iterator walk(incidents, ec);
  if (ec) return {};
  for (auto end = fs::directory_iterator(); walk != end; walk.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (walk->is_symlink(entry_ec) || !walk->is_directory(entry_ec)) continue;
    if (walk->path().filename() == own.filename()) continue;
    json manifest = ParseRecord(ReadFilePrefix(walk->path() / "manifest.json", kManifestReadLimit));
    if (!manifest.is_object() || manifest.contains("incomplete_or_invalid")) continue;
    // A null default keeps a missing field or one of another type from throwing; the string test
    // then rejects it.
    const json state = manifest.value("state", json());
    if (!state.is_string() || state != "complete") continue;
    const json classification = manifest.value("classification", json());
    // Only an explicit "normal-exit" is skipped; a session without a classification remains a
    // candidate.
    if (skip_normal_exits && classification.is_string() && classification == "normal-exit") continue;
    // No time is read here: the greatest name wins, so "latest" holds only as far as names sort by
    // time.
    if (best.empty() || PathText(walk->path().filename()) > PathText(best.filename())) best = walk->path();
  }
  if (skip_acknowledged && !best.empty()) {
    const std::string acknowledged = ReadFilePrefix(incidents / "acknowledged.txt", 256);
    // An acknowledgement covers its own name and all lower ones: "session-b" hides "session-a" and
    // "session-b" but not "session-c". As `best` is the greatest, no other candidate needs
    // checking.
    if (!acknowledged.empty() && PathText(best.filename()) <= acknowledged) return {};
  }
  return best;
}

std::string DescribeSession(const fs::path& session_folder) {
  const std::string name = PathText(session_folder.filename());
  try {
    const std::string text = ReadFilePrefix(session_folder / "manifest.json", kManifestReadLimit);
    // With exceptions off, bad JSON gives a discarded value. A field of the wrong type still
    // throws below and ends in the same "manifest unreadable" text.
    json manifest = json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return name + ": manifest unreadable";
    std::string out = name + ": ";
    out += manifest.contains("classification") ? manifest["classification"].get<std::string>() : "unclassified";
    out += ", exit ";
    out += manifest.contains("raw_exit_hex") ? manifest["raw_exit_hex"].get<std::string>() : "unknown";
    const bool dump = manifest.contains("exception_dump_present") && manifest["exception_dump_present"].get<bool>();
    out += dump ? ", exception dump captured" : ", no exception dump";
    if (manifest.contains("first_failure")) out += ", first failure " + CompactJson(manifest["first_failure"]);
    return out;
  } catch (...) {
    return name + ": manifest unreadable";
  }
}

// Saves only the folder name, overwriting the previous one. Failures are swallowed, so the caller
// is not told when nothing was saved.
void AcknowledgeSession(const fs::path& session_folder) {
  const fs::path incidents = IncidentsDirectory();
  if (incidents.empty()) return;
  try {
    WriteTextFile(incidents / "acknowledged.txt", PathText(session_folder.filename()));
  } catch (...) {
  }
}

}  // namespace quenmark::incidents
