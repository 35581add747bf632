/*
 * Builds small disc images and host folders in a temporary directory and checks which paths the
 * devices find, what their entries read back and which inputs they refuse. Each test writes its
 * input through the fixture, puts a device on it and calls Initialize before resolving any path.
 * The two disc tests share one file list, so the sizes, child counts and entry total they expect
 * follow from that list. The host folder test also goes through the file system's device registry
 * and a symbolic link.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures.h"
#include "vantor/vfs/devices.h"
#include "vantor/vfs/virtual_file_system.h"

namespace vantor::test {
namespace {

using namespace vantor::filesystem;
using quenmark::fixtures::BuildDiscImage;
using quenmark::fixtures::Bytes;

Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

// An entry that can't be opened gives empty bytes, the same as an empty file. The buffer is cut to
// the count ReadSync reports, so a short read shows up as a mismatch in the caller's comparison.
Bytes ReadAll(Entry* entry) {
  FilePtr file = entry->OpenForReading();
  if (!file) return {};
  Bytes data(entry->size());
  size_t read = 0;
  EXPECT_EQ(file->ReadSync(data.data(), data.size(), 0, &read), system::X_STATUS_SUCCESS);
  data.resize(read);
  return data;
}

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's
    // folder. The folder is removed first because an interrupted run with the same id may have
    // left files behind.
    folder_ = std::filesystem::temp_directory_path() /
              ("vantor_vfs_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // Creates missing parent folders, so a name may hold a path such as "game/Media/Sub/File.bin". A
  // file of the same name is overwritten, and the stream closes on return, before a device opens
  // the path.
  std::filesystem::path Write(const std::string& name, const Bytes& bytes) {
    const auto path = folder_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path folder_;
};

// "Media" and "media" differ only in case and must become one folder. "a_b" and "abb" test the
// sort order: '_' (0x5F) lies above 'B' (0x42) but below 'b' (0x62), so the two names change
// places with the case they are folded to, and a lookup folding differently from the sorted table
// would take the wrong branch.
const std::vector<quenmark::fixtures::DiscFile> kDiscFiles = {
    {"default.xex", Text("XEX2 entry")},
    {"Media/Movies/Intro.bik", Bytes(5000, 0x42)},
    {"media/empty.txt", {}},
    {"a_b", Text("underscore")},
    {"abb", Text("letters")},
};

TEST_F(FileSystemTest, DiscImageResolvesFilesWithoutCase) {
  // The same files are tried with the volume at the start of the image and 0x02080000 bytes into
  // it.
  for (const uint64_t partition : {uint64_t{0}, uint64_t{0x02080000}}) {
    SCOPED_TRACE(partition);
    const auto image = Write("disc.iso", BuildDiscImage(kDiscFiles, partition));
    DiscImageDevice device("\\Device\\Cdrom0", image);
    ASSERT_TRUE(device.Initialize());
    EXPECT_EQ(device.partition_offset(), partition);
    Entry* xex = device.ResolvePath("default.xex");
    ASSERT_NE(xex, nullptr);
    EXPECT_EQ(xex->size(), 10u);
    EXPECT_EQ(ReadAll(xex), Text("XEX2 entry"));
    Entry* movie = device.ResolvePath("\\MEDIA\\movies/intro.BIK");
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(movie->size(), 5000u);
    EXPECT_EQ(ReadAll(movie), Bytes(5000, 0x42));
    EXPECT_EQ(movie->path(), "Media\\Movies\\Intro.bik");
    // Sector 32 of the volume holds the descriptor, so file data can start at sector 33 at the
    // earliest. The offset counts from the start of the image, hence the added partition.
    EXPECT_GE(movie->data_offset(), partition + 33 * 2048);
    EXPECT_EQ(movie->data_size(), 5000u);
    // Part of a file, and past its end.
    FilePtr file = movie->OpenForReading();
    uint8_t buffer[16];
    // Starts at 99 so that the counts below must have been written by ReadSync: 5000 - 4995 leaves
    // 5 bytes, and a read from 6000 succeeds with 0.
    size_t read = 99;
    EXPECT_EQ(file->ReadSync(buffer, sizeof(buffer), 4995, &read), system::X_STATUS_SUCCESS);
    EXPECT_EQ(read, 5u);
    EXPECT_EQ(file->ReadSync(buffer, sizeof(buffer), 6000, &read), system::X_STATUS_SUCCESS);
    EXPECT_EQ(read, 0u);
    Entry* media = device.ResolvePath("media");
    ASSERT_NE(media, nullptr);
    EXPECT_TRUE(media->is_directory());
    EXPECT_EQ(media->children().size(), 2u);
    EXPECT_EQ(device.ResolvePath("media/empty.txt")->size(), 0u);
    EXPECT_NE(device.ResolvePath("A_B"), nullptr);
    EXPECT_NE(device.ResolvePath("ABB"), nullptr);
    // The file exists, but ".." is not followed upwards, so the whole path fails.
    EXPECT_EQ(device.ResolvePath("media/../default.xex"), nullptr);
    EXPECT_EQ(device.ResolvePath("missing.xex"), nullptr);
  }
}

TEST_F(FileSystemTest, DamagedDiscImagesFailInitialize) {
  const Bytes good = BuildDiscImage(kDiscFiles);
  const size_t descriptor = 32 * 2048;
  uint32_t root_sector;
  std::memcpy(&root_sector, good.data() + descriptor + 0x14, 4);
  const size_t root = size_t{root_sector} * 2048;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"empty file", [](Bytes& b) { b.clear(); }},
      {"no volume descriptor", [&](Bytes& b) { b[descriptor] = 'X'; }},
      {"tail magic differs", [&](Bytes& b) { b[descriptor + 0x7EC] = 'X'; }},
      {"root table past the end", [&](Bytes& b) { std::memset(b.data() + descriptor + 0x14, 0x7F, 4); }},
      {"entry name runs out of the table", [&](Bytes& b) {
         // A name of 255 bytes starting at offset 14 cannot fit in a table whose size is cut to
         // 20.
         b[root + 13] = 0xFF;
         const uint32_t size = 20;
         std::memcpy(b.data() + descriptor + 0x18, &size, 4);
       }},
      {"child link loops", [&](Bytes& b) {
         // Links count in units of 4 bytes, so left * 4 is the child's offset in the table. A walk
         // that did not notice the loop would never end.
         uint16_t left;
         std::memcpy(&left, b.data() + root, 2);
         std::memcpy(b.data() + root + size_t{left} * 4, &left, 2);  // the left child is its own left child
       }},
      {"name with a separator", [&](Bytes& b) { b[root + 14] = '/'; }},
      {"file past the end", [&](Bytes& b) { b.resize(b.size() - 2048); }},
      {"truncated in the tables", [&](Bytes& b) { b.resize(root + 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that one damage can't hide behind another.
    Bytes image = good;
    c.damage(image);
    const auto path = Write("damaged.iso", image);
    DiscImageDevice device("\\Device\\Cdrom0", path);
    EXPECT_FALSE(device.Initialize());
    EXPECT_EQ(device.ResolvePath("default.xex"), nullptr);
    EXPECT_EQ(ScanDiscImage(image.data(), image.size()), -1);
  }
  EXPECT_EQ(ScanDiscImage(good.data(), good.size()), 7);  // five files and two folders
  DiscImageDevice missing("\\Device\\Cdrom0", folder_ / "absent.iso");
  EXPECT_FALSE(missing.Initialize());
}

TEST_F(FileSystemTest, HostFolderMatchesNamesWithoutCaseAndBothSeparators) {
  Write("game/Default.XEX", Text("host"));
  Write("game/Media/Sub/File.bin", Text("nested"));
  VirtualFileSystem vfs;
  ASSERT_TRUE(vfs.RegisterDevice(std::make_unique<HostPathDevice>("\\Device\\Cdrom0", folder_ / "game", true)));
  ASSERT_TRUE(vfs.FindDevice("\\device\\cdrom0")->Initialize());
  // Device names compare without case, so this second registration is refused although its folder
  // differs.
  EXPECT_FALSE(vfs.RegisterDevice(std::make_unique<HostPathDevice>("\\Device\\CDROM0", folder_, true)));
  vfs.RegisterSymbolicLink("game:", "\\Device\\Cdrom0");
  Entry* xex = vfs.ResolvePath("game:\\default.xex");
  ASSERT_NE(xex, nullptr);
  EXPECT_EQ(ReadAll(xex), Text("host"));
  EXPECT_EQ(xex->host_path(), folder_ / "game" / "Default.XEX");
  Entry* nested = vfs.ResolvePath("GAME:/media/SUB\\file.BIN");
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(ReadAll(nested), Text("nested"));
  // The device path and the link must lead to the same Entry object, not just to equal contents.
  EXPECT_EQ(vfs.ResolvePath("\\Device\\Cdrom0\\Media\\Sub\\File.bin"), nested);
  EXPECT_EQ(vfs.ResolvePath("game:\\media\\..\\default.xex"), nullptr);
  // A name the host would cut at its NUL, here to "..", is no child.
  EXPECT_EQ(vfs.ResolvePath(std::string_view("game:\\media\\..\0\\default.xex", 27)), nullptr);
  // The explicit length keeps the NUL in the view; from the literal alone it would end before it.
  EXPECT_EQ(vfs.ResolvePath(std::string_view("game:..\0", 8)), nullptr);
  EXPECT_EQ(vfs.ResolvePath("game:\\missing"), nullptr);
  EXPECT_EQ(vfs.ResolvePath("update:\\default.xex"), nullptr);
  HostPathDevice absent("\\Device\\Other", folder_ / "nothing", true);
  EXPECT_FALSE(absent.Initialize());
  // Unlike the device above, this one is told to create its missing folder.
  HostPathDevice created("\\Device\\Cache", folder_ / "cache", false, true);
  EXPECT_TRUE(created.Initialize());
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "cache"));
}

}  // namespace
}  // namespace vantor::test
