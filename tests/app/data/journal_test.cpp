/*
 * Checks the journal that records which migration sources are done, together with the file
 * operations used around it. The journal is state.json in the migration folder below the data
 * root: a caller reads it, changes the JSON in memory and writes it back as a whole. A source
 * counts as completed when its compact JSON text appears in the completed list. Tests plant
 * leftovers, damaged documents and oversized files, then compare the outcome or the failure text.
 * The last tests cover the location descriptor and the replace, publish and flush steps.
 */
#include "data/journal.h"

#include <gtest/gtest.h>

#include "data/guards.h"
#include "test_folder.h"

namespace quenmark::data {
namespace {

using nlohmann::json;
using testing::FailureOf;
using testing::ReadFile;
using testing::TestFolder;
using testing::WriteFile;

// Each path is built from the member before it, so the declaration order matters. The migration
// folder exists from the start, but holds no journal yet.
class JournalTest : public ::testing::Test {
 protected:
  JournalTest() { std::filesystem::create_directories(jdir_); }
  TestFolder folder_;
  std::filesystem::path root_ = folder_ / "data";
  std::filesystem::path jdir_ = root_ / kMigrationFolderName;
};

TEST_F(JournalTest, MissingJournalGivesAFreshOneAndWritesNothing) {
  const json fresh = {{"version", 1}, {"destination", root_.string()}, {"completed", json::array()}};
  EXPECT_EQ(ReadMigrationJournal(jdir_, root_), fresh);
  // An unfinished state.next does not count as a journal: reading ignores it and does not promote
  // it to state.json.
  WriteFile(jdir_ / "state.next", "partial");
  EXPECT_EQ(ReadMigrationJournal(jdir_, root_), fresh);
  EXPECT_FALSE(std::filesystem::exists(jdir_ / "state.json"));

  // A staged file is different, because without a journal nothing tells what it belongs to.
  // Reading fails instead of starting afresh.
  WriteFile(jdir_ / "3.bin", "staged");
  EXPECT_EQ(FailureOf([&] { ReadMigrationJournal(jdir_, root_); }),
            "Unrecognized migration metadata without journal: " + (jdir_ / "3.bin").string());
}

TEST_F(JournalTest, WriteIsReadBackAndLeavesNoTemporary) {
  WriteFile(jdir_ / "state.next", "left by a crash");
  json journal = ReadMigrationJournal(jdir_, root_);
  // The completed list holds each record as a string of compact JSON, not as a nested object.
  journal["completed"].push_back(SourceRecord("logs", "/old/./install/logs", "logs/legacy/install").dump());
  journal["skipped"] = json::array({"/old/S\xc3\xa4ve"});
  WriteMigrationJournal(jdir_, journal);

  EXPECT_FALSE(std::filesystem::exists(jdir_ / "state.next"));
  const std::string text = ReadFile(jdir_ / "state.json");
  // The whole document is compared: two-space indentation and one newline at the end.
  EXPECT_EQ(text, journal.dump(2) + "\n");
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_NE(text.find("S\xc3\xa4ve"), std::string::npos);  // UTF-8, not escaped
  EXPECT_EQ(ReadMigrationJournal(jdir_, root_), journal);
}

TEST_F(JournalTest, ValidityRules) {
  struct Case {
    const char* name;
    std::string content;
    bool accepted;
  };
  const std::string destination = "\"" + root_.string() + "\"";
  // The version is compared as a number, so 1.0 passes while the text "1" does not. A different
  // destination is tolerated only while no transaction is open, since an open one belongs to the
  // destination it was started for.
  const Case cases[] = {
      {"version 1.0", R"({"version":1.0,"completed":[],"destination":"x"})", true},
      {"version 2", R"({"version":2,"completed":[]})", false},
      {"version text", R"({"version":"1","completed":[]})", false},
      {"completed not an array", R"({"version":1,"completed":{}})", false},
      {"other destination, no transaction", R"({"version":1,"completed":[],"destination":"/elsewhere"})", true},
      {"other destination, open transaction",
       R"({"version":1,"completed":[],"destination":"/elsewhere","transaction":{}})", false},
      {"own destination, open transaction",
       R"({"version":1,"completed":[],"transaction":{},"destination":)" + destination + "}", true},
  };
  const std::string unsupported =
      "Unsupported migration journal or different destination: " + (jdir_ / "state.json").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(jdir_ / "state.json", c.content);
    if (c.accepted) {
      json journal = ReadMigrationJournal(jdir_, root_);
      // An accepted journal always comes back with the current root as destination, even where the
      // file said "x" or "/elsewhere".
      EXPECT_EQ(journal["destination"], root_.string());
    } else {
      EXPECT_EQ(FailureOf([&] { ReadMigrationJournal(jdir_, root_); }), unsupported);
    }
  }
  // The JSON library's own errors for a missing key, a non-object and bad JSON.
  for (const char* broken : {R"({"completed":[]})", "[]", "{ // comment\n}", "{"}) {
    WriteFile(jdir_ / "state.json", broken);
    std::string failure = FailureOf([&] { ReadMigrationJournal(jdir_, root_); });
    EXPECT_NE(failure, "") << broken;
    EXPECT_EQ(failure.find("Unsupported"), std::string::npos) << broken;
  }
  std::filesystem::remove(jdir_ / "state.json");
  // A folder in place of the journal counts as an invalid journal, not as a missing one.
  std::filesystem::create_directory(jdir_ / "state.json");
  EXPECT_EQ(FailureOf([&] { ReadMigrationJournal(jdir_, root_); }),
            "Invalid migration journal: " + (jdir_ / "state.json").string());
}

TEST_F(JournalTest, SizeLimitIs64MiB) {
  const std::string head = R"({"version":1,"completed":[],"pad":")";
  // The 2 stands for the closing quote and brace, so the document is exactly as long as the limit
  // allows.
  std::string text = head + std::string(kMaxJournalSize - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(text.size(), kMaxJournalSize);
  WriteFile(jdir_ / "state.json", text);
  EXPECT_EQ(FailureOf([&] { ReadMigrationJournal(jdir_, root_); }), "");
  // Trailing white space is still valid JSON, so only the extra byte can cause this failure.
  WriteFile(jdir_ / "state.json", text + " ");
  EXPECT_EQ(FailureOf([&] { ReadMigrationJournal(jdir_, root_); }),
            "Invalid migration journal: " + (jdir_ / "state.json").string());
}

TEST_F(JournalTest, CleaningRemovesOnlyMigrationTemporaries) {
  // Digits followed by .bin, the two .part names and state.next are temporaries. A letter, no
  // digits at all, a capital extension or a further suffix keeps a file, and so does being
  // state.json.
  for (const char* name : {"12.bin", "0.bin", "copy.part", "publish.part", "state.next", "state.json", "a1.bin", ".bin",
                           "12.BIN", "copy.part.old"}) {
    WriteFile(jdir_ / name, "x");
  }
  CleanTemporaries(jdir_);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(jdir_)) left.push_back(entry.path().filename());
  // Directory iteration has no guaranteed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".bin", "12.BIN", "a1.bin", "copy.part.old", "state.json"}));

  // A folder with the name of a temporary is reported and left in place, so nothing inside it is
  // lost.
  std::filesystem::create_directory(jdir_ / "copy.part");
  EXPECT_EQ(FailureOf([&] { CleanTemporaries(jdir_); }),
            "Invalid migration temporary: " + (jdir_ / "copy.part").string());
  EXPECT_TRUE(std::filesystem::is_directory(jdir_ / "copy.part"));
  EXPECT_EQ(FailureOf([&] { RemoveTemporary(jdir_ / "absent.part"); }), "");
}

TEST_F(JournalTest, CompletionNeedsTheExactCompactText) {
  const json source = SourceRecord("dlc", "/old/data/dlc", "dlc");
  EXPECT_EQ(source.dump(), R"({"from":"/old/data/dlc","kind":"dlc","to":"dlc"})");
  EXPECT_EQ(SourceRecord("guest", "/docs/quenmark/", "")["to"], "");
  EXPECT_EQ(SourceRecord("guest", "/docs/./quenmark/", "")["from"], "/docs/quenmark");
  // Both texts would parse to the same record, but one has its keys in another order and the other
  // has spaces. Completion compares strings, so neither counts.
  json journal = {{"completed", json::array({R"({"kind":"dlc","from":"/old/data/dlc","to":"dlc"})",
                                             R"({"from": "/old/data/dlc", "kind": "dlc", "to": "dlc"})"})}};
  EXPECT_FALSE(IsCompleted(journal, source));
  journal["completed"].push_back(source.dump());
  EXPECT_TRUE(IsCompleted(journal, source));
  // A source whose path is not valid UTF-8 causes a failure and is not reported as merely not
  // completed.
  EXPECT_NE(FailureOf([&] { IsCompleted(journal, SourceRecord("dlc", "/bad\xff", "dlc")); }), "");
}

TEST_F(JournalTest, LocationDescriptorIsWrittenSortedThroughATemporary) {
  // Only the data folder has been created so far, so the writer has to make local/quenmark itself.
  const std::filesystem::path descriptor = folder_ / "local/quenmark/data_location.json";
  const json document = {{"version", 1}, {"mode", "custom"}, {"path", "/new/data"}, {"pending_source", "/old/data"}};
  WriteLocationDescriptor(descriptor, document);
  EXPECT_EQ(ReadFile(descriptor),
            "{\n  \"mode\": \"custom\",\n  \"path\": \"/new/data\",\n  \"pending_source\": \"/old/data\",\n"
            "  \"version\": 1\n}\n");

  WriteFile(folder_ / "local/quenmark/data_location.json.next", "leftover");
  // The document is replaced as a whole: path and pending_source from the first write are gone
  // afterwards.
  WriteLocationDescriptor(descriptor, {{"version", 1}, {"mode", "default"}});
  EXPECT_EQ(json::parse(ReadFile(descriptor)), json({{"version", 1}, {"mode", "default"}}));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "local/quenmark/data_location.json.next"));

  // A folder under the temporary's name cannot be cleared away like the leftover file above. The
  // write fails before it reaches the descriptor.
  std::filesystem::create_directory(folder_ / "local/quenmark/data_location.json.next");
  EXPECT_EQ(FailureOf([&] { WriteLocationDescriptor(descriptor, {{"version", 1}, {"mode", "portable"}}); }),
            "Invalid migration temporary: " + (folder_ / "local/quenmark/data_location.json.next").string());
  EXPECT_EQ(json::parse(ReadFile(descriptor))["mode"], "default");  // previous content kept
}

TEST_F(JournalTest, DurableMoves) {
  WriteFile(root_ / "a", "new");
  WriteFile(root_ / "b", "old");
  CommitReplace(root_ / "a", root_ / "b");
  EXPECT_EQ(ReadFile(root_ / "b"), "new");
  EXPECT_FALSE(std::filesystem::exists(root_ / "a"));
  // The first call moved the source away, so there is nothing left to commit. The text names the
  // target, not the missing source.
  EXPECT_EQ(FailureOf([&] { CommitReplace(root_ / "a", root_ / "b"); }),
            "Cannot commit migration journal: " + (root_ / "b").string());

  WriteFile(root_ / "publish.part", "published");
  // An occupied target is returned as an error code, not thrown, and publish.part stays in place
  // for the next attempt.
  EXPECT_EQ(PublishNoReplace(root_ / "publish.part", root_ / "b"), std::errc::file_exists);
  EXPECT_EQ(ReadFile(root_ / "b"), "new");
  // Success is an error code of zero, which converts to false.
  EXPECT_FALSE(PublishNoReplace(root_ / "publish.part", root_ / "c"));
  EXPECT_EQ(ReadFile(root_ / "c"), "published");
  EXPECT_FALSE(std::filesystem::exists(root_ / "publish.part"));

  EXPECT_EQ(FailureOf([&] { FlushPath(root_ / "c", false); }), "");
  // The second argument is true for a folder and false for a file.
  EXPECT_EQ(FailureOf([&] { FlushPath(root_, true); }), "");
  EXPECT_EQ(FailureOf([&] { FlushPath(root_ / "missing", false); }),
            "Cannot flush migration file: " + (root_ / "missing").string());
}

}  // namespace
}  // namespace quenmark::data
