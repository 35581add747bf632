// The game-files check against 102-entry manifests over synthetic folders:
// verdicts, the saved result and its reuse, cancelling and the log line.
#include "game_files/checker.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "core_log_capture.h"
#include "game_files/digest_text.h"
#include "game_files/report_file.h"
#include "game_folder.h"
#include "program_runner.h"

namespace quenmark::game_files {
namespace {

namespace fs = std::filesystem;

// Hashes the whole buffer in one call and formats it with the program's own DigestText, so
// manifests built here hold digests in the program's text form.
std::string Xxh128(const std::string& bytes) { return DigestText(XXH3_128bits(bytes.data(), bytes.size())); }

// A game copy of `count` small files (three one folder deep), written to a
// folder, and the manifest that describes it.
struct SyntheticGame {
  // Sizes, digests and files all come from `contents`, so a fresh game matches its manifest
  // exactly. Each content is a run of one letter followed by the file's name: file 2 is 66 times
  // 'c' plus the 17 characters of "media/clip002.bin", 83 bytes. The letters repeat after 26
  // files, but the names keep the contents distinct.
  explicit SyntheticGame(size_t count = 102) {
    for (size_t i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, i < 3 ? "media/clip%03zu.bin" : "file%03zu.dat", i);
      names.push_back(name);
      contents.push_back(std::string(64 + i, static_cast<char>('a' + i % 26)) + name);
    }
    for (size_t i = 0; i < count; ++i) digests.push_back(Xxh128(contents[i]));
    for (size_t i = 0; i < count; ++i) entries.push_back({names[i], contents[i].size(), digests[i]});
    testing::GameFiles files;
    for (size_t i = 0; i < count; ++i) files[names[i]] = contents[i];
    testing::WriteFolder(root(), files);
  }
  fs::path root() const { return folder.path / "game"; }
  // Lies beside the game folder, not in it, and "data" is not created here, so a test can tell
  // from its absence that nothing was saved.
  fs::path report() const { return folder.path / "data" / "game-files.json"; }
  fs::path File(size_t i) const { return root() / names[i]; }

  testing::TestFolder folder;
  std::vector<std::string> names, contents, digests;
  std::vector<ManifestEntry> entries;
};

// Runs one check to its end and returns a copy of its report. The count is read before Start
// because a quick check could finish before a later reading, and the loop would then wait for a
// change that had already happened.
Report RunChecker(Checker& checker, const fs::path& location, const fs::path& report, bool recheck = false) {
  const uint64_t before = checker.completed();
  checker.Start(location, report, recheck, {});
  while (checker.completed() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return *checker.Result();
}

// The script stands between single quotes in the shell command, so it may use double quotes but no
// single ones. A failing script yields a text that matches none of the expected outputs, so the
// caller's comparison fails.
std::string Python(const std::string& script, const fs::path& file) {
  testing::TestFolder folder;
  const fs::path output = folder.path / "out.txt";
  const std::string command = "python3 -c '" + script + "' '" + file.string() + "' > '" + output.string() + "'";
  if (std::system(command.c_str()) != 0) return "python3 failed";
  return testing::ReadText(output);
}

TEST(GameFilesCheck, DigestTextsAreThoseOfTheXxhashTool) {
  SyntheticGame game(3);
  // The tool prints the digest first and the file name after it; the cut keeps the 32 hex digits
  // of a 128-bit digest, and print adds the newline expected below.
  const std::string listing = Python(
      "import subprocess,sys; print(subprocess.run([\"xxh128sum\", sys.argv[1]], capture_output=True, text=True).stdout[:32])",
      game.File(2));
  EXPECT_EQ(listing, game.digests[2] + "\n");
}

// Each case changes a fresh 102-file game in one way and checks both the verdict and the list the
// files land in. The last two cases fix the boundary: 51 of 102 files, exactly half, make it
// another copy, while 50 still count as damage.
TEST(GameFilesCheck, VerdictsOverChangedFolders) {
  struct VerdictCase {
    const char* name;
    std::function<void(SyntheticGame&)> change;
    Verdict verdict;
    std::string text;
    size_t damaged, resized, missing;
  };
  const VerdictCase cases[] = {
      {"complete folder", [](SyntheticGame&) {}, Verdict::kOk, "ok", 0, 0, 0},
      {"one file truncated", [](SyntheticGame& g) { fs::resize_file(g.File(7), 10); }, Verdict::kDamaged, "damaged:1", 0, 1, 0},
      {"one file rewritten at its size", [](SyntheticGame& g) {
         // Keeps the length, so only the digest can reveal the change.
         testing::WriteBytes(g.File(9), std::string(g.contents[9].size(), '#'));
       }, Verdict::kDamaged, "damaged:1", 1, 0, 0},
      {"a file that is a folder", [](SyntheticGame& g) {
         // The file has to go first, since a folder cannot be created over it. The name then still
         // exists but counts as missing, not as resized.
         fs::remove(g.File(0));
         fs::create_directories(g.File(0));
       }, Verdict::kDamaged, "damaged:1", 0, 0, 1},
      {"half of the files resized", [](SyntheticGame& g) {
         for (size_t i = 0; i < 51; ++i) fs::resize_file(g.File(i), 1);
       }, Verdict::kOtherCopy, "other_copy", 0, 51, 0},
      {"50 files resized", [](SyntheticGame& g) {
         for (size_t i = 0; i < 50; ++i) fs::resize_file(g.File(i), 1);
       }, Verdict::kDamaged, "damaged:50", 0, 50, 0},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticGame game;
    c.change(game);
    const std::atomic<bool> cancel{false};
    const Report report = CheckFiles(game.root(), game.entries, &cancel);
    EXPECT_EQ(report.verdict, c.verdict);
    EXPECT_EQ(VerdictText(report), c.text);
    EXPECT_EQ(report.checked, 102u);
    EXPECT_EQ(report.damaged.size(), c.damaged);
    EXPECT_EQ(report.resized.size(), c.resized);
    EXPECT_EQ(report.missing.size(), c.missing);
    EXPECT_FALSE(report.notified);
  }
}

// Follows one saved result through its life: written by a full check, reused, flagged as notified,
// reused with the flag, dropped when a file's time changes, and bypassed by a forced recheck. The
// "checked before" log lines tell reuse from a full check, so the order of the steps matters to
// the counts.
TEST(GameFilesCheck, SavedResultIsReusedUntilAFileIsTouched) {
  SyntheticGame game;
  testing::CoreLogCapture log;
  Checker checker(game.entries);
  const Report first = RunChecker(checker, game.root(), game.report());
  EXPECT_EQ(first.verdict, Verdict::kOk);
  EXPECT_EQ(first.checked, 102u);
  ASSERT_TRUE(fs::exists(game.report()));
  // The += appends to the file name, giving "game-files.json.tmp", which must not be left behind
  // after saving.
  EXPECT_FALSE(fs::exists(fs::path(game.report()) += ".tmp"));
  // Checks the layout of the text as well as its values: sorted keys, a two-space indent and a
  // final newline. "checked" sorts first, so it stands on the second line, after the brace.
  EXPECT_EQ(Python("import json,sys; t=open(sys.argv[1]).read(); d=json.loads(t); "
                   "print(list(d)==sorted(d), t.endswith(\"}\\n\"), t.splitlines()[1].startswith(\"  \\\"checked\\\": 102\"), "
                   "d[\"verdict\"], d[\"notified\"], len(d[\"fingerprint\"]))",
                   game.report()),
            "True True True ok False 32\n");
  EXPECT_EQ(log.Matching("(102 files, 0 changed, 0 of another size, 0 missing; ").size(), 1u);

  EXPECT_EQ(RunChecker(checker, game.root(), game.report()).verdict, Verdict::kOk);
  EXPECT_EQ(log.Matching("[quenmark] Game files: ok (102 files, 0 changed, 0 of another size, 0 missing; checked before)").size(),
            1u);

  checker.MarkNotified();
  EXPECT_EQ(Python("import json,sys; print(json.load(open(sys.argv[1]))[\"notified\"])", game.report()), "True\n");
  EXPECT_TRUE(RunChecker(checker, game.root(), game.report()).notified);  // reused with its flag

  // Only the time moves, not the bytes: the verdict stays ok, but the fingerprint no longer
  // matches, so a full check runs and the notified flag starts again as false.
  fs::last_write_time(game.File(40), fs::last_write_time(game.File(40)) + std::chrono::seconds(5));
  const Report touched = RunChecker(checker, game.root(), game.report());
  EXPECT_EQ(touched.verdict, Verdict::kOk);
  EXPECT_FALSE(touched.notified);
  EXPECT_EQ(log.Matching("checked before").size(), 2u);

  // Forced although the saved result still fits: the count of reuses stays at two, and the report
  // comes back already notified, unlike the one before it.
  EXPECT_TRUE(RunChecker(checker, game.root(), game.report(), true).notified);
  EXPECT_EQ(log.Matching("checked before").size(), 2u);
}

TEST(GameFilesCheck, SavedFilesOfWrongShapeAreCheckedAgain) {
  SyntheticGame game;
  Checker checker(game.entries);
  RunChecker(checker, game.root(), game.report());
  const std::string saved = testing::ReadText(game.report());
  const std::pair<const char*, const char*> changes[] = {
      {"\"verdict\": \"ok\"", "\"verdict\": \"unchecked\""},
      {"\"checked\": 102", "\"checked\": \"102\""},
      {"\"notified\": false", "\"notified\": 0"},
      {"\"damaged\": []", "\"damaged\": [1]"},
  };
  // The unchanged text must be accepted with this fingerprint; otherwise the rejections below
  // would prove nothing about the changes.
  const std::string fingerprint = Fingerprint(game.root(), game.entries);
  ASSERT_TRUE(ReadSavedReport(saved, fingerprint));
  EXPECT_FALSE(ReadSavedReport(saved, fingerprint + "x"));
  EXPECT_FALSE(ReadSavedReport("[1, 2]", fingerprint));
  EXPECT_FALSE(ReadSavedReport("{\"verdict\": \"ok\"", fingerprint));
  for (const auto& [from, to] : changes) {
    SCOPED_TRACE(to);
    std::string changed = saved;
    // Guards the replace, which throws when given npos as its position.
    ASSERT_NE(changed.find(from), std::string::npos);
    changed.replace(changed.find(from), std::string(from).size(), to);
    EXPECT_FALSE(ReadSavedReport(changed, fingerprint));
    // A new capture for each change, so that the check below sees the lines of this run alone. The
    // game folder is untouched and its fingerprint still fits, which leaves the altered field as
    // the only reason to check again.
    testing::CoreLogCapture log;
    testing::WriteBytes(game.report(), changed);
    RunChecker(checker, game.root(), game.report());
    EXPECT_TRUE(log.Matching("checked before").empty());
  }
}

TEST(GameFilesCheck, CancelledCheckReportsUncheckedAndSavesNothing) {
  SyntheticGame game(1);
  // 64 MiB keeps the check busy long enough for Stop to arrive before the hashing ends. The file
  // replaces the small one already written, so it needs a manifest of its own with the new size
  // and digest.
  const std::string big(64u * 1024u * 1024u, 'q');
  testing::WriteBytes(game.File(0), big);
  const std::string digest = Xxh128(big);
  const std::vector<ManifestEntry> manifest = {{game.names[0], big.size(), digest}};
  testing::CoreLogCapture log;
  Checker checker(manifest);
  std::optional<Report> handed;
  checker.Start(game.root(), game.report(), false, [&](const Report& report) { handed = report; });
  // The callback has run by the time Stop returns, which is why `handed` can be read right after
  // it. A cancelled check still counts as completed.
  checker.Stop();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->verdict, Verdict::kUnchecked);
  EXPECT_EQ(handed->checked, 0u);
  EXPECT_TRUE(handed->ChangedFiles().empty());
  EXPECT_EQ(checker.completed(), 1u);
  EXPECT_FALSE(checker.running());
  EXPECT_FALSE(fs::exists(game.report()));
  EXPECT_TRUE(log.Matching("Game files").empty());
}

TEST(GameFilesCheck, UnopenableLocationWarnsAndWritesNothing) {
  SyntheticGame game(2);
  testing::CoreLogCapture log;
  Checker checker(game.entries);
  const Report report = RunChecker(checker, game.folder.path / "absent", game.report());
  EXPECT_EQ(VerdictText(report), "unchecked");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text,
            "[quenmark] Game files: unchecked (0 files, 0 changed, 0 of another size, 0 missing; 0.0 s)");
  // Even the "data" folder must not appear when the location cannot be opened.
  EXPECT_FALSE(fs::exists(game.report().parent_path()));
}

TEST(GameFilesCheck, LogLineNamesEightChangedFilesAndCountsTheRest) {
  SyntheticGame game;
  // Files 10 to 20 are eleven, well under half of 102, so the verdict is damage. The log line
  // names the first eight, file010 to file017, and counts the other 11 - 8 = 3.
  for (size_t i = 10; i < 21; ++i) fs::resize_file(game.File(i), 3);
  testing::CoreLogCapture log;
  Checker checker(game.entries);
  const Report report = RunChecker(checker, game.root(), {});  // no report file
  EXPECT_EQ(VerdictText(report), "damaged:11");
  const auto lines = log.Matching("[quenmark] Game files: damaged:11 (102 files, 0 changed, 11 of another size, 0 missing; ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" s): file010.dat, file011.dat, "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("file016.dat, file017.dat and 3 more")) << lines[0];
  EXPECT_FALSE(fs::exists(game.folder.path / "data"));
}

// Uses the CheckFiles overload without entries, which goes by the built-in Manifest(). Naming the
// executable inside the folder must give the same verdict as naming the folder.
TEST(GameFilesCheck, ShippedManifestDescribesTheShippedFolder) {
  const std::atomic<bool> cancel{false};
  const Report report = CheckFiles(GAME_FOLDER, &cancel);
  EXPECT_EQ(VerdictText(report), "ok");
  EXPECT_EQ(report.checked, Manifest().size());
  const Report by_executable = CheckFiles(fs::path(GAME_FOLDER) / "default.xex", &cancel);
  EXPECT_EQ(VerdictText(by_executable), "ok");
}

}  // namespace
}  // namespace quenmark::game_files
