/*
 * Starts the program's data preparation on made-up machines, each a tree of install, Documents and
 * data folders, and checks what is imported, moved or refused. A start yields a Lease that locks
 * the data folder, so a test has to drop it before the next start. The journal links one start to
 * the next: "completed" lists the sources already taken, and "transaction" exists while an import
 * is open. The machine's fault hook is called at named stages, where tests throw or change files
 * to play an interruption or an edit made meanwhile.
 */
#include "data/bootstrap.h"

#include <gtest/gtest.h>

#include <functional>

#include "data/fingerprint.h"
#include "migration_machine.h"

namespace quenmark::data {
namespace {

using nlohmann::json;
using testing::Machine;
using testing::ReadFile;
using testing::WriteFile;

// GoogleTest builds a new fixture for each test, so no journal or folder carries over. Tests that
// need several independent machines declare their own Machine beside m_.
class BootstrapTest : public ::testing::Test {
 protected:
  // The layouts of older versions beside the executable and under Documents, and the defaults
  // the installation ships.
  void LegacyLayout() {
    // The path is relative on purpose: it must go on meaning a folder beside the executable after
    // the file itself has been copied to the data folder.
    WriteFile(m_.install / "quenmark.toml", "cache_root = \"cache-from-config\"\n");
    WriteFile(m_.install / "logs/old.log", "log");
    WriteFile(m_.install / "dlc/pack/content.bin", "dlc");
    WriteFile(m_.install / "mods/m/mod.toml", "mod");
    WriteFile(m_.documents / "quenmark/0123456789ABCDEF/save.dat", "save");
    // A loose file among the guest folders, which the import must leave behind.
    WriteFile(m_.documents / "quenmark/notes.txt", "notes");
    Defaults();
  }
  // Kept apart from LegacyLayout so that a test can have a new installation with no old data to
  // import.
  void Defaults() {
    WriteFile(m_.install / "defaults/quenmark.toml", "# defaults\n");
    WriteFile(m_.install / "defaults/mods/pt-br/mod.toml", "pt-br");
  }
  // Stops the next start at its first staged file, leaving the transaction open.
  void InterruptNextStart() {
    m_.fault = [this](const std::string& stage, const std::filesystem::path&) {
      if (stage == "staged") {
        // Cleared before the throw, so the hook fires once and the next start can resume the
        // import.
        m_.fault = nullptr;
        throw std::runtime_error("interrupted");
      }
    };
  }
  // Entries are strings holding dumped JSON, not objects, so tests compare them with dump() or
  // parse them first.
  json Completed(const std::filesystem::path& data_root = {}) { return m_.Journal(data_root)["completed"]; }

  Machine m_;
};

TEST_F(BootstrapTest, FirstStartImportsTheLegacyLayoutOnceAndTheSecondImportsNothing) {
  LegacyLayout();
  Lease first = m_.StartOk();
  const std::filesystem::path data = m_.data();
  EXPECT_EQ(ReadFile(data / "quenmark.toml"), ReadFile(m_.install / "quenmark.toml"));
  EXPECT_EQ(ReadFile(data / "logs/legacy/install/old.log"), "log");
  EXPECT_EQ(ReadFile(data / "dlc/pack/content.bin"), "dlc");
  EXPECT_EQ(ReadFile(data / "mods/m/mod.toml"), "mod");
  EXPECT_EQ(ReadFile(data / "user/0123456789ABCDEF/save.dat"), "save");
  EXPECT_EQ(ReadFile(data / "mods/pt-br/mod.toml"), "pt-br");
  EXPECT_FALSE(std::filesystem::exists(data / "user/notes.txt"));
  EXPECT_EQ(m_.Count("committed"), 2);  // the legacy sources, then the default translation mod

  const json journal = m_.Journal();
  EXPECT_FALSE(journal.contains("transaction"));
  json bundled = SourceRecord("bundled_mod", m_.install / "defaults/mods/pt-br", "mods/pt-br");
  // A bundled source also records its path relative to the installation, by which it can be found
  // again after the installation has moved.
  bundled["resource"] = "defaults/mods/pt-br";
  // The comparison is ordered: configuration, guest data, logs, dlc and mods from the first
  // commit, then the bundled mod from the second.
  const json expected = json::array({
      SourceRecord("config", m_.install / "quenmark.toml", "quenmark.toml").dump(),
      SourceRecord("guest", m_.documents / "quenmark", "").dump(),
      SourceRecord("logs", m_.install / "logs", "logs/legacy/install").dump(),
      SourceRecord("dlc", m_.install / "dlc", "dlc").dump(),
      SourceRecord("mods", m_.install / "mods", "mods").dump(),
      bundled.dump(),
  });
  EXPECT_EQ(journal["completed"], expected);
  EXPECT_EQ(first.config_base, m_.install);
  EXPECT_EQ(first.keys.cache_root, "cache-from-config");
  // The copied file now lies in the data folder, but relative paths in it resolve against
  // config_base, which gives install/cache-from-config.
  EXPECT_EQ(first.paths.cache_root, m_.install / "cache-from-config");
  EXPECT_TRUE(first.notes.empty());  // the last commit (the mod's) skipped nothing
  // Assigning an empty lease gives up the folder lock; the next start would otherwise fail as a
  // second copy.
  first = Lease{};

  Lease second = m_.StartOk();
  // Count covers the latest start alone, so 0 here means that this start planned no import,
  // whatever the first one did.
  EXPECT_EQ(m_.Count("inventoried"), 0);
  EXPECT_EQ(m_.Journal(), journal);
  EXPECT_EQ(second.paths.cache_root, m_.install / "cache-from-config");
  EXPECT_EQ(second.paths.data_root, data);
  EXPECT_EQ(second.config_base, m_.install);
}

TEST_F(BootstrapTest, AFreshFolderGetsTheDefaultsFileAndAnExistingConfigurationIsKept) {
  Defaults();
  Lease lease = m_.StartOk();
  json config = SourceRecord("config", m_.install / "defaults/quenmark.toml", "quenmark.toml");
  config["resource"] = "defaults/quenmark.toml";
  EXPECT_EQ(Completed()[0], config.dump());
  EXPECT_EQ(ReadFile(m_.data() / "quenmark.toml"), "# defaults\n");
  EXPECT_EQ(lease.config_base, m_.install);
  EXPECT_TRUE(lease.notes.empty());
  lease = Lease{};

  // A configuration of its own: nothing beside the executable is looked at for it.
  const json completed = Completed();
  const std::string own = "user_data_root = \"" + (m_.folder / "saves").string() + "\"\n";
  WriteFile(m_.data() / "quenmark.toml", own);
  // An old configuration that turns up beside the executable later must not replace the one in the
  // data folder, nor add a record to the journal.
  WriteFile(m_.install / "quenmark.toml", "old = 1\n");
  lease = m_.StartOk();
  EXPECT_EQ(lease.keys.user_data_root, (m_.folder / "saves").string());
  EXPECT_EQ(ReadFile(m_.data() / "quenmark.toml"), own);
  EXPECT_EQ(Completed(), completed);
}

TEST_F(BootstrapTest, ASecondCopyIsLockedOut) {
  Defaults();
  Lease lease = m_.StartOk();
  // The first lease is still held here, which is what makes this start fail.
  EXPECT_EQ(m_.FailureOfStart(), "Data folder is locked or inaccessible: " + m_.data().string());
  lease = Lease{};
  EXPECT_TRUE(m_.Start().lease);
}

TEST_F(BootstrapTest, GuestFoldersInTheDataFolderMoveIntoUser) {
  Defaults();
  // The three names cover the kinds of folder that are moved: 16 hex digits, 8 hex digits, and the
  // fixed name "achievements".
  WriteFile(m_.data() / "0123456789ABCDEF/a", "a");
  WriteFile(m_.data() / "0A1B2C3D/b", "b");
  WriteFile(m_.data() / "achievements/c", "c");
  std::vector<std::string> notes;
  for (const char* name : {"0123456789ABCDEF", "0A1B2C3D", "achievements"}) {
    notes.push_back("Moved " + (m_.data() / name).string() + " to " + (m_.data() / "user" / name).string());
  }
  // Path order is byte order: "0123..." comes before "0A1B..." because '1' sorts before 'A', and
  // the lower-case name comes last. The temporary lease ends with the statement, which frees the
  // folder for the next start.
  EXPECT_EQ(m_.StartOk().notes, notes);  // in path order
  for (const char* moved : {"0123456789ABCDEF/a", "0A1B2C3D/b", "achievements/c"}) {
    EXPECT_TRUE(std::filesystem::exists(m_.data() / "user" / moved)) << moved;
    EXPECT_FALSE(std::filesystem::exists(m_.data() / moved)) << moved;
  }
  EXPECT_TRUE(m_.StartOk().notes.empty()) << "a move is reported once";

  // user/0A1B2C3D exists since the first start, so the move has no free target. The start must
  // refuse and leave both copies as they are, not merge them or pick one.
  WriteFile(m_.data() / "0A1B2C3D/other", "other");
  EXPECT_EQ(m_.FailureOfStart(), "Saves and content exist both in " + (m_.data() / "0A1B2C3D").string() +
                                     " and in " + (m_.data() / "user/0A1B2C3D").string() +
                                     ". Keep one of them (back up the other) and start the game again.");
  EXPECT_EQ(ReadFile(m_.data() / "0A1B2C3D/other"), "other");
  EXPECT_EQ(ReadFile(m_.data() / "user/0A1B2C3D/b"), "b");

  // Clears the conflict first, so that the next failure can come only from the plain file that has
  // a guest folder's name.
  std::filesystem::remove_all(m_.data() / "0A1B2C3D");
  WriteFile(m_.data() / "ABCDEF01", "a file");
  EXPECT_EQ(m_.FailureOfStart(), "Expected guest directory: " + (m_.data() / "ABCDEF01").string());
}

TEST_F(BootstrapTest, SavesKeptElsewhereAreNeitherMovedNorImported) {
  struct Case {
    const char* name;
    std::function<void(Machine&, SessionOverrides&)> arrange;
  };
  const Case cases[] = {
      {"flag", [](Machine& m, SessionOverrides& o) { o.user_data_root = (m.folder / "saves").string(); }},
      {"environment", [](Machine& m, SessionOverrides&) { m.environment.user_data_root_env = (m.folder / "saves").string(); }},
      {"configuration key",
       [](Machine& m, SessionOverrides&) { WriteFile(m.data() / "quenmark.toml", "user_data_root = \"../saves\"\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A machine of its own for each case, so that a journal or folder left by one way of choosing
    // the saves can't hide a fault in the next.
    Machine m;
    WriteFile(m.install / "defaults/quenmark.toml", "");
    WriteFile(m.documents / "quenmark/0123456789ABCDEF/save.dat", "save");
    WriteFile(m.data() / "0A1B2C3D/b", "b");
    SessionOverrides overrides;
    c.arrange(m, overrides);
    BootstrapResult result = m.Start(overrides);
    ASSERT_TRUE(result.lease) << result.error;
    EXPECT_NE(result.lease->paths.user_data_root_source, RootSource::Default);
    EXPECT_TRUE(std::filesystem::exists(m.data() / "0A1B2C3D/b"));
    // The absence of "user" proves both halves: the folder in the data folder was not moved, and
    // the save under Documents was not imported.
    EXPECT_FALSE(std::filesystem::exists(m.data() / "user"));
  }
}

TEST_F(BootstrapTest, TheDocumentsFolderIsCheckedAtEveryStart) {
  Defaults();
  const std::string unavailable = "Windows Documents is unavailable: " + m_.documents.string() +
                                  ". Reconnect the original storage or choose --data_root for an isolated session.";
  std::filesystem::remove_all(m_.documents);
  EXPECT_EQ(m_.FailureOfStart(), unavailable);
  // The refusal comes before the journal is written, so a start without Documents leaves no record
  // that could pass for a finished import.
  EXPECT_FALSE(std::filesystem::exists(m_.data() / kMigrationFolderName / "state.json"));

  // A Documents folder without a "quenmark" folder is imported as an empty source.
  std::filesystem::create_directories(m_.documents);
  m_.StartOk();
  EXPECT_TRUE(m_.Journal()["completed"].dump().find("Documents/quenmark") != std::string::npos);

  // Gone later (a disconnected drive): refused again, although its import completed long ago.
  std::filesystem::remove_all(m_.documents);
  EXPECT_EQ(m_.FailureOfStart(), unavailable);

  // A Documents folder moved elsewhere through a link counts; a dangling link does not.
  const std::filesystem::path moved = m_.folder / "disk/Documents";
  std::filesystem::create_directories(moved);
  std::filesystem::create_directory_symlink(moved, m_.documents);
  m_.StartOk();
  // The link itself stays and now leads nowhere, which must count the same as a missing folder.
  std::filesystem::remove_all(moved);
  EXPECT_EQ(m_.FailureOfStart(), unavailable);

  // Redirected to another folder: its guest data is a source not seen before.
  const std::filesystem::path redirected = m_.folder / "OneDrive/Documents";
  WriteFile(redirected / "quenmark/0123456789ABCDEF/save.dat", "save");
  // Sources are told apart by their path, so the finished import from the old Documents does not
  // cover this one. The lambda holds `redirected` by reference, which has to outlive the starts
  // that use it.
  m_.options.documents_folder = [&](std::filesystem::path& folder) { folder = redirected; };
  m_.StartOk();
  EXPECT_EQ(ReadFile(m_.data() / "user/0123456789ABCDEF/save.dat"), "save");
}

TEST_F(BootstrapTest, WithoutAnyDocumentsFolderNoGuestSourceIsPlanned) {
  Defaults();
  // Leaving the path untouched is how the callback reports that there is no Documents folder. This
  // is not an error, unlike a known folder that is missing.
  m_.options.documents_folder = [](std::filesystem::path&) {};
  m_.StartOk();
  m_.StartOk();
  for (const json& text : Completed()) {
    EXPECT_NE(json::parse(text.get<std::string>())["kind"], "guest") << text;
  }
  // The second start finds nothing new, so the lack of a guest source does not make it plan again.
  EXPECT_EQ(m_.Count("inventoried"), 0);
}

TEST_F(BootstrapTest, ARemovedConfigurationGetsTheDefaultsFileAgain) {
  // Whether the configuration came from the defaults or from an old installation, removing
  // it gives the defaults file, which a second removal gives again.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "old installation's configuration" : "defaults file");
    Machine m;
    WriteFile(m.install / "defaults/quenmark.toml", "cache_root = \"from-defaults\"\n");
    if (legacy) WriteFile(m.install / "quenmark.toml", "cache_root = \"from-old\"\n");
    // The lease is a temporary and is gone after this line, so the starts in the loop below can
    // take the lock.
    EXPECT_EQ(m.StartOk().keys.cache_root, legacy ? "from-old" : "from-defaults");
    for (int removal = 0; removal < 2; ++removal) {
      std::filesystem::remove(m.data() / "quenmark.toml");
      Lease lease = m.StartOk();
      // One commit, for the defaults file. In the legacy case the old file still lies beside the
      // executable, but its completed record keeps it from coming back. The second round shows
      // that a completed record does not block the defaults file in the same way.
      EXPECT_EQ(m.Count("committed"), 1);
      EXPECT_EQ(ReadFile(m.data() / "quenmark.toml"), "cache_root = \"from-defaults\"\n");
      EXPECT_EQ(lease.keys.cache_root, "from-defaults");
      EXPECT_EQ(lease.config_base, m.install);
      EXPECT_TRUE(lease.notes.empty());
    }
    EXPECT_FALSE(m.Journal().contains("transaction"));
  }
}

TEST_F(BootstrapTest, TheDefaultTranslationModComesBackWhenRemoved) {
  Defaults();
  m_.StartOk();
  EXPECT_EQ(ReadFile(m_.data() / "mods/pt-br/mod.toml"), "pt-br");
  m_.StartOk();
  EXPECT_EQ(m_.Count("inventoried"), 0);  // present: nothing to do
  // The mod's record is already completed, so it must be the missing folder, not the journal, that
  // brings the mod back.
  std::filesystem::remove_all(m_.data() / "mods/pt-br");
  m_.StartOk();
  EXPECT_EQ(m_.Count("committed"), 1);
  EXPECT_EQ(ReadFile(m_.data() / "mods/pt-br/mod.toml"), "pt-br");

  Machine other;
  WriteFile(other.install / "defaults/quenmark.toml", "");
  // A file where the mod folder should be must stop the start with a clear message and not be
  // copied as if it were the mod.
  WriteFile(other.install / "defaults/mods/pt-br", "not a folder");
  EXPECT_EQ(other.FailureOfStart(),
            "Bundled PT-BR is not a directory: " + (other.install / "defaults/mods/pt-br").string());
}

TEST_F(BootstrapTest, ASessionOverrideImportsOnlyTheDefaults) {
  LegacyLayout();
  // Throws if it is called, so the test also proves that a session override does not even look for
  // Documents.
  m_.options.documents_folder = [](std::filesystem::path&) { throw std::runtime_error("Documents looked up"); };
  const std::filesystem::path isolated = m_.folder / "isolated";
  SessionOverrides overrides;
  overrides.data_root = isolated.string();
  BootstrapResult result = m_.Start(overrides);
  ASSERT_TRUE(result.lease) << result.error;
  EXPECT_FALSE(result.lease->paths.persistent);
  EXPECT_EQ(ReadFile(isolated / "quenmark.toml"), "# defaults\n");
  EXPECT_TRUE(std::filesystem::exists(isolated / "mods/pt-br/mod.toml"));
  EXPECT_FALSE(std::filesystem::exists(isolated / "logs"));
  EXPECT_FALSE(std::filesystem::exists(isolated / "user"));
  // The two records are the defaults file and the bundled mod; the old logs, dlc, mods and saves
  // are left out.
  EXPECT_EQ(Completed(isolated).size(), 2u);
}

TEST_F(BootstrapTest, AnOpenTransactionResumesOnlyForItsOwnSelection) {
  Defaults();
  SessionOverrides saves;
  saves.user_data_root = (m_.folder / "saves").string();
  // Leaves a transaction that was planned with the saves elsewhere. The selection belongs to it,
  // because it decides whether guest data is part of the import.
  InterruptNextStart();
  EXPECT_EQ(m_.FailureOfStart(saves), "interrupted");
  ASSERT_TRUE(m_.Journal().contains("transaction"));

  SessionOverrides isolated;
  // Names the very folder the ordinary start uses, so the refusal comes from the override itself
  // and not from a different place.
  isolated.data_root = m_.data().string();
  EXPECT_EQ(m_.FailureOfStart(isolated),
            "Incomplete legacy migration in this folder. Resume without a session data override first.");
  const std::string other_selection =
      "Incomplete migration has different guest overrides or pending source. Resume with the original selection "
      "first.";
  // Both a start without the flag and one with another saves folder must be refused; finishing
  // under either would complete a different plan from the one begun.
  EXPECT_EQ(m_.FailureOfStart(), other_selection);
  SessionOverrides other = saves;
  other.user_data_root = (m_.folder / "other").string();
  EXPECT_EQ(m_.FailureOfStart(other), other_selection);

  // The same selection as at first finishes the import and closes the transaction.
  m_.StartOk(saves);
  EXPECT_FALSE(m_.Journal().contains("transaction"));
  EXPECT_EQ(ReadFile(m_.data() / "quenmark.toml"), "# defaults\n");
}

TEST_F(BootstrapTest, AnInterruptedImportFollowsAMovedInstallation) {
  const std::filesystem::path data = m_.folder / "data";
  // The data folder is chosen through the descriptor, outside the installation, so renaming the
  // installation leaves the descriptor, the journal and the staged files where they are.
  WriteFile(m_.local / "quenmark/data_location.json",
            json{{"version", 1}, {"mode", "custom"}, {"path", data.string()}}.dump());
  WriteFile(m_.install / "defaults/quenmark.toml", "# defaults\n");
  InterruptNextStart();
  EXPECT_EQ(m_.FailureOfStart({}, data), "interrupted");

  const std::filesystem::path moved = m_.folder / "moved";
  std::filesystem::rename(m_.install, moved);
  // The start has to find the bundled file again under the new folder. Its content is unchanged,
  // so the import goes on, and the completed record names the new path.
  m_.environment.install_dir = moved;
  const json before = m_.Journal(data);
  m_.StartOk();
  EXPECT_EQ(ReadFile(data / "quenmark.toml"), "# defaults\n");
  json config = SourceRecord("config", moved / "defaults/quenmark.toml", "quenmark.toml");
  config["resource"] = "defaults/quenmark.toml";
  EXPECT_EQ(Completed(data)[0], config.dump());

  // A different defaults file at the new place stops the start and keeps everything.
  Machine m;
  const std::filesystem::path data2 = m.folder / "data";
  WriteFile(m.local / "quenmark/data_location.json",
            json{{"version", 1}, {"mode", "custom"}, {"path", data2.string()}}.dump());
  WriteFile(m.install / "defaults/quenmark.toml", "# defaults\n");
  // Written out because InterruptNextStart acts on m_, while this half uses its own machine.
  m.fault = [&m](const std::string& stage, const std::filesystem::path&) {
    if (stage == "staged") {
      m.fault = nullptr;
      throw std::runtime_error("interrupted");
    }
  };
  EXPECT_EQ(m.FailureOfStart({}, data2), "interrupted");
  std::filesystem::rename(m.install, m.folder / "moved");
  m.environment.install_dir = m.folder / "moved";
  WriteFile(m.folder / "moved/defaults/quenmark.toml", "# other defaults\n");
  const json open = m.Journal(data2);
  EXPECT_EQ(m.FailureOfStart({}, data2),
            "Bundled resources changed during interrupted preparation. Resume with the original package; stage and "
            "active data preserved.");
  // The open journal must stay as it was, so that the original package can still resume it, and
  // the half-prepared configuration must not appear in the data folder.
  EXPECT_EQ(m.Journal(data2), open);
  EXPECT_FALSE(std::filesystem::exists(data2 / "quenmark.toml"));
}

class PendingSourceTest : public BootstrapTest {
 protected:
  // The player chose a custom folder in an earlier run; its old default folder is pending.
  PendingSourceTest() {
    Defaults();
    WriteFile(old_ / "quenmark.toml", "user_data_root_unused = 1\n");
    WriteFile(old_ / "logs/run.log", "log");
    WriteFile(old_ / "dlc/pack/c.bin", "dlc");
    // Differs from the bundled mod of the same name, which shows that the pending folder's copy
    // wins over the default.
    WriteFile(old_ / "mods/pt-br/mod.toml", "kept");
    WriteFile(old_ / "user/0123456789ABCDEF/save.dat", "save");
    std::filesystem::create_directories(old_ / kMigrationFolderName);
    json journal = ReadMigrationJournal(old_ / kMigrationFolderName, old_);
    // Two values the new folder can get only from the old journal: the base for relative paths and
    // a completed entry.
    journal["config_base"] = (m_.folder / "old-base").string();
    journal["completed"].push_back("earlier");
    WriteMigrationJournal(old_ / kMigrationFolderName, journal);
    Select(old_);
  }
  void Select(const std::filesystem::path& pending) {
    WriteFile(descriptor_, json{{"version", 1},
                                {"mode", "custom"},
                                {"path", new_.string()},
                                {"pending_source", pending.string()}}
                               .dump());
  }
  // These initialisers read m_, which the base class has already built, and run before the
  // constructor's body, which uses them.
  std::filesystem::path old_ = m_.data();
  std::filesystem::path new_ = m_.folder / "new";
  std::filesystem::path descriptor_ = m_.local / "quenmark/data_location.json";
};

TEST_F(PendingSourceTest, ThePendingFolderIsCopiedInAndTheDescriptorRewritten) {
  Lease lease = m_.StartOk();
  EXPECT_EQ(ReadFile(new_ / "quenmark.toml"), ReadFile(old_ / "quenmark.toml"));
  EXPECT_EQ(ReadFile(new_ / "logs/run.log"), "log");
  EXPECT_EQ(ReadFile(new_ / "dlc/pack/c.bin"), "dlc");
  EXPECT_EQ(ReadFile(new_ / "mods/pt-br/mod.toml"), "kept");
  EXPECT_EQ(ReadFile(new_ / "user/0123456789ABCDEF/save.dat"), "save");
  EXPECT_EQ(ReadFile(old_ / "logs/run.log"), "log");  // copied, never moved
  EXPECT_EQ(lease.config_base, m_.folder / "old-base");
  EXPECT_FALSE(lease.paths.pending_source);
  // pending_source is gone once the copy is complete, so later starts don't look for the old
  // folder.
  EXPECT_EQ(json::parse(ReadFile(descriptor_)), (json{{"version", 1}, {"mode", "custom"}, {"path", new_.string()}}));
  const json completed = Completed(new_);
  EXPECT_NE(std::find(completed.begin(), completed.end(), "earlier"), completed.end());
  lease = Lease{};

  // Once moved, the old folder is no longer needed.
  Select(old_);
  // The descriptor names the old folder again, but the new journal already lists it as done, so
  // its absence is accepted. A folder that was not copied yet gives the "missing" error instead.
  std::filesystem::remove_all(old_);
  EXPECT_TRUE(m_.Start().lease);
  EXPECT_FALSE(json::parse(ReadFile(descriptor_)).contains("pending_source"));
}

TEST_F(PendingSourceTest, ThePendingFolderMustBeSeparateAndPresent) {
  // Overlap is refused in both directions: first the source lies inside the destination, then the
  // folder that contains the destination is the source. Either way the copy would run into itself.
  Select(new_ / "inner");
  std::filesystem::create_directories(new_ / "inner");
  EXPECT_EQ(m_.FailureOfStart({}, new_), "Pending source and destination overlap");
  Select(m_.folder.path());
  EXPECT_EQ(m_.FailureOfStart({}, new_), "Pending source and destination overlap");
  Select(m_.folder / "gone");
  EXPECT_EQ(m_.FailureOfStart({}, new_), "Pending source is missing: " + (m_.folder / "gone").string());
}

TEST_F(PendingSourceTest, ChangesUnderThePreparationAreDetected) {
  // The descriptor now names another folder: the pending source stays recorded.
  m_.fault = [this](const std::string& stage, const std::filesystem::path&) {
    // Switches the descriptor after it was read but before the start would rewrite it. The check
    // on `mode` below shows that the newer choice is not overwritten.
    if (stage == "configured") WriteFile(descriptor_, json{{"version", 1}, {"mode", "default"}}.dump());
  };
  EXPECT_EQ(m_.FailureOfStart({}, new_), "Data location selection changed during preparation");
  EXPECT_EQ(json::parse(ReadFile(descriptor_))["mode"], "default");

  // The configuration is edited while the folder is prepared; the next start succeeds.
  Machine m;
  WriteFile(m.install / "defaults/quenmark.toml", "");
  WriteFile(m.data() / "quenmark.toml", "a = 1\n");
  m.fault = [&m](const std::string& stage, const std::filesystem::path&) {
    // The same kind of edit gives two different errors: at "configured" nothing has been
    // inventoried yet, while the later one at "committed" comes after the import and keeps the
    // start from handing out paths read from the old text.
    if (stage == "configured") WriteFile(m.data() / "quenmark.toml", "a = 2\n");
  };
  EXPECT_EQ(m.FailureOfStart(),
            "Configuration changed before migration inventory; original and destination preserved, retry preparation");
  m.fault = [&m](const std::string& stage, const std::filesystem::path&) {
    if (stage == "committed") WriteFile(m.data() / "quenmark.toml", "a = 3\n");
  };
  EXPECT_EQ(m.FailureOfStart(),
            "Configuration changed during data preparation; no runtime paths published, retry preparation");
  m.fault = nullptr;
  EXPECT_TRUE(m.Start().lease);
}

TEST_F(BootstrapTest, NotesRepeatTheLastCommitsSkippedEntries) {
  // No bundled mod here: its commit would come last and, having skipped nothing, would empty the
  // notes.
  WriteFile(m_.install / "defaults/quenmark.toml", "");
  WriteFile(m_.documents / "quenmark/notes.txt", "notes");
  const std::vector<std::string> notes = {"Not imported: " + (m_.documents / "quenmark/notes.txt").string()};
  EXPECT_EQ(m_.StartOk().notes, notes);
  // This start imports nothing, so the notes come from what the last commit left behind; the
  // player is told again at each start.
  EXPECT_EQ(m_.StartOk().notes, notes);
}


// The Xdg rules: a configuration from the XDG config home whose relative storage paths were
// resolved against an AppImage's AppRun folder, logs from the state home, and the dlc and
// mods of the ready AppImage payloads and of the portable folder.
TEST(BootstrapXdg, ImportsTheXdgLayoutWithTheAppRunBase) {
  Machine m;
  m.environment.platform = Platform::Xdg;
  m.environment.appimage = (m.folder / "app/Quenmark.AppImage").string();
  const std::filesystem::path data = m.home / ".local/share/quenmark";
  const std::filesystem::path config = m.home / ".config/quenmark/quenmark.toml";
  const std::filesystem::path payloads = m.home / ".cache/quenmark/appimage";
  WriteFile(config, "cache_root = \"cache-rel\"\n");
  WriteFile(m.home / ".local/state/quenmark/logs/x.log", "x");
  for (const char* payload : {"a1", "b2"}) {
    WriteFile(payloads / payload / ".ready", "");
    // A payload that links to the configuration is a candidate for the folder its relative paths
    // were meant for. With two candidates, "cache-rel" could mean a1/cache-rel or b2/cache-rel, so
    // the start refuses to guess.
    std::filesystem::create_symlink(config, payloads / payload / "quenmark.toml");
  }
  WriteFile(payloads / "a1/dlc/p/c.bin", "dlc");
  WriteFile(payloads / "a1/mods/m/a", "mod");
  // Mods beside the AppImage file are a second source for the same target folder; they must join
  // the payload's mods, not replace them.
  WriteFile(m.folder / "app/mods/pm/b", "portable mod");

  // Two ready payloads that both hold the configuration: the historical folder is unknown.
  EXPECT_EQ(m.FailureOfStart({}, data),
            "Cannot determine the historical AppRun executable directory for relative paths in " + config.string() +
                ". Restore the original payload cache or change those paths to absolute locations before retrying. "
                "Use --data_root for an isolated session.");
  EXPECT_FALSE(std::filesystem::exists(data / kMigrationFolderName / "state.json"));

  // Without its marker b2 no longer counts, which leaves a1 as the one possible base.
  std::filesystem::remove(payloads / "b2/.ready");
  Lease lease = m.StartOk();
  EXPECT_EQ(lease.config_base, payloads / "a1");
  EXPECT_EQ(lease.paths.cache_root, payloads / "a1/cache-rel");
  // The text is copied as it was, with the path still relative; config_base alone carries the old
  // meaning, giving a1/cache-rel.
  EXPECT_EQ(ReadFile(data / "quenmark.toml"), "cache_root = \"cache-rel\"\n");
  EXPECT_EQ(ReadFile(data / "logs/legacy/xdg/x.log"), "x");
  EXPECT_EQ(ReadFile(data / "dlc/p/c.bin"), "dlc");
  EXPECT_EQ(ReadFile(data / "mods/m/a"), "mod");
  EXPECT_EQ(ReadFile(data / "mods/pm/b"), "portable mod");
  EXPECT_EQ(m.Journal(data)["completed"][0], SourceRecord("config", config, "quenmark.toml").dump());
}

}  // namespace
}  // namespace quenmark::data
