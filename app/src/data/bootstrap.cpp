/*
 * Turns a resolved choice of folders into a locked, migrated data folder and the lease that
 * describes it. Bootstrap sets up the trusted roots for the path guards, runs Prepare and turns
 * its exceptions into an error text. Prepare works in a strict order: lock the folder, read the
 * journal, finish a transaction left open by an earlier run, then plan and run new ones. The
 * journal carries state between runs, and the configuration's fingerprint ties the planned
 * configuration to the one finally read. A pending source leaves the location descriptor only at
 * the very end, so a failure before that keeps it selected for the next run.
 */
#include "data/bootstrap.h"

#include <fstream>
#include <stdexcept>

#include "data/fingerprint.h"
#include "data/guards.h"
#include "data/inventory.h"
#include "data/journal.h"
#include "data/migration_plan.h"
#include "data/storage_keys.h"
#include "platform/bounded_read.h"

namespace quenmark::data {
namespace {

// The selection an open transaction was recorded for.
nlohmann::json RequestOf(const Paths& paths, const Environment& environment, const SessionOverrides& overrides) {
  // Unset and empty overrides both become "", so they count as the same selection when Prepare
  // compares this object with the recorded request.
  return {{"guest_cli", overrides.user_data_root.value_or("")},
          {"guest_env", environment.user_data_root_env.value_or("")},
          {"pending", paths.pending_source ? Utf8Path(*paths.pending_source) : std::string()}};
}

// Whether the pending source's logs, dlc and mods were all imported already.
bool PendingSourceMoved(const Paths& paths, const nlohmann::json& journal) {
  for (const char* name : {"logs", "dlc", "mods"}) {
    if (!IsCompleted(journal, SourceRecord(name, *paths.pending_source / name, name))) return false;
  }
  return true;
}

// An open transaction whose installation sources were recorded at another installation
// folder gets them at the current one, when the files there are exactly the recorded ones.
void RelocateInstallationSources(nlohmann::json& journal, const Paths& paths, const std::filesystem::path& jdir) {
  // All edits go to a copy, so a refused relocation leaves the caller's journal as it was.
  nlohmann::json copy = journal;
  nlohmann::json& transaction = copy.at("transaction");
  bool changed = false;
  for (nlohmann::json& source : transaction.at("sources")) {
    // Sources without a "resource" do not come from the installation folder and keep their
    // recorded path.
    if (!source.is_object() || !source.contains("resource")) continue;
    const std::string kind = source.at("kind").get<std::string>();
    const std::string resource = source.at("resource").get<std::string>();
    // The resource text is joined to the installation folder below, so only these two exact kind
    // and resource pairs are accepted; anything else in the journal stops the run.
    if (!(kind == "config" && resource == "defaults/quenmark.toml") &&
        !(kind == "bundled_mod" && resource == "defaults/mods/pt-br")) {
      throw std::runtime_error("Invalid bundled migration resource");
    }
    const std::filesystem::path recorded = PathFromUtf8(source.at("from").get<std::string>());
    std::filesystem::path current = paths.install_dir / PathFromUtf8(resource);
    GuardPath(current);
    current = CanonicalPath(current);
    if (recorded == current) continue;
    // Each inventory entry below the recorded source moves along with it: with the source
    // /old/defaults/mods/pt-br, the entry /old/defaults/mods/pt-br/a.txt has the relative part
    // a.txt and is joined to the current folder. An entry equal to the source gives ".", which is
    // replaced by the current path itself so that no "." element is stored.
    for (nlohmann::json& entry : transaction.at("inventory")) {
      const std::filesystem::path from = PathFromUtf8(entry.at("from").get<std::string>());
      if (!IsWithin(from, recorded)) continue;
      const std::filesystem::path relative = from.lexically_relative(recorded);
      entry["from"] = Utf8Path(relative == "." ? current : current / relative);
    }
    source["from"] = Utf8Path(current);
    changed = true;
  }
  if (!changed) return;
  // A fresh inventory of the new locations must equal the rewritten one, so a different package
  // cannot continue a transaction that was planned from other files.
  nlohmann::json scratch = nlohmann::json::array();
  if (InventorySources(transaction.at("sources"), paths.data_root, scratch) != transaction.at("inventory")) {
    throw std::runtime_error(
        "Bundled resources changed during interrupted preparation. Resume with the original package; stage and "
        "active data preserved.");
  }
  // The file is written first: if that throws, the journal in memory still matches the one on
  // disk.
  WriteMigrationJournal(jdir, copy);
  journal = std::move(copy);
}

// Drops the descriptor's pending source once its data is in the data folder.
void FinishPendingSelection(const Paths& input, const Environment& environment, const SessionOverrides& overrides) {
  // The selection is resolved afresh because the descriptor may have changed while data was being
  // copied. Unless it still names the same descriptor, data folder and pending source, erasing the
  // entry could discard someone's newer choice.
  Prepared again = ResolvePaths(environment, overrides);
  const bool unchanged = again.paths && again.paths->active_descriptor == input.active_descriptor &&
                         again.paths->data_root == input.data_root && again.paths->pending_source &&
                         *again.paths->pending_source == *input.pending_source;
  if (!unchanged) throw std::runtime_error("Data location selection changed during preparation");
  GuardPath(input.active_descriptor);
  std::string text;
  if (platform::ReadBoundedFile(input.active_descriptor, kMaxLocationDescriptorSize, text,
                                platform::FinalLink::Follow) != platform::BoundedReadStatus::Read) {
    throw std::runtime_error("Cannot read the data location descriptor: " + input.active_descriptor.string());
  }
  nlohmann::json document = nlohmann::json::parse(text, nullptr, true, false);
  document.erase("pending_source");
  WriteLocationDescriptor(input.active_descriptor, document);
}

Lease Prepare(const Paths& input, const Environment& environment, const SessionOverrides& overrides,
              const BootstrapOptions& options, TrustedRoots& roots) {
  // The roots must be collected before the first GuardPath call below, since the guards exempt
  // trusted roots and their ancestors from the link check.
  CollectTrustedRoots(roots, input, environment);
  if (!options.legacy_config_base.empty()) AddTrustedRoot(roots, options.legacy_config_base);

  Lease lease;
  GuardPath(input.data_root);
  const std::filesystem::path root = CanonicalPath(input.data_root);
  // The lock comes before the journal is read, so the journal cannot be changed by another holder
  // between reading it and acting on it.
  lease.lock = AcquireDataLock(root);

  const std::filesystem::path jdir = root / kMigrationFolderName;
  EnsureDirectory(jdir);
  nlohmann::json journal = ReadMigrationJournal(jdir, root);
  nlohmann::json inherited = nlohmann::json::array();

  // Held until the preparation returns, so no other copy starts in the old folder while its
  // data is read.
  std::shared_ptr<DataLock> pending_lock;
  bool pending_moved = false;
  if (input.persistent && input.pending_source) {
    GuardPath(*input.pending_source);
    const std::filesystem::path pend = CanonicalPath(*input.pending_source);
    // Both directions are refused: with /data as the destination, neither /data/old nor / can be
    // the pending source.
    if (IsWithin(pend, root) || IsWithin(root, pend)) throw std::runtime_error("Pending source and destination overlap");
    // An open transaction may still need the old folder, so the source counts as moved only when
    // none is open. A moved source is neither locked nor required to exist.
    pending_moved = !journal.contains("transaction") && PendingSourceMoved(input, journal);
    if (!pending_moved) {
      if (InspectPath(pend) != PathType::Directory) {
        throw std::runtime_error("Pending source is missing: " + Utf8Path(pend));
      }
      pending_lock = AcquireDataLock(pend);
      const std::filesystem::path pending_jdir = pend / kMigrationFolderName;
      GuardPath(pending_jdir);
      if (InspectPath(pending_jdir / kJournalFileName) != PathType::NotFound) {
        nlohmann::json pending_journal = ReadMigrationJournal(pending_jdir, pend);
        if (pending_journal.contains("transaction")) {
          throw std::runtime_error("Pending source has an incomplete migration");
        }
        // The pending folder's own completed imports are passed on to the new transactions as
        // `inherited`.
        inherited = pending_journal.at("completed");
      }
    }
  }

  const nlohmann::json request = RequestOf(input, environment, overrides);

  // An interrupted transaction is finished before anything new is planned, and only under the
  // selection it was recorded for. A missing "isolated" counts as false, so a run with a session
  // data override cannot resume it.
  if (journal.contains("transaction")) {
    const nlohmann::json& transaction = journal.at("transaction");
    if (!input.persistent && !transaction.value("isolated", false)) {
      throw std::runtime_error(
          "Incomplete legacy migration in this folder. Resume without a session data override first.");
    }
    if (transaction.at("request") != request) {
      throw std::runtime_error(
          "Incomplete migration has different guest overrides or pending source. Resume with the original selection "
          "first.");
    }
    // Relocation must come before RunTransaction, which would otherwise work from source paths in
    // the earlier installation folder.
    RelocateInstallationSources(journal, input, jdir);
    RunTransaction(journal, root, jdir, options);
  }
  CleanTemporaries(jdir);

  PlanState plan(input, environment, options, journal, root, roots);
  PlanConfigurationSource(plan);

  // Taking the fingerprint before and after the read catches a file edited in between, when the
  // parsed table might not belong to the recorded fingerprint.
  const std::string fingerprint = FingerprintFile(plan.configuration);
  const toml::table table = ReadConfigurationTable(plan.configuration);
  if (FingerprintFile(plan.configuration) != fingerprint) {
    throw std::runtime_error("Configuration changed while reading storage settings; retry preparation");
  }
  ApplyAppRunBase(plan, table);

  lease.keys = ReadStorageKeys(table, plan.base);
  Prepared roots_decided = ResolveUserAndCacheRoots(input, environment, overrides, lease.keys);
  if (!roots_decided.paths) throw std::runtime_error(roots_decided.error);
  lease.paths = std::move(*roots_decided.paths);
  lease.config_base = plan.base;
  // The plan points into the local lease, so `lease` must outlive its use and its paths must be
  // decided before this line.
  plan.lease_paths = &lease.paths;

  MoveGuestFolders(plan);
  if (input.persistent && !pending_moved) PlanLegacySources(plan);
  if (options.observer) options.observer("configured", plan.configuration);

  TransactionSetup setup{plan.planned, root,     plan.configuration, fingerprint, journal, plan.base,
                         input,        inherited, request,           jdir,        options};
  StartTransaction(setup);
  const nlohmann::json bundled = PlanBundledMod(plan);
  StartTransaction(TransactionSetup{bundled, root,     plan.configuration, fingerprint, journal, plan.base,
                                    input,   inherited, request,           jdir,        options});

  // The storage keys are read again, now from the data folder's final configuration file. Its
  // fingerprint must equal that of the planned configuration, so the published keys come from the
  // same bytes the plan was built on.
  lease.keys = ReadStorageKeys(ReadConfigurationTable(input.config_file), plan.base);
  if (FingerprintFile(input.config_file) != fingerprint) {
    throw std::runtime_error(
        "Configuration changed during data preparation; no runtime paths published, retry preparation");
  }

  // Only now, with both transactions returned and the configuration confirmed, may the pending
  // source be dropped from the descriptor and from the lease.
  if (input.pending_source && !input.active_descriptor.empty()) {
    FinishPendingSelection(input, environment, overrides);
    lease.paths.pending_source.reset();
  }

  lease.notes = std::move(plan.notes);
  for (const nlohmann::json& entry : journal.value("skipped", nlohmann::json::array())) {
    lease.notes.push_back("Not imported: " + entry.get<std::string>());
  }
  return lease;
}

}  // namespace

BootstrapResult Bootstrap(const Paths& paths, const Environment& environment, const SessionOverrides& overrides,
                          const BootstrapOptions& options) {
  BootstrapResult result;
  try {
    // The scope has to surround the whole of Prepare: the guards look up the current thread's
    // roots on each call, and its destructor puts the previous ones back, also after an exception.
    TrustedRootsScope scope;
    result.lease = Prepare(paths, environment, overrides, options, scope.roots());
  } catch (const std::exception& failure) {
    result.lease.reset();
    result.error = "Data preparation failed for " + Utf8Path(paths.data_root) + ": " + failure.what();
  }
  return result;
}

}  // namespace quenmark::data
