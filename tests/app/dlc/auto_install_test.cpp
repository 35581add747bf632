// The start-up DLC pass against the runtime's content manager on a scratch
// tree: the source folder's packages and mirrored folders, refused packages,
// and the fix-up of the DLC folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <vantor/system/xam/content_manager.h>

#include "core_log_capture.h"
#include "dlc/auto_install.h"
#include "dlc/content_tree.h"
#include "dlc/package_file.h"
#include "dlc_files.h"

namespace quenmark::dlc {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteBytes;
using testing::WriteText;

// Members are built in the order written, so root must stay ahead of the paths made from it, and
// user ahead of the content manager that takes it. A second Run within one test stands for the
// next start of the program: it works on the tree the first one left.
struct DlcPass : ::testing::Test {
  testing::ScratchFolder root;
  fs::path user = root.path / "user";
  fs::path data = root.path / "data";
  fs::path source = data / "dlc";
  fs::path dlc = DlcFolderOf(user);
  // As the program runs it: the title known, so another title's package is refused.
  vantor::system::xam::ContentManager content{nullptr, user, kTitleId};
  quenmark::testing::CoreLogCapture log;
  // Run clears the log but neither of these two, so a test that asks whether a later pass set the
  // notice again has to empty message itself.
  std::string message;
  std::vector<NotInstalled> not_installed;

  // Clearing the log first makes Logged and Lines speak of the latest pass alone. The lambda gives
  // the same source folder whatever the setting says; an empty setting turns off the source part
  // of the pass, while the fix-up of the DLC folder still runs.
  void Run(std::string setting = "dlc") {
    log.Clear();
    AutoInstallDlc({&content, user, data, setting, [this] { return source; }}, message, not_installed);
  }
  bool Logged(const std::string& text) const { return !log.Matching(text).empty(); }
  std::string Lines() const {
    std::string all;
    for (const auto& line : log.Lines()) all += line.text + "\n";
    return all;
  }
  // An installed package has two halves, its extracted folder and a header file of exactly
  // kContentHeaderSize bytes in a separate place. fs::file_size throws on a missing header, so a
  // folder without one fails the test with an exception instead of giving false.
  bool Installed(const std::string& name) const {
    return fs::is_directory(dlc / name) && fs::file_size(HeaderPath(dlc, name)) == kContentHeaderSize;
  }
};

TEST_F(DlcPass, SourcePackagesInstallOnceAndHexFoldersAreMirroredWithoutTheirPackages) {
  // 50 bytes, more than the 42 a content folder name may have. The package therefore installs
  // under the cut name, and the second pass has to look for it there to see that it is not new.
  const std::string long_name = std::string(46, 'L') + ".con";
  WriteBytes(source / "pack.con", testing::Package());
  WriteBytes(source / long_name, testing::Package());
  // The magic is right but the size is one byte too small, since a package must be larger than 835
  // bytes. The file is reported as ignored and counts neither as new nor as failed.
  fixtures::Bytes small(835, 0);
  std::copy_n("CON ", 4, small.begin());
  WriteBytes(source / "small.con", small);
  // The two folders with hex names start at different levels: this one at the level above the
  // title, the later 4a3c91b2 at the title itself. Other has no hex name, so the package inside it
  // is installed but its readme stays where it is.
  WriteText(source / "0000000000000000" / "4A3C91B2" / "00000001" / "save.bin", "save");
  WriteBytes(source / "0000000000000000" / "4A3C91B2" / "00000002" / "deep.con", testing::Package());
  WriteText(source / "4a3c91b2" / "00000001" / "other.bin", "other");
  WriteBytes(source / "Other" / "nested.con", testing::Package());
  WriteText(source / "Other" / "readme.txt", "not copied");

  Run();
  EXPECT_TRUE(Logged("[quenmark] Installing DLC package: pack.con")) << Lines();
  EXPECT_TRUE(Logged("[quenmark] Installing DLC package: 0000000000000000/4A3C91B2/00000002/deep.con"));
  EXPECT_TRUE(Logged("[quenmark] Installing DLC package: Other/nested.con"));
  EXPECT_TRUE(Logged("[quenmark] Ignoring non-STFS file in DLC folder: small.con"));
  EXPECT_TRUE(Logged("[quenmark] Mirrored DLC content directory: 0000000000000000"));
  EXPECT_TRUE(Logged("[quenmark] Mirrored DLC content directory: 4a3c91b2"));
  // The four are pack.con, the long name, deep.con and nested.con. Packages are searched for at
  // any depth tried here, inside mirrored folders as well as outside them.
  EXPECT_TRUE(Logged("[quenmark] DLC auto-install: 4 new package(s), 2 mirrored dir(s)")) << Lines();
  EXPECT_TRUE(Logged("[quenmark] ContentManager lists 4 marketplace package(s)")) << Lines();
  EXPECT_TRUE(Logged("[quenmark]   - file_name='pack.con'"));
  EXPECT_TRUE(Logged("[quenmark] DLC fix-up complete: 0 item(s) fixed")) << Lines();
  for (const std::string& name : {std::string("pack.con"), std::string("deep.con"), ContentFolderName(long_name)}) {
    EXPECT_TRUE(Installed(name)) << name;
  }
  EXPECT_EQ(ReadText(user / "0000000000000000" / "4A3C91B2" / "00000001" / "save.bin"), "save");
  // A source folder that starts at the title level is placed below 0000000000000000, and it keeps
  // its own lower-case spelling there.
  EXPECT_EQ(ReadText(user / "0000000000000000" / "4a3c91b2" / "00000001" / "other.bin"), "other");
  EXPECT_FALSE(fs::is_regular_file(dlc / "deep.con")) << "the mirror leaves packages to the installer";
  EXPECT_FALSE(fs::exists(user / "Other"));
  EXPECT_TRUE(fs::exists(source / "pack.con")) << "the source folder is never written";

  // Nothing has changed in the source folder since the first pass. The mirrored folders are
  // counted again all the same, so their number does not tell whether a file was copied.
  Run();
  EXPECT_TRUE(Logged("[quenmark] DLC auto-install: 0 new package(s), 2 mirrored dir(s)"))
      << "a name longer than the header's field is found installed too\n" << Lines();
  EXPECT_FALSE(Logged("Installing DLC package"));
}

// Package and folder names come from outside: one holding a line break stays on its
// line, escaped as every outside name in the log is.
TEST_F(DlcPass, ANameWithALineBreakCannotForgeALogLine) {
  // Written raw, the part after the break would stand on a line of its own and begin with the
  // log's own prefix. Escaped, the break byte becomes the four visible characters \x0A.
  WriteBytes(source / "pack\n[quenmark] forged.con", testing::Package());
  WriteText(source / "notes\r\n.txt", "text");
  Run();
  EXPECT_TRUE(Logged("[quenmark] Installing DLC package: pack\\x0A[quenmark] forged.con")) << Lines();
  EXPECT_TRUE(Logged("[quenmark] Ignoring non-STFS file in DLC folder: notes\\x0D\\x0A.txt")) << Lines();
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << line.text;
  }
  // The content manager takes no such name; its refusal names the package escaped too.
  EXPECT_TRUE(Logged("[quenmark] DLC install failed for pack\\x0A[quenmark] forged.con: 0x")) << Lines();
}

// A name cut to the header's width that ends in spaces or dots names its folder and
// header without them (Windows drops them from a name): installed once, found again.
TEST_F(DlcPass, ANameCutBeforeASpaceInstallsUnderTheTrimmedName) {
  // The first 40 bytes are followed by a space at offset 40 and a two-byte letter at offsets 41
  // and 42. A cut at 42 bytes would split that letter, so it moves back to 41, and dropping the
  // space then at the end leaves 40. The literal is broken before "do" because a hex escape takes
  // in all hex digits that follow it, and d is one.
  const std::string name = "Conte\xC3\xBA" "do Extra \xE2\x80\x94 \xD0\x94\xD0\xBE\xD0\xBF\xD0\xBE\xD0\xBB"
                           "\xD0\xBD\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5 \xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0.con";
  const std::string folder = ContentFolderName(name);
  ASSERT_EQ(folder, name.substr(0, 40));
  WriteBytes(source / name, testing::Package());
  Run();
  EXPECT_TRUE(Installed(folder)) << Lines();
  EXPECT_FALSE(fs::exists(dlc / (folder + " "))) << Lines();
  Run();
  EXPECT_FALSE(Logged("Installing DLC package")) << "found installed at the next start\n" << Lines();
}

TEST_F(DlcPass, EmptyMissingAndDisabledSourcesEachSayWhy) {
  const struct {
    const char* setting;
    bool make_source;
    const char* line;
  } cases[] = {{"dlc", false, "[quenmark] DLC folder not found (dlc); running without DLC"},
               {"dlc", true, "[quenmark] DLC folder empty (dlc); running without DLC"},
               {"", true, "[quenmark] DLC auto-install disabled (dlc_source_path is empty)"}};
  // The cases share one tree and depend on their order: the first needs the source folder to be
  // missing still. The others write notes.txt, which is no package, so a folder holding it counts
  // as empty.
  for (const auto& c : cases) {
    if (c.make_source) WriteText(source / "notes.txt", "text");
    Run(c.setting);
    EXPECT_TRUE(Logged(c.line)) << Lines();
    EXPECT_TRUE(Logged("[quenmark] No installed DLC content to fix")) << "the fix-up runs: " << c.line;
  }
  // Without a content manager the pass stops before the fix-up too: the comparison is with the
  // whole log, which holds this single line.
  log.Clear();
  AutoInstallDlc({nullptr, user, data, "dlc", [this] { return source; }}, message, not_installed);
  EXPECT_EQ(Lines(), "[quenmark] DLC auto-install skipped: content manager unavailable\n");
}

TEST_F(DlcPass, RefusedPackagesAreRecordedThenMovedAsideAndNamedInTheNotice) {
  WriteBytes(source / "first.con", testing::Package(u"First Pack"));
  // With no display name to quote, the notice falls back on the plain file name: it lists "First
  // Pack" in quotes beside second.con without them.
  WriteBytes(source / "second.con", testing::Package(u""));
  Run();
  ASSERT_TRUE(Installed("first.con") && Installed("second.con")) << Lines();
  // The module lies at the top of one package and, in another letter case, in a sub-folder of the
  // other. A search for extra.xex has to find both, so one call to RecordRefusal leaves two
  // entries in the list.
  WriteText(dlc / "first.con" / "extra.xex", "devkit");
  WriteText(dlc / "second.con" / "sub" / "EXTRA.xex", "devkit");
  const fs::path list = data / "dlc-refused.json";
  EXPECT_EQ(RecordRefusal(dlc, list, "extra.xex"), "recorded");
  EXPECT_EQ(ReadRefusals(list).size(), 2u);
  EXPECT_EQ(RecordRefusal(dlc, list, "absent.xex"), "no-package");

  // Hostile entries of the list touch nothing outside the DLC and aside folders.
  std::string text = ReadText(list);
  // The entries go in right behind the opening bracket and end in a comma, so the list stays valid
  // JSON with the recorded entries after them. If it did not parse, the test would no longer show
  // how single entries are judged.
  text.insert(text.find('[') + 1, R"({"package": "../x", "module": "m"}, {"package": "/abs", "module": "m"},)");
  WriteText(list, text);
  // Seen from the DLC folder, ../x is this very folder, so keep.bin would be moved away if the
  // first hostile entry were followed.
  WriteText(user / "0000000000000000" / "4A3C91B2" / "x" / "keep.bin", "keep");

  Run();
  const fs::path aside = data / "dlc-refused";
  EXPECT_TRUE(Logged("[quenmark] DLC package first.con (\"First Pack\") moved to " + aside.string() +
                     ": it carries a devkit extra.xex"))
      << Lines();
  EXPECT_TRUE(Logged("[quenmark] DLC package second.con (\"\") moved to ")) << "an empty name from both sources";
  EXPECT_TRUE(Logged("[quenmark] DLC package not installed: first.con carries a devkit module"));
  EXPECT_TRUE(fs::exists(aside / "first.con" / "extra.xex"));
  // The header moves along with its folder and is stored beside it as first.con.header, which
  // leaves neither half of the install behind in the content tree.
  EXPECT_EQ(fs::file_size(aside / "first.con.header"), kContentHeaderSize);
  EXPECT_FALSE(fs::exists(dlc / "first.con"));
  EXPECT_FALSE(fs::exists(HeaderPath(dlc, "first.con")));
  EXPECT_TRUE(fs::exists(user / "0000000000000000" / "4A3C91B2" / "x" / "keep.bin"));
  // The entries of the two packages stay in the list after their folders have been moved. The
  // order of the entries is not fixed, so the checks below work out which one is first.
  const std::vector<Refusal> kept = ReadRefusals(list);
  ASSERT_EQ(kept.size(), 2u) << "the hostile entries are dropped at the write";
  const Refusal& first = kept[0].package == "first.con" ? kept[0] : kept[1];
  EXPECT_EQ(first.name, "First Pack");
  for (const char* placeholder : {"{packages}", "{files}", "{module}", "{dlc}", "{refused}"}) {
    EXPECT_EQ(message.find(placeholder), std::string::npos) << placeholder << " in " << message;
  }
  EXPECT_EQ(message.rfind("The DLC package ", 0), 0u) << message;
  // In the list's order, which is the DLC folder's listing order.
  const bool first_first = kept[0].package == "first.con";
  EXPECT_NE(message.find(first_first ? "\"First Pack\", second.con" : "second.con, \"First Pack\""), std::string::npos)
      << message;
  EXPECT_NE(message.find(first_first ? "first.con, second.con" : "second.con, first.con"), std::string::npos) << message;
  EXPECT_NE(message.find(source.string()), std::string::npos) << message;
  EXPECT_NE(message.find(aside.string()), std::string::npos) << message;

  // The next start: nothing left to move, but the files still in the source
  // folder bring the notice back and are not installed again.
  message.clear();
  // message was emptied beforehand, so a notice found after this pass was set by this pass.
  Run();
  EXPECT_FALSE(Logged("moved to")) << Lines();
  EXPECT_TRUE(Logged("[quenmark] DLC package not installed: second.con carries a devkit module"));
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(fs::exists(dlc / "second.con"));
}

// The source packages a pass leaves uninstalled, each with what keeps it out
// as its own header says (another title, another kind of content), else
// damaged; the next start tries them again, and then also names one refused
// for its devkit module. What installed is not among them.
TEST_F(DlcPass, PackagesLeftUninstalledAreNamedWithTheirReason) {
  fixtures::StfsOptions other_title;
  // This is not the title the fixture's content manager was given, and the package is otherwise
  // well formed, so the title is what keeps it out.
  other_title.title_id = 0x11223344;
  other_title.entries = {{"pack.txt", -1, false, {1, 2, 3}}};
  fixtures::StfsOptions saved_game;
  // Here the title is left as the builder sets it and the content type alone is changed, which
  // separates kNotDlc from kOtherTitle.
  saved_game.content_type = 1;
  saved_game.entries = {{"save.bin", -1, false, {1, 2, 3}}};
  fixtures::Bytes truncated = testing::Package();
  // Cutting 4096 bytes off the end leaves the header whole. Its title and content type then give
  // no reason for the failure, so the reason falls through to kDamaged.
  truncated.resize(truncated.size() - 0x1000);
  WriteBytes(source / "other.con", fixtures::BuildStfsPackage(other_title));
  WriteBytes(source / "Saves" / "save.con", fixtures::BuildStfsPackage(saved_game));
  WriteBytes(source / "truncated.con", truncated);
  WriteBytes(source / "broken.con", testing::DamagedPackage());
  WriteBytes(source / "devkit.con", testing::Package());
  // Keys the records by their path below source, with forward slashes, so that comparing whole
  // maps shows a missing package as well as one too many. While its file is unchanged, a record
  // must also still count as judged.
  const auto reasons = [this] {
    std::map<std::string, NotInstalledReason> found;
    for (const NotInstalled& record : not_installed) {
      found[record.package.lexically_relative(source).generic_string()] = record.reason;
      EXPECT_TRUE(StillJudged(record)) << record.package;
    }
    return found;
  };
  std::map<std::string, NotInstalledReason> expected = {{"other.con", NotInstalledReason::kOtherTitle},
                                                        {"Saves/save.con", NotInstalledReason::kNotDlc},
                                                        {"truncated.con", NotInstalledReason::kDamaged},
                                                        {"broken.con", NotInstalledReason::kDamaged}};
  Run();
  ASSERT_TRUE(Installed("devkit.con")) << Lines();
  EXPECT_EQ(reasons(), expected) << Lines();

  // devkit.con is an ordinary package that the first pass installed. Putting the module into its
  // extracted folder and recording it makes it a refused one for the next pass, which adds it to
  // the four that failed before.
  WriteText(dlc / "devkit.con" / "extra.xex", "devkit");
  EXPECT_EQ(RecordRefusal(dlc, data / "dlc-refused.json", "extra.xex"), "recorded");
  Run();
  EXPECT_TRUE(Logged("[quenmark] Installing DLC package: other.con")) << "tried again\n" << Lines();
  expected["devkit.con"] = NotInstalledReason::kDevkitModule;
  EXPECT_EQ(reasons(), expected) << Lines();

  // A package put in the place of one that failed is another package.
  WriteBytes(source / "truncated.con", testing::Package(u"Whole"));
  // The records are still those of the last pass, made before truncated.con was overwritten with a
  // whole package. The path is the same but the file is not, so the old verdict must not be
  // applied to it.
  const auto record = std::find_if(not_installed.begin(), not_installed.end(),
                                   [](const NotInstalled& r) { return r.package.filename() == "truncated.con"; });
  ASSERT_NE(record, not_installed.end());
  EXPECT_FALSE(StillJudged(*record));
}

TEST_F(DlcPass, FixUpInstallsLoosePackagesAndRepairsExtractedFolders) {
  const std::string fifty(50, 'e');
  // The three-byte character takes offsets 40 to 42 and would be split by a cut at 42 bytes, so
  // the folder's new name is the 40 letters before it.
  const std::string cut_three = std::string(40, 't') + "\xE2\x82\xAC" + "tt";  // 45 bytes
  WriteBytes(dlc / "loose.con", testing::Package());
  WriteBytes(dlc / "bundle" / "good.con", testing::Package());
  // The damaged package keeps its folder alive: bundle stays for another try although good.con is
  // installed from it. In pair both packages install, so that folder goes, together with its old
  // header.
  WriteBytes(dlc / "bundle" / "bad.con", testing::DamagedPackage());
  WriteBytes(dlc / "pair" / "p1.con", testing::Package());
  WriteBytes(dlc / "pair" / "p2.con", testing::Package());
  WriteText(HeaderPath(dlc, "pair"), "old header");
  WriteText(dlc / fifty / "file.bin", "fifty");
  WriteText(dlc / cut_three / "file.bin", "three");
  WriteBytes(dlc / "nested" / "inner" / "n.con", testing::Package());
  WriteBytes(dlc / "broken.con", testing::DamagedPackage());
  // The display names differ and so do the bytes of the two packages. Staging the loose one would
  // have to overwrite the other, which is reported as a conflict instead.
  WriteBytes(dlc / "stale.con", testing::Package(u"New"));
  WriteBytes(InstallStageOf(user) / "stale.con", testing::Package(u"Old"));

  // With the source part turned off, what is installed and logged here comes from the fix-up
  // alone.
  Run("");
  EXPECT_TRUE(Installed("loose.con")) << Lines();
  EXPECT_FALSE(fs::exists(InstallStageOf(user) / "loose.con"));
  EXPECT_TRUE(Installed("good.con") && Installed("p1.con") && Installed("p2.con"));
  EXPECT_TRUE(Logged("[quenmark] Keeping DLC folder 'bundle' for retry"));
  EXPECT_EQ(log.Matching("[quenmark] STFS install succeeded").size(), 3u);
  EXPECT_TRUE(fs::exists(dlc / "bundle" / "bad.con"));
  EXPECT_FALSE(fs::exists(dlc / "pair"));
  EXPECT_FALSE(fs::exists(HeaderPath(dlc, "pair")));
  EXPECT_TRUE(Logged("[quenmark] Renamed DLC folder to '" + fifty.substr(0, 42) + "'"));
  EXPECT_TRUE(Installed(fifty.substr(0, 42)));
  EXPECT_TRUE(Installed(cut_three.substr(0, 40)));
  // The folder had no header to take a display name from, so the one written for it carries the
  // folder's new name, the 42 letters left after the cut.
  const SavedHeader header = ReadSavedHeader(HeaderPath(dlc, fifty.substr(0, 42)));
  EXPECT_EQ(DisplayNameToUtf8(header.bytes.data() + kHeaderDisplayNameOffset), fifty.substr(0, 42));
  EXPECT_TRUE(Installed("nested")) << "packages only in a sub-folder: extracted content";
  // A different package already staged under the name is never installed in
  // its place, and the loose one stays.
  EXPECT_TRUE(Logged("[quenmark] Failed to stage STFS package 'stale.con': DLC conflict: ")) << Lines();
  EXPECT_TRUE(fs::is_regular_file(dlc / "stale.con"));
  // A loose package that fails to install is back in its place, its staged copy kept.
  EXPECT_TRUE(IsStfsPackage(dlc / "broken.con"));
  EXPECT_TRUE(IsStfsPackage(InstallStageOf(user) / "broken.con"));
  EXPECT_TRUE(Logged("[quenmark] DLC fix-up complete: 7 item(s) fixed")) << Lines();

  // bad.con, broken.con and stale.con are still in the tree and may be tried again, so the checks
  // are limited to the lines about renamed folders and written headers.
  Run("");
  EXPECT_FALSE(Logged("Renamed DLC folder")) << Lines();
  EXPECT_FALSE(Logged("Wrote DLC header")) << "the repaired folders are left alone";
}

}  // namespace
}  // namespace quenmark::dlc

namespace quenmark::dlc {
namespace {

// The text "dlc" read from the configuration means the data folder's own dlc_dir, not /config/dlc.
// Another relative text, such as packs, goes below /config when it was read from there and below
// install_dir when it came from the command line. An absolute path is taken as it stands, and an
// empty text stays empty, which is how the pass knows that it is disabled.
TEST(DlcSourceFolder, RelativeTextsResolveAgainstTheConfigurationOnlyWhenReadFromIt) {
  data::Paths paths;
  paths.install_dir = "/install";
  paths.dlc_dir = "/data/dlc";
  const struct {
    const char* text;
    vantor::cvar::Source source;
    std::filesystem::path folder;
  } cases[] = {{"dlc", vantor::cvar::Source::kConfig, "/data/dlc"},
               {"", vantor::cvar::Source::kConfig, ""},
               {"packs", vantor::cvar::Source::kConfig, "/config/packs"},
               {"packs", vantor::cvar::Source::kCommandLine, "/install/packs"},
               {"/elsewhere", vantor::cvar::Source::kConfig, "/elsewhere"}};
  for (const auto& c : cases) EXPECT_EQ(SourceFolder(paths, "/config", c.text, c.source), c.folder) << c.text;
}

}  // namespace
}  // namespace quenmark::dlc
