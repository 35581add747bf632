/*
 * Tests the installation of STFS packages into a content folder, and the header files and listings
 * that go with them. A fixture gives each test its own temporary folder and a ContentManager
 * rooted in its "user" subfolder. The tests build a package in memory, often with one thing
 * changed, write it to "packages", install it and then look at the status and at what is on disk.
 * For refused packages the important part is the second: nothing may be left behind, not even a
 * staging folder. Other tests put links, FIFOs or files in the way beforehand.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures.h"
#include "kernel_test_support.h"
#include "planted_files.h"
#include "vantor/byte_order.h"
#include "vantor/logging.h"
#include "vantor/system/xam/content_manager.h"
#include "vantor/vfs/stfs.h"

namespace vantor::test {
namespace {

namespace fs = std::filesystem;
using namespace vantor::system;
using namespace vantor::system::xam;
using quenmark::fixtures::BuildStfsPackage;
using quenmark::fixtures::Bytes;
using quenmark::fixtures::StfsOptions;

Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

// A file that cannot be opened gives an empty result, so a missing file fails the comparison with
// its expected text.
Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The package most tests start from: one folder, two files in it and one at the root. An entry's
// second field is the index of its parent, with -1 for the root, so pack.txt and big.bin belong to
// entry 0, "content". The 9000 bytes of big.bin need three blocks of 4096, which gives the chain
// more than one link.
StfsOptions FixturePackage() {
  StfsOptions options;
  options.display_name = u"Valdrune Pack";
  options.chained_blocks = true;
  options.entries = {{"content", -1, true, {}},
                     {"pack.txt", 0, false, Text("fixture package")},
                     {"big.bin", 0, false, Bytes(9000, 0xA5)},
                     {"root.cfg", -1, false, Text("cfg")}};
  return options;
}

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test runs that go on at the same time out of each
    // other's folders.
    folder_ = fs::temp_directory_path() / ("vantor_content_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left files under the same name, and the tests count what
    // is there.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "user");
    fs::create_directories(folder_ / "packages");
    manager_ = std::make_unique<ContentManager>(nullptr, folder_ / "user", 0x4A3C91B2u);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Writes over a package of the same name. The stream closes when the function returns, so the
  // bytes are on disk before the caller installs them.
  fs::path WritePackage(const std::string& name, const Bytes& bytes) {
    const fs::path path = folder_ / "packages" / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Three levels below the content root: sixteen zeros, then the title id and content type 2, each
  // as eight hex digits.
  fs::path DlcFolder() const { return folder_ / "user" / "0000000000000000" / "4A3C91B2" / "00000002"; }
  // Every file under the test folder, outside the packages.
  std::vector<fs::path> FilesWritten() const {
    std::vector<fs::path> files;
    // The walk does not enter folders reached through links, so just what lies in the test's own
    // tree is listed.
    for (auto& entry : fs::recursive_directory_iterator(folder_)) {
      if (entry.is_regular_file() && entry.path().parent_path() != folder_ / "packages") files.push_back(entry.path());
    }
    return files;
  }

  fs::path folder_;
  std::unique_ptr<ContentManager> manager_;
};

// Follows one good package the whole way: its own header, the unpacked files, the header file,
// lookup, listing, and a second install over the first.
TEST_F(ContentTest, InstallsAPackageWithItsHeader) {
  const fs::path package = WritePackage("valdrune_pack.con", BuildStfsPackage(FixturePackage()));
  auto header = filesystem::StfsContainerDevice::ReadPackageHeader(package);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->display_name(), u"Valdrune Pack");
  EXPECT_EQ(header->title_id(), 0x4A3C91B2u);

  ASSERT_EQ(manager_->InstallContent(package), X_STATUS_SUCCESS);
  const fs::path item = DlcFolder() / "valdrune_pack.con";
  EXPECT_EQ(ReadFile(item / "content" / "pack.txt"), Text("fixture package"));
  EXPECT_EQ(ReadFile(item / "content" / "big.bin"), Bytes(9000, 0xA5));  // three chained blocks
  EXPECT_EQ(ReadFile(item / "root.cfg"), Text("cfg"));
  const fs::path header_file =
      folder_ / "user" / "0000000000000000" / "4A3C91B2" / "Headers" / "00000002" / "valdrune_pack.con.header";
  EXPECT_EQ(fs::file_size(header_file), 328u);

  // Type, title and file name are what identify an item here; the display name is left unset and
  // must come from the header file instead.
  XCONTENT_AGGREGATE_DATA record{};
  record.content_type = 2;
  record.title_id = 0x4A3C91B2u;
  record.set_file_name("valdrune_pack.con");
  EXPECT_TRUE(manager_->ContentExists(0, record));
  XCONTENT_AGGREGATE_DATA read{};
  ASSERT_EQ(manager_->ReadContentHeaderFile("valdrune_pack.con", 0, 0x4A3C91B2u, 2, read), X_STATUS_SUCCESS);
  EXPECT_EQ(read.display_name_text(), u"Valdrune Pack");
  EXPECT_EQ(read.content_type, 2u);
  EXPECT_EQ(read.title_id, 0x4A3C91B2u);
  const auto listed = manager_->ListContent(0, 0, 2, 0x4A3C91B2u);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].file_name_text(), "valdrune_pack.con");
  EXPECT_FALSE(fs::exists(folder_ / "user" / ".vantor-install"));

  // The same package again fits what is there; a changed file is a conflict.
  EXPECT_EQ(manager_->InstallContent(package), X_STATUS_SUCCESS);
  { std::ofstream(item / "root.cfg", std::ios::trunc) << "changed"; }
  // The conflict has to leave the changed file alone, which the next check confirms.
  EXPECT_EQ(manager_->InstallContent(package), X_STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(ReadFile(item / "root.cfg"), Text("changed"));
}

// A link or a FIFO put at an item's header file or at its temporary: the install
// neither writes through the link nor waits on the FIFO, and the header it writes
// reads back.
TEST_F(ContentTest, InstallReplacesWhatWasPutAtTheHeaderFile) {
  const fs::path package = WritePackage("valdrune_pack.con", BuildStfsPackage(FixturePackage()));
  const fs::path header =
      folder_ / "user" / "0000000000000000" / "4A3C91B2" / "Headers" / "00000002" / "valdrune_pack.con.header";
  const fs::path victim = folder_ / "victim.txt";
  for (const planted_files::Planting& planting : planted_files::kPlantings) {
    SCOPED_TRACE(planting.what);
    // Each round starts without an installed item, so the planted object is the first thing at its
    // path.
    fs::remove_all(folder_ / "user");
    const fs::path planted = planted_files::Plant(planting, header, victim);
    // Starts as a failure so that an install that never finished cannot pass for a success.
    X_STATUS status = X_STATUS_UNSUCCESSFUL;
    ASSERT_TRUE(planted_files::EndsWithoutWaiting([&] { status = manager_->InstallContent(package); }, planted));
    EXPECT_EQ(status, X_STATUS_SUCCESS);
    // The victim is what a planted link leads to; its text would change if the install wrote
    // through the link.
    EXPECT_EQ(planted_files::ReadBytes(victim), planted_files::kVictimText);
    // symlink_status looks at the path itself. A link to a regular file would pass a plain
    // is_regular_file check, but not this one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(header)));
    // A plain exists() follows links and would miss a dangling one left at the temporary's name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted_files::Temporary(header))));
    XCONTENT_AGGREGATE_DATA read{};
    ASSERT_EQ(manager_->ReadContentHeaderFile("valdrune_pack.con", 0, 0x4A3C91B2u, 2, read), X_STATUS_SUCCESS);
    EXPECT_EQ(read.display_name_text(), u"Valdrune Pack");
  }
}

// Whatever was put at the name of the installs' staging folder is taken away, not
// followed: a folder elsewhere that a link names receives nothing. Where nothing is
// yet, not even the content root, the install makes its folders.
TEST_F(ContentTest, InstallStagesOnlyInItsOwnFolder) {
  const fs::path package = WritePackage("valdrune_pack.con", BuildStfsPackage(FixturePackage()));
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path stage_root = folder_ / "user" / ".vantor-install";
  struct Case {
    const char* what;
    // Runs after the content root has been made afresh, so a case can put something in it or take
    // the root away again.
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link to a folder", [&] { fs::create_directory_symlink(elsewhere, stage_root); }},
      {"dangling link", [&] { fs::create_symlink(folder_ / "absent", stage_root); }},
      {"file", [&] { std::ofstream(stage_root) << "not a folder"; }},
      {"nothing, not even the content root", [&] { fs::remove_all(folder_ / "user"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_ / "user");
    fs::create_directories(folder_ / "user");
    c.plant();
    // Adding or removing an entry updates a folder's write time, so a staging folder made here and
    // deleted again would still show, although is_empty would not see it.
    const auto untouched = fs::last_write_time(elsewhere);
    EXPECT_EQ(manager_->InstallContent(package), X_STATUS_SUCCESS);
    EXPECT_EQ(fs::last_write_time(elsewhere), untouched) << "the stage was made in the linked folder";
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage_root)));
    EXPECT_EQ(ReadFile(DlcFolder() / "valdrune_pack.con" / "root.cfg"), Text("cfg"));
  }
}

TEST_F(ContentTest, RefusesNamesThatLeaveTheTree) {
  // The names step to a parent, start at the root, or contain a backslash, a colon or a control
  // character. The last is built with an explicit length of 2: the letter n and the byte 0x01.
  for (const std::string& evil : std::vector<std::string>{"../x", "/x", "..", "a\\b", "c:x", std::string("n\x01", 2)}) {
    SCOPED_TRACE(evil);
    StfsOptions options = FixturePackage();
    // The bad entry comes after four good ones, so a refusal must also leave none of the good
    // files behind.
    options.entries.push_back({evil, -1, false, Text("escaped")});
    const fs::path package = WritePackage("evil.con", BuildStfsPackage(options));
    EXPECT_EQ(manager_->InstallContent(package), X_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(FilesWritten().empty());
    EXPECT_FALSE(fs::exists(folder_ / "x"));
    EXPECT_FALSE(fs::exists(folder_ / "user" / "x"));
  }
}

// Another title's package and content of another type are refused with the
// reason in the log, and nothing is written.
TEST_F(ContentTest, RefusesAnotherTitleAndAnotherContentType) {
  // Each case changes one field and keeps the other valid, so the logged reason shows which check
  // refused the package.
  const struct {
    uint32_t title_id, content_type;
    const char* reason;
  } cases[] = {{0x41560817u, 2, "is for title 41560817, not 4A3C91B2"},
               {0x4A3C91B2u, 1, "holds content of type 00000001, not downloadable content"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    StfsOptions options = FixturePackage();
    options.title_id = c.title_id;
    options.content_type = c.content_type;
    const fs::path package = WritePackage("other.con", BuildStfsPackage(options));
    InitLoggingEarly();
    auto sink = std::make_shared<RecordingLogSink>();
    // The sink is attached for the install alone, so that the search below sees no lines from the
    // set-up.
    AddSink(sink);
    EXPECT_EQ(manager_->InstallContent(package), X_STATUS_INVALID_PARAMETER);
    RemoveSink(sink);
    bool told = false;
    for (const auto& [level, line] : sink->lines) {
      // find() == 0 requires the line to begin with this text, and the level must be a warning.
      told |= level == spdlog::level::warn && line.find("Package other.con " + std::string(c.reason)) == 0;
    }
    EXPECT_TRUE(told) << "no warning with the reason";
    EXPECT_TRUE(FilesWritten().empty());
    // FilesWritten lists files only; this also catches empty folders.
    EXPECT_TRUE(fs::is_empty(folder_ / "user"));
  }
}

TEST_F(ContentTest, DamagedPackagesInstallNothing) {
  const Bytes good = BuildStfsPackage(FixturePackage());
  struct Case {
    const char* what;
    bool table_reads;  // the damage is in a file's data, not in the file table
    std::function<void(Bytes&)> damage;
  };
  // Offsets refer to the built package: the file table starts at 0xB000 with 0x40 bytes per entry,
  // and an entry's parent index is at 0x32. "Parent out of range" gives entry 1, pack.txt, the
  // parent 256 in a table of four. "Parent loop" gives entry 0 the parent 0, so the folder
  // contains itself.
  const Case cases[] = {
      {"short file", false, [](Bytes& b) { b.resize(0x800); }},
      {"unknown magic", false, [](Bytes& b) { b[0] = 'X'; }},
      {"SVOD descriptor", false, [](Bytes& b) { b[0x3AC] = 1; }},
      {"data past the end", true, [](Bytes& b) { b.resize(b.size() - 0x1000); }},
      {"parent out of range", false, [](Bytes& b) { store_and_swap<uint16_t>(b.data() + 0xB000 + 0x40 + 0x32, 0x0100); }},
      {"parent loop", false, [](Bytes& b) { store_and_swap<uint16_t>(b.data() + 0xB000 + 0x32, 0); }},
      {"chain loop", true, [](Bytes& b) {
         // big.bin's second block points back at its first.
         const uint32_t first = b[0xB000 + 0x80 + 0x2F];
         // Blocks have records of 0x18 bytes from 0xA000 on, with the next block's number in bytes
         // 0x15 to 0x17, high byte first. The record of block first now names first as its
         // successor, so following the chain would never end.
         const size_t entry = 0xA000 + size_t{first} * 0x18;
         b[entry + 0x15] = 0;
         b[entry + 0x16] = 0;
         b[entry + 0x17] = static_cast<uint8_t>(first);
         quenmark::fixtures::ResealStfsPackage(b);  // the tables verify; only the chain is wrong
       }},
      {"damaged header", false, [](Bytes& b) { b[0x412] ^= 1; }},
      {"damaged hash table", false, [](Bytes& b) { b[0xA000] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so the faults do not add up.
    Bytes bytes = good;
    c.damage(bytes);
    const fs::path package = WritePackage("damaged.con", bytes);
    // The cases fail for different reasons, so any status other than success will do.
    EXPECT_NE(manager_->InstallContent(package), X_STATUS_SUCCESS);
    EXPECT_TRUE(FilesWritten().empty());
    EXPECT_TRUE(fs::is_empty(folder_ / "user")) << "the install's stage folder is left";
    // The scan gives a negative number when the file table cannot be read. Where only a file's
    // data is damaged it still succeeds, and the install has to find the fault itself.
    EXPECT_EQ(filesystem::ScanStfsPackage(bytes.data(), bytes.size()) >= 0, c.table_reads);
  }
  EXPECT_EQ(filesystem::ScanStfsPackage(good.data(), good.size()), 4);
  EXPECT_FALSE(filesystem::StfsContainerDevice::ReadPackageHeader(folder_ / "absent.con").has_value());
}

// Writes and reads header files directly, with no package involved. The record's title id stays
// zero when it is written, and reading must give back the manager's own, 0x4A3C91B2.
TEST_F(ContentTest, HeaderFilesRoundTripAndRefuseOddNames) {
  XCONTENT_AGGREGATE_DATA record{};
  record.content_type = 2;
  record.set_file_name("Extracted Pack");
  record.set_display_name(u"Extracted Pack");
  EXPECT_EQ(manager_->WriteContentHeaderFile(0, record), X_STATUS_SUCCESS);  // the title id defaults
  XCONTENT_AGGREGATE_DATA read{};
  ASSERT_EQ(manager_->ReadContentHeaderFile("Extracted Pack", 0, 0x4A3C91B2u, 2, read), X_STATUS_SUCCESS);
  EXPECT_EQ(read.title_id, 0x4A3C91B2u);
  EXPECT_EQ(read.display_name_text(), u"Extracted Pack");
  EXPECT_NE(manager_->ReadContentHeaderFile("Other", 0, 0x4A3C91B2u, 2, read), X_STATUS_SUCCESS);
  // Only the name changes; type and display name remain those of the record just accepted, so the
  // name alone causes the refusal.
  record.set_file_name("../evil");
  EXPECT_EQ(manager_->WriteContentHeaderFile(0, record), X_STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(manager_->ContentExists(0, record));
  // A header that is too short does not read.
  const fs::path shortened =
      folder_ / "user" / "0000000000000000" / "4A3C91B2" / "Headers" / "00000002" / "Short.header";
  { std::ofstream(shortened, std::ios::binary) << "tiny"; }
  EXPECT_EQ(manager_->ReadContentHeaderFile("Short", 0, 0x4A3C91B2u, 2, read), X_STATUS_NO_SUCH_FILE);
  // Folders without a header are listed under their names.
  fs::create_directories(DlcFolder() / "Loose");
  const auto listed = manager_->ListContent(0, 0, 2, 0x4A3C91B2u);
  // "Extracted Pack" and "Short" have header files but no item folder and do not appear: the
  // listing goes by folders. "Loose" has a folder and no header.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].file_name_text(), "Loose");
  EXPECT_EQ(listed[0].display_name_text(), u"Loose");
}

}  // namespace
}  // namespace vantor::test
