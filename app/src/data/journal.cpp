/*
 * Reads, checks and replaces the migration journal, and supplies the guarded file steps that its
 * writers share. Both JSON writers take the same route: serialise, write a temporary beside the
 * target, flush its contents, then move it over the target, so an interrupted write leaves the
 * previous file in place. Reading is strict and throws on a journal it does not recognise.
 * Completed sources are matched by their exact serialised text, which makes the form of a source
 * record part of the stored format.
 */
#include "data/journal.h"

#include <sstream>
#include <stdexcept>
#include <system_error>

#include "data/environment.h"
#include "data/guards.h"
#include "platform/files.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"

namespace quenmark::data {
namespace {

// Accepts "12.bin" but not "1a.bin" or "12.BIN". A file named just ".bin" already fails the first
// test, because a leading dot starts a stem and not an extension.
bool IsStagedCopyName(const std::filesystem::path& name) {
  if (name.extension() != ".bin") return false;
  std::string stem = Utf8Path(name.stem());
  if (stem.empty()) return false;
  for (char c : stem) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Writes `text` to a fresh `temporary`, then flushes it and moves it over `target`. The
// temporary is created exclusively once a left-over one is removed: a name that another
// process takes in between is not written through, the write fails.
void WriteThroughTemporary(const std::filesystem::path& temporary, const std::filesystem::path& target,
                           const std::string& text, const std::string& failure) {
  RemoveTemporary(temporary);
  {
    // The inner block ends the stream's lifetime before the file is flushed by path and moved.
    // Finish skips its own flush because FlushPath does that next.
    platform::OutputFile stream(temporary, platform::OutputMode::Exclusive);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (stream.Finish(platform::Flush::No)) throw std::runtime_error(failure);
  }
  // The contents must reach the device before the move. In the other order a power loss could
  // leave the target's name on an empty or partial file.
  FlushPath(temporary, false);
  CommitReplace(temporary, target);
}

}  // namespace

std::string SerializeDocument(const nlohmann::json& document) { return document.dump(2) + "\n"; }

nlohmann::json ReadMigrationJournal(const std::filesystem::path& folder, const std::filesystem::path& destination) {
  const std::filesystem::path journal_path = folder / kJournalFileName;
  GuardPath(journal_path);
  PathType type = InspectPath(journal_path);
  if (type == PathType::NotFound) {
    // Without a journal the folder may hold nothing but "state.next", which a first write leaves
    // behind when it stops before the move. The folder itself must exist, or the iterator throws.
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename() != kJournalTemporaryName) {
        throw std::runtime_error("Unrecognized migration metadata without journal: " + Utf8Path(entry.path()));
      }
    }
    return nlohmann::json{{"version", 1}, {"destination", Utf8Path(destination)}, {"completed", nlohmann::json::array()}};
  }
  if (type != PathType::RegularFile || std::filesystem::file_size(journal_path) > kMaxJournalSize) {
    throw std::runtime_error("Invalid migration journal: " + Utf8Path(journal_path));
  }
  std::string text;
  // The read carries the limit again because the file can grow after the size check. A journal of
  // exactly 67108864 bytes still passes both.
  if (platform::ReadBoundedFile(journal_path, kMaxJournalSize, text, platform::FinalLink::Follow) !=
      platform::BoundedReadStatus::Read) {
    throw std::runtime_error("Cannot read migration journal: " + Utf8Path(journal_path));
  }
  nlohmann::json journal = nlohmann::json::parse(text, nullptr, true, false);

  const std::string unsupported = "Unsupported migration journal or different destination: " + Utf8Path(journal_path);
  const nlohmann::json& version = journal.at("version");
  // A missing key makes at() throw the library's own error instead of this message. Numbers
  // compare by value, so 1.0 is accepted as version 1.
  if (!version.is_number() || version != 1) throw std::runtime_error(unsupported);
  if (!journal.at("completed").is_array()) throw std::runtime_error(unsupported);
  // The destination binds only while a transaction is recorded. A journal without one is accepted
  // for a different folder, keeps its completed list and gets the new destination below.
  if (journal.contains("transaction") && journal.at("destination") != Utf8Path(destination)) {
    throw std::runtime_error(unsupported);
  }
  journal["destination"] = Utf8Path(destination);
  return journal;
}

void WriteMigrationJournal(const std::filesystem::path& folder, const nlohmann::json& journal) {
  const std::filesystem::path next = folder / kJournalTemporaryName;
  WriteThroughTemporary(next, folder / kJournalFileName, SerializeDocument(journal),
                        "Cannot write migration journal: " + Utf8Path(next));
}

void CommitReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  GuardPath(from);
  GuardPath(to);
  if (platform::ReplaceFile(from, to)) throw std::runtime_error("Cannot commit migration journal: " + Utf8Path(to));
}

// Only the move's outcome comes back as an error code; a refusal by either guard still throws.
std::error_code PublishNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  GuardPath(from);
  GuardPath(to);
  return platform::MoveNoReplace(from, to);
}

void FlushPath(const std::filesystem::path& path, bool is_directory) {
  if (is_directory) return;
  std::error_code error;
  switch (platform::FlushFileToDevice(path, error)) {
    case platform::FlushStatus::Flushed: return;
    case platform::FlushStatus::OpenFailed: throw std::runtime_error("Cannot flush migration file: " + Utf8Path(path));
    case platform::FlushStatus::FlushFailed: throw std::runtime_error("Cannot flush migration path: " + Utf8Path(path));
  }
}

void RemoveTemporary(const std::filesystem::path& path) {
  GuardPath(path);
  PathType type = InspectPath(path);
  if (type == PathType::NotFound) return;
  if (type != PathType::RegularFile) throw std::runtime_error("Invalid migration temporary: " + Utf8Path(path));
  std::error_code error;
  // A file that vanished since the inspection is no error for remove, so that case ends like an
  // absent one.
  std::filesystem::remove(path, error);
  if (error) throw std::filesystem::filesystem_error("remove", path, error);
}

void CleanTemporaries(const std::filesystem::path& folder) {
  // The names are gathered first and removed after the loop, since deleting during the iteration
  // leaves it unspecified which entries the iterator still returns.
  std::vector<std::filesystem::path> leftovers;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
    const std::filesystem::path name = entry.path().filename();
    if (IsStagedCopyName(name) || name == "publish.part" || name == kJournalTemporaryName || name == "copy.part") {
      leftovers.push_back(entry.path());
    }
  }
  for (const std::filesystem::path& path : leftovers) RemoveTemporary(path);
}

void WriteLocationDescriptor(const std::filesystem::path& descriptor, const nlohmann::json& document) {
  GuardPath(descriptor);
  EnsureDirectory(descriptor.parent_path());
  std::filesystem::path temporary = descriptor;
  // Appending keeps the whole file name, so "location.json" gives "location.json.next" in the same
  // folder, and the later move does not cross volumes.
  temporary += ".next";
  WriteThroughTemporary(temporary, descriptor, SerializeDocument(document),
                        "Cannot write data location: " + Utf8Path(descriptor));
}

nlohmann::json SourceRecord(const std::string& kind, const std::filesystem::path& from, const std::filesystem::path& to) {
  // The source path is put in normal form so that the text IsCompleted compares depends less on
  // how the path was spelled. The target is stored as given, and an empty one becomes an empty
  // string.
  return nlohmann::json{{"kind", kind}, {"from", Utf8Path(NormalForm(from))}, {"to", to.empty() ? "" : Utf8Path(to)}};
}

bool IsCompleted(const nlohmann::json& journal, const nlohmann::json& source) {
  // The library keeps object keys sorted, so the order in which fields were set does not matter.
  // An added field or a changed path does make it a different source. Entries that are not strings
  // are passed over.
  const std::string text = source.dump();
  for (const nlohmann::json& entry : journal.at("completed")) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

}  // namespace quenmark::data
