/*
 * Copies legacy files into the data folder in a way that can be resumed after an interruption. A
 * file's bytes go from the source to copy.part, then to a numbered staged copy, then to
 * publish.part, and last to the destination name. The transaction is written to the journal before
 * the first copy and removed from it only after everything has been verified, so an interrupted
 * run still finds it there. Staged copies and destinations that already hold the right bytes are
 * accepted instead of being written again, which is what makes a second run finish the first.
 */
#include "data/transfer.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "data/environment.h"
#include "data/fingerprint.h"
#include "data/guards.h"
#include "data/inventory.h"
#include "data/journal.h"
#include "data/sources.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"

namespace quenmark::data {
namespace {

constexpr std::size_t kBlockSize = 65536;
constexpr char kCopyTemporary[] = "copy.part";
constexpr char kPublishTemporary[] = "publish.part";

void Report(const BootstrapOptions& options, const char* stage, const std::filesystem::path& path) {
  // The observer is optional, and calling an empty std::function would throw.
  if (options.observer) options.observer(stage, path);
}

// The number is the entry's index in the whole inventory, folders included, so numbers can have
// gaps: a folder at 0 and a file at 1 give only "1.bin". Staging, verification and publication
// must all pass the same index.
std::filesystem::path StagedCopy(const std::filesystem::path& migration_folder, std::size_t position) {
  return migration_folder / (std::to_string(position) + ".bin");
}

std::filesystem::path EntrySource(const nlohmann::json& entry) {
  return PathFromUtf8(entry.at("from").get<std::string>());
}

std::filesystem::path EntryDestination(const nlohmann::json& entry, const std::filesystem::path& destination) {
  return InventoryDestination(destination, entry.at("to").get<std::string>());
}

bool IsFolderEntry(const nlohmann::json& entry) { return entry.at("directory").get<bool>(); }

// Rebuilds the inventory of the transaction's sources; the skipped entries are not compared.
bool InventoryUnchanged(const nlohmann::json& transaction, const std::filesystem::path& destination) {
  nlohmann::json scratch = nlohmann::json::array();
  // Compares the whole JSON value, order included. The order matters because staged copies are
  // found by position.
  return InventorySources(transaction.at("sources"), destination, scratch) == transaction.at("inventory");
}

void RequireStagedEqualsSource(const std::filesystem::path& source, const std::filesystem::path& staged) {
  // A staged copy that is missing or not a regular file also compares as different and ends up
  // here.
  if (!SameFileContents(source, staged)) {
    throw std::runtime_error("Source changed since staging: " + Utf8Path(source) + ". Original and stage preserved.");
  }
}

// Makes sure the entry's staged copy exists and equals its source.
void StageEntry(const nlohmann::json& entry, const std::filesystem::path& staged,
                const std::filesystem::path& migration_folder) {
  const std::filesystem::path source = EntrySource(entry);
  // Ties the source to the hash recorded at inventory time; the comparison at the end then ties
  // the staged copy to the source.
  if (FingerprintFile(source) != entry.at("hash").get<std::string>()) {
    throw std::runtime_error("Source changed since inventory: " + Utf8Path(source));
  }
  GuardPath(staged);
  // A staged copy left by an earlier run is kept and only compared below.
  if (InspectPath(staged) == PathType::NotFound) {
    const std::filesystem::path part = migration_folder / kCopyTemporary;
    // An interrupted run may have left this file behind, and StageFile refuses a target that
    // exists.
    RemoveTemporary(part);
    StageFile(source, part);
    // The numbered name is given only to a finished, verified copy, so a partial copy exists only
    // under the temporary name.
    CommitReplace(part, staged);
  }
  RequireStagedEqualsSource(source, staged);
}

// Before anything is published: every destination that exists already holds what its entry
// would put there.
void CheckConflicts(const nlohmann::json& inventory, const std::filesystem::path& destination) {
  // Looks at every entry before the first one is published, so a conflict in the last entry stops
  // the run before it has added anything to the destination.
  for (const nlohmann::json& entry : inventory) {
    const std::filesystem::path target = EntryDestination(entry, destination);
    GuardPath(target);
    const PathType type = InspectPath(target);
    if (type == PathType::NotFound) continue;
    // An existing folder satisfies a folder entry whatever it contains. For a file entry, a folder
    // or other non-regular object at the target is a conflict, since SameFileContents returns
    // false for it.
    const bool holds = IsFolderEntry(entry) ? type == PathType::Directory : SameFileContents(EntrySource(entry), target);
    if (!holds) {
      throw std::runtime_error("Migration conflict: " + entry.at("from").get<std::string>() + " / " +
                               Utf8Path(target) +
                               ". Both copies preserved. Back up and resolve the differing files, then retry.");
    }
  }
}

// Puts one entry in place from its staged copy, not from the source. The staged copy is itself
// copied rather than moved, because the final verification still compares it with both the source
// and the destination.
void PublishEntry(const nlohmann::json& entry, const std::filesystem::path& staged,
                  const std::filesystem::path& target, const std::filesystem::path& migration_folder) {
  if (IsFolderEntry(entry)) {
    EnsureDirectory(target);
    return;
  }
  GuardPath(target);
  if (InspectPath(target) != PathType::NotFound) {
    // Published by an interrupted earlier run, or found equal in the conflict check.
    if (!SameFileContents(staged, target)) {
      throw std::runtime_error("Destination changed during publication: " + Utf8Path(target));
    }
    return;
  }
  // The file's parent may not exist yet, so publication does not depend on a folder entry having
  // come first.
  EnsureDirectory(target.parent_path());
  const std::filesystem::path part = migration_folder / kPublishTemporary;
  RemoveTemporary(part);
  StageFile(staged, part);
  GuardPath(target);
  // A true result means failure. If the name was taken after the check above, the existing file
  // stays and the run stops.
  if (PublishNoReplace(part, target)) {
    throw std::runtime_error("Cannot publish migration file (destination preserved): " + Utf8Path(target));
  }
}

// The journal as it is once the transaction is committed.
nlohmann::json CommittedJournal(const nlohmann::json& journal) {
  nlohmann::json committed = journal;
  const nlohmann::json transaction = committed.at("transaction");
  nlohmann::json& completed = committed.at("completed");
  // A completed source is remembered as its serialized JSON text, so the inherited entries below
  // are compared as texts of that same form.
  for (const nlohmann::json& source : transaction.at("sources")) completed.push_back(source.dump());
  const nlohmann::json inherited = transaction.value("inherited_completed", nlohmann::json::array());
  for (const nlohmann::json& text : inherited) {
    // Inherited texts already in the list are not added again.
    if (std::find(completed.begin(), completed.end(), text) == completed.end()) completed.push_back(text);
  }
  committed["config_base"] = transaction.at("config_base");
  committed["skipped"] = transaction.at("skipped");
  committed.erase("transaction");
  return committed;
}

}  // namespace

// Returns false for a difference, including a path that is not a regular file, but throws when a
// file cannot be opened or read, so that a failed read is never mistaken for differing data.
bool SameFileContents(const std::filesystem::path& a, const std::filesystem::path& b) {
  GuardPath(a);
  GuardPath(b);
  if (InspectPath(a) != PathType::RegularFile || InspectPath(b) != PathType::RegularFile) return false;
  // Cheap early exit; the block comparison below still notices a length that changes after this
  // point.
  if (std::filesystem::file_size(a) != std::filesystem::file_size(b)) return false;

  platform::InputFile first(a);
  platform::InputFile second(b);
  if (!first || !second) {
    throw std::runtime_error("Cannot compare migration files: " + Utf8Path(a) + " / " + Utf8Path(b));
  }
  const std::unique_ptr<char[]> block_a = std::make_unique_for_overwrite<char[]>(kBlockSize);
  const std::unique_ptr<char[]> block_b = std::make_unique_for_overwrite<char[]>(kBlockSize);
  for (;;) {
    first.read(block_a.get(), static_cast<std::streamsize>(kBlockSize));
    second.read(block_b.get(), static_cast<std::streamsize>(kBlockSize));
    const std::streamsize got_a = first.gcount();
    const std::streamsize got_b = second.gcount();
    if (got_a != got_b || !std::equal(block_a.get(), block_a.get() + got_a, block_b.get())) return false;
    // Both files gave nothing more. For 70000 bytes the reads yield 65536, 4464 and then 0. Zero
    // also follows a read error, so equality is reported only when both streams really reached
    // their end.
    if (got_a == 0) {
      if (!first.eof() || !second.eof()) {
        throw std::runtime_error("Read failure comparing migration files: " + Utf8Path(a));
      }
      return true;
    }
  }
}

void StageFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  GuardPath(source);
  GuardPath(target);
  if (InspectPath(target) != PathType::NotFound) {
    throw std::runtime_error("Migration temporary already exists: " + Utf8Path(target));
  }
  {
    // The inner scope closes both files before the target is flushed and read back below.
    platform::InputFile in(source);
    if (!in) throw std::runtime_error("Cannot stage migration file: " + Utf8Path(source));
    // Created exclusively: a name taken since the check above is not written through.
    platform::OutputFile out(target, platform::OutputMode::Exclusive);
    if (out.error() == std::errc::file_exists) {
      throw std::runtime_error("Migration temporary already exists: " + Utf8Path(target));
    }
    if (!out) throw std::runtime_error("Cannot stage migration file: " + Utf8Path(source));
    const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kBlockSize);
    for (;;) {
      in.read(block.get(), static_cast<std::streamsize>(kBlockSize));
      const std::streamsize got = in.gcount();
      // A short last block sets the fail state too, so the loop stops only when nothing was read;
      // otherwise the tail of the file would be lost.
      if (got == 0 && in.fail()) break;
      out.write(block.get(), got);
      if (!out) throw std::runtime_error("Write failed staging file: " + Utf8Path(source));
    }
    // The loop also ends on a read error, which is told apart by the missing end-of-file state.
    // Finish reports failures that show up only on completing the output; the flush is left to
    // FlushPath.
    if (!in.eof() || out.Finish(platform::Flush::No)) {
      throw std::runtime_error("I/O failure staging file: " + Utf8Path(source));
    }
  }
  FlushPath(target, false);
  // Reading both files again catches a source that was modified while it was being copied.
  if (!SameFileContents(source, target)) throw std::runtime_error("Source changed during copy: " + Utf8Path(source));
}

// Runs twice in a transaction: before publication, when folder entries have nothing to check, and
// after it, when destinations are compared with the staged copies. Sources are checked both times,
// so a change during publication prevents the commit.
void VerifyTransaction(const nlohmann::json& transaction, const std::filesystem::path& destination,
                       const std::filesystem::path& migration_folder, bool published) {
  if (!InventoryUnchanged(transaction, destination)) {
    throw std::runtime_error(
        "Legacy source inventory changed. Originals and migration stage preserved; restore the source before "
        "retrying.");
  }
  const nlohmann::json& inventory = transaction.at("inventory");
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    const nlohmann::json& entry = inventory[i];
    if (IsFolderEntry(entry)) {
      if (!published) continue;
      const std::filesystem::path target = EntryDestination(entry, destination);
      GuardPath(target);
      if (InspectPath(target) != PathType::Directory) {
        throw std::runtime_error("Published directory changed: " + Utf8Path(target));
      }
      continue;
    }
    const std::filesystem::path staged = StagedCopy(migration_folder, i);
    RequireStagedEqualsSource(EntrySource(entry), staged);
    if (published) {
      const std::filesystem::path target = EntryDestination(entry, destination);
      if (!SameFileContents(target, staged)) throw std::runtime_error("Published data changed: " + Utf8Path(target));
    }
  }
}

// The order of the steps carries the guarantees: nothing reaches the destination until every file
// is staged, verified and checked for conflicts, and the journal is committed only after the
// second verification. A failure at any step leaves the transaction open for a later run.
void RunTransaction(nlohmann::json& journal, const std::filesystem::path& destination,
                    const std::filesystem::path& migration_folder, const BootstrapOptions& options) {
  const nlohmann::json& transaction = journal.at("transaction");
  const nlohmann::json& inventory = transaction.at("inventory");
  if (!InventoryUnchanged(transaction, destination)) {
    throw std::runtime_error("Legacy source inventory changed; original files and migration journal preserved");
  }
  Report(options, "inventoried", destination);

  for (std::size_t i = 0; i < inventory.size(); ++i) {
    const nlohmann::json& entry = inventory[i];
    if (IsFolderEntry(entry)) continue;
    StageEntry(entry, StagedCopy(migration_folder, i), migration_folder);
    Report(options, "staged", EntrySource(entry));
  }
  VerifyTransaction(transaction, destination, migration_folder, false);

  CheckConflicts(inventory, destination);
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    const nlohmann::json& entry = inventory[i];
    const std::filesystem::path target = EntryDestination(entry, destination);
    // Both reports are made for folders and for files already in place as well, not only for new
    // copies.
    Report(options, "publishing", target);
    PublishEntry(entry, StagedCopy(migration_folder, i), target, migration_folder);
    Report(options, "published", target);
  }
  VerifyTransaction(transaction, destination, migration_folder, true);
  Report(options, "verified", destination);

  nlohmann::json committed = CommittedJournal(journal);
  // The disk is written before the caller's journal changes, so a failed write leaves the
  // transaction open in memory.
  WriteMigrationJournal(migration_folder, committed);
  // This replaces the object that `transaction` and `inventory` refer to; neither may be used
  // after this line.
  journal = std::move(committed);
  Report(options, "committed", destination);
}

void StartTransaction(const TransactionSetup& setup) {
  if (setup.sources.empty()) return;
  nlohmann::json skipped = nlohmann::json::array();
  nlohmann::json inventory = InventorySources(setup.sources, setup.destination, skipped);
  // An empty path means there is no file to check. Otherwise the file must still match the
  // fingerprint taken when its storage keys were read, since this plan rests on those keys.
  if (!setup.configuration_file.empty() && FingerprintFile(setup.configuration_file) != setup.expected_fingerprint) {
    throw std::runtime_error(
        "Configuration changed before migration inventory; original and destination preserved, retry preparation");
  }
  // Built as a copy, so the caller's journal gains the transaction only once it has been written
  // to disk.
  nlohmann::json recorded = setup.journal;
  recorded["transaction"] = {
      {"sources", setup.sources},
      {"inventory", std::move(inventory)},
      {"config_base", Utf8Path(setup.config_base)},
      {"skipped", std::move(skipped)},
      {"isolated", !setup.paths.persistent},
      {"inherited_completed", setup.inherited_completed},
      {"request", setup.request},
  };
  // Must come before any copying: a later run can resume only what the journal records.
  WriteMigrationJournal(setup.migration_folder, recorded);
  setup.journal = std::move(recorded);
  RunTransaction(setup.journal, setup.destination, setup.migration_folder, setup.options);
  // Reached only after a commit; when the run throws, the staged copies stay for the next attempt.
  CleanTemporaries(setup.migration_folder);
}

}  // namespace quenmark::data
