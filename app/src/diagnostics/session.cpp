/*
 * Keeps a session folder's small files whole and lists its artifacts, with size and digest, in the
 * manifest. WriteManifest and AttachSessionLog both go through WriteTextFile, so the manifest and
 * the log path are replaced in one step. InventoryArtifacts has CopyCollectorDumps bring the
 * collector's dumps into "native-dumps" first, because the walk that follows is what lists them.
 * The manifest is a JSON object owned by the caller; the inventory changes it in memory and leaves
 * the writing to WriteManifest.
 */
#include "diagnostics/session.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "diagnostics/channel.h"
#include "digest/sha256.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"

namespace quenmark::incidents {

namespace fs = std::filesystem;

bool WriteTextFile(const fs::path& path, std::string_view text) {
  fs::path temporary = path;
  // The suffix is appended to the whole name, so "manifest.json" becomes "manifest.json.tmp" in
  // the same folder, which keeps the final rename within one file system.
  temporary += ".tmp";
  // A session folder outlives its supervisor: what stands at the temporary's name may be
  // a left-over, a link or a FIFO, and is removed unread before the temporary is made.
  return static_cast<bool>(platform::ReplaceFileContents(path, temporary, text, platform::Flush::ToDevice));
}

// The replace handler matters: by default dump() throws on invalid UTF-8, and one bad byte from
// the child would then cost the whole manifest.
std::string SerializeManifest(const nlohmann::json& manifest) {
  return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An indent of -1 puts the value on one line, and line breaks inside strings are escaped.
// AppendEventLine relies on this to keep one event per line.
std::string CompactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void WriteManifest(const fs::path& session_folder, const nlohmann::json& manifest) {
  if (!WriteTextFile(session_folder / "manifest.json", SerializeManifest(manifest)))
    std::fprintf(stderr, "Incident manifest write failed: %s\n", PathText(session_folder).c_str());
}

// Valid JSON that is not an object passes through unchanged: "12" gives the number 12. A caller
// that needs an object has to check for one.
nlohmann::json ParseRecord(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return nlohmann::json{{"incomplete_or_invalid", true}, {"raw", std::string(text)}};
  return value;
}

std::string ReadFilePrefix(const fs::path& path, std::size_t limit) {
  // Earlier sessions' files may be anything another process put there: a FIFO or a
  // device is never waited on, it reads as empty.
  std::string text;
  // The status is dropped on purpose of the contract: callers see only the text and treat an empty
  // one as a missing file.
  platform::ReadFileHead(path, limit, text);
  return text;
}

// lexically_relative compares names only, so both sides are made canonical first. Otherwise a
// session folder reached through a link would give a path full of ".." instead of
// "native-dumps/a.dmp".
fs::path RelativeArtifactPath(const fs::path& file, const fs::path& session_folder) {
  return fs::weakly_canonical(file).lexically_relative(fs::weakly_canonical(session_folder));
}

// The comparison is exact, and an unfinished copy such as "a.dmp.partial" has the extension
// ".partial", so it does not count as an artifact.
bool IsArtifactName(const fs::path& name) {
  const fs::path file = name.filename();
  const fs::path extension = file.extension();
  if (extension == ".dmp" || extension == ".core") return true;
  return file == "stderr.log" || file == "session.log" || file == "events.jsonl" || file == "guest-context.json";
}

// The path file is written before the event is recorded, so a "session-log" event implies that the
// supervisor can find the path. Exceptions end here, so a diagnostics failure does not disturb the
// caller.
void AttachSessionLog(const fs::path& log_file) {
  try {
    fs::path session = SessionDirectory();
    if (session.empty()) return;
    std::string text = PathText(log_file);
    if (!WriteTextFile(session / "log-path.txt", text)) return;
    RecordEvent("session-log", "attached", text, 0);
  } catch (...) {
  }
}

namespace {

// Uses symlink_status, so a link to a directory gives false, as does a path that is missing or
// cannot be examined.
bool IsRealDirectory(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(status);
}

// Flattens the dumps found at any depth of "capture" into "native-dumps" by file name. A name
// already present there is left alone, so a repeated inventory does not copy the same dump again.
void CopyCollectorDumps(const fs::path& session, nlohmann::json& manifest) {
  const fs::path capture = session / "capture";
  if (!IsRealDirectory(capture)) return;
  std::error_code ec;
  fs::recursive_directory_iterator walk(capture, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const fs::directory_entry& entry = *walk;
    // is_regular_file follows links, so without this check a link could bring in a file from
    // outside the session.
    if (entry.is_symlink(entry_ec)) {
      walk.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(entry_ec) || entry.path().extension() != ".dmp") continue;
    const fs::path destination = session / "native-dumps" / entry.path().filename();
    if (fs::exists(fs::symlink_status(destination, entry_ec))) continue;
    fs::path partial = destination;
    partial += ".partial";
    std::error_code copy_ec;
    fs::create_directories(destination.parent_path(), copy_ec);
    // A ".partial" already there stops this copy: it is never overwritten.
    if (!copy_ec) copy_ec = platform::CopyToNewFile(entry.path(), partial, platform::OutputMode::Exclusive);
    // The final name appears only after a complete copy, so the inventory cannot list half a dump.
    if (!copy_ec) fs::rename(partial, destination, copy_ec);
    // A failed copy does not stop the walk; the manifest keeps the message of the last failure.
    if (copy_ec) manifest["dump_copy_error"] = copy_ec.message();
  }
}

}  // namespace

void InventoryArtifacts(const fs::path& session, nlohmann::json& manifest) {
  CopyCollectorDumps(session, manifest);
  manifest["artifacts"] = nlohmann::json::array();
  bool dump_present = false;
  std::error_code ec;
  fs::recursive_directory_iterator walk(session, fs::directory_options::skip_permission_denied, ec);
  if (!ec) {
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *walk;
      std::error_code entry_ec;
      if (entry.is_symlink(entry_ec)) {
        walk.disable_recursion_pending();
        continue;
      }
      // Dumps in the top-level "capture" have already been copied, and walking it too would list
      // them twice. A folder of that name deeper down is still walked.
      if (walk.depth() == 0 && entry.path().filename() == "capture" && entry.is_directory(entry_ec)) {
        walk.disable_recursion_pending();
        continue;
      }
      if (!entry.is_regular_file(entry_ec) || !IsArtifactName(entry.path())) continue;
      std::string relative = PathText(RelativeArtifactPath(entry.path(), session));
      // Gives manifest paths the same form on Windows as elsewhere: "native-dumps\a.dmp" is stored
      // as "native-dumps/a.dmp".
      for (char& c : relative)
        if (c == '\\') c = '/';
      std::uintmax_t size = entry.file_size(entry_ec);
      if (entry_ec) size = 0;
      std::string digest = gpu::Sha256File(entry.path());
      // An empty digest is taken as a failed read: the artifact stays listed, with "present" false
      // and an error.
      const bool present = !digest.empty();
      const fs::path name = entry.path().filename();
      // TakeSnapshot names its dumps "snapshot-1.dmp" and so on. Those show a living process, so
      // they must not count as proof of an exception.
      const bool exception_dump =
          entry.path().extension() == ".dmp" && PathText(name).rfind("snapshot-", 0) != 0;
      nlohmann::json record = {{"error", present ? nlohmann::json(nullptr) : nlohmann::json("artifact-read-failed")},
                               {"exception_dump", exception_dump},
                               {"path", relative},
                               {"present", present},
                               {"sha256", digest},
                               {"size", static_cast<std::uint64_t>(size)}};
      manifest["artifacts"].push_back(std::move(record));
      if (exception_dump && present) dump_present = true;
    }
  }
  manifest["exception_dump_present"] = dump_present;
  if (!dump_present) {
    const bool ready = manifest.contains("collector") && manifest["collector"] == "ready";
    manifest["dump_absent_reason"] = ready ? kDumpAbsentReady : kDumpAbsentNotReady;
  }
}

}  // namespace quenmark::incidents
