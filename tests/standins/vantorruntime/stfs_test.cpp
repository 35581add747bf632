// STFS hash checks: the header and hash tables at mount, each data block when
// it is read, in the one-, two- and three-level layouts with one or two copies
// of each table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "kernel_test_support.h"
#include "vantor/logging.h"
#include "vantor/vfs/stfs.h"

namespace vantor::test {
namespace {

namespace fs = std::filesystem;
using quenmark::fixtures::BuildStfsPackage;
using quenmark::fixtures::Bytes;
using quenmark::fixtures::StfsBlockOffset;
using quenmark::fixtures::StfsOptions;

// The i / 4096 term tells blocks apart: 13 * 4096 is a multiple of 256, so without it every 4 KiB
// block would hold the same bytes. With it, block 1 is block 0 with 1 added to each byte, and a
// block read from the wrong place shows.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 4096);
  return bytes;
}

// One hash table covers 170 blocks. The files with 200 padding blocks pass that and need a second
// level; 28,900 is 170 * 170, so the files' own blocks on top of it need a third.
struct Layout {
  const char* what;
  bool two_copies;
  bool second_top;
  uint32_t padding_blocks;  // 0: one level; 200: two levels; 28,900: three levels
};
// The mount test picks layouts by index, so the order matters.
const Layout kLayouts[] = {
    {"one level, one copy", false, false, 0},
    {"one level, two copies, second top copy", true, true, 0},
    {"two levels, one copy", false, false, 200},
    {"two levels, two copies", true, false, 200},
    {"three levels, one copy", false, false, 28900},
    {"three levels, two copies, second top copy", true, true, 28900},
};

class StfsHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("vantor_stfs_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    InitLoggingEarly();
    // Records the log lines, as the tests also check which message a failure gives.
    sink_ = std::make_shared<RecordingLogSink>();
    AddSink(sink_);
  }
  void TearDown() override {
    RemoveSink(sink_);
    fs::remove_all(folder_);
  }
  // The expected log messages contain this file name. Every call replaces the package before it.
  fs::path Write(const Bytes& bytes) {
    const fs::path path = folder_ / "pack.con";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Entry 0 is the folder and the parent index 0 puts two files in it; -1 means the root. The
  // tests take the expected contents from this list by index. big.bin needs six blocks, the last
  // with 100 bytes.
  static StfsOptions Package(const Layout& layout) {
    StfsOptions options;
    options.two_table_copies = layout.two_copies;
    options.second_top_copy = layout.second_top;
    options.padding_blocks = layout.padding_blocks;
    options.chained_blocks = true;
    options.entries = {{"content", -1, true, {}},
                       {"small.txt", 0, false, Pattern(300, 1)},
                       {"big.bin", 0, false, Pattern(5 * 4096 + 100, 2)},
                       {"after.bin", -1, false, Pattern(9000, 3)}};
    return options;
  }
  // Reads a whole file through the device; the status of the read.
  static system::X_STATUS ReadAll(filesystem::StfsContainerDevice& device, const char* path, Bytes* out) {
    filesystem::Entry* entry = device.ResolvePath(path);
    if (!entry) return system::X_STATUS_NO_SUCH_FILE;
    filesystem::FilePtr file = entry->OpenForReading();
    if (!file) return system::X_STATUS_UNSUCCESSFUL;
    // The buffer gets the size the entry reports, so comparing it with the expected data checks
    // that size too.
    out->assign(static_cast<size_t>(entry->size()), 0);
    size_t read = 0;
    return file->ReadSync(out->data(), out->size(), 0, &read);
  }

  fs::path folder_;
  std::shared_ptr<RecordingLogSink> sink_;
};

// For each layout the intact package is read first, so that a later failure can only come from the
// flipped byte.
TEST_F(StfsHashTest, AFlippedDataByteFailsOnlyTheReadOfItsFile) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.what);
    const StfsOptions options = Package(layout);
    Bytes bytes = BuildStfsPackage(options);
    {
      // The inner scope destroys this device before the same file is written again with the
      // damage.
      filesystem::StfsContainerDevice device("\\Device\\Package", Write(bytes));
      ASSERT_TRUE(device.Initialize());
      Bytes data;
      EXPECT_EQ(ReadAll(device, "content\\big.bin", &data), system::X_STATUS_SUCCESS);
      EXPECT_EQ(data, options.entries[2].data);
    }
    // big.bin is stored backwards from block 7: its third 4 KiB is block 5.
    bytes[StfsBlockOffset(options, 5) + 17] ^= 0x01;
    // Cleared so that the last line can only come from the damaged package.
    sink_->lines.clear();
    filesystem::StfsContainerDevice device("\\Device\\Package", Write(bytes));
    // The mount still succeeds, because data blocks are checked when they are read and the tables
    // themselves are intact.
    ASSERT_TRUE(device.Initialize());
    Bytes data;
    EXPECT_EQ(ReadAll(device, "content\\big.bin", &data), system::X_STATUS_FILE_CORRUPT_ERROR);
    ASSERT_FALSE(sink_->lines.empty());
    EXPECT_EQ(sink_->lines.back().second,
              "STFS package 'pack.con': data block 5 of 'big.bin' does not match its hash; the read fails");
    // The blocks before the damaged one still read; so do the other files.
    filesystem::FilePtr file = device.ResolvePath("content\\big.bin")->OpenForReading();
    // 8192 bytes are blocks 7 and 6, the two in front of the damaged block 5.
    Bytes part(2 * 4096);
    size_t read = 0;
    EXPECT_EQ(file->ReadSync(part.data(), part.size(), 0, &read), system::X_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), options.entries[2].data.begin()));
    // Offset 8197 is byte 5 of the damaged block, while the flipped byte is its byte 17. The read
    // of this intact byte fails too, because the hash covers the whole block.
    EXPECT_NE(file->ReadSync(part.data(), 1, 2 * 4096 + 5, &read), system::X_STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(device, "content\\small.txt", &data), system::X_STATUS_SUCCESS);
    EXPECT_EQ(data, options.entries[1].data);
    EXPECT_EQ(ReadAll(device, "after.bin", &data), system::X_STATUS_SUCCESS);
    EXPECT_EQ(data, options.entries[3].data);
  }
}

// Each case flips one bit in a newly built package, and the mount must be refused with the same
// message whichever check caught it.
TEST_F(StfsHashTest, APackageWhoseHeaderOrTablesDoNotVerifyIsNotMounted) {
  struct Case {
    const char* what;
    Layout layout;
    std::function<uint64_t(const StfsOptions&)> offset;  // the byte to flip
  };
  // The first table is at 0xA000 and an entry takes 0x18 bytes: a 20-byte hash, then at 0x14 the
  // byte with the copy selector. With one copy, a level-0 table and its 170 blocks take 171
  // blocks, so the level-1 table follows at block 171; with two copies it is at 172. The level-2
  // table comes after 170 such groups and one level-1 table, at block 170 * 171 + 1 = 29,071.
  const Case cases[] = {
      {"display name", kLayouts[0], [](const StfsOptions&) { return uint64_t{0x412}; }},
      {"top table hash", kLayouts[0], [](const StfsOptions&) { return uint64_t{0x381}; }},
      {"level-0 table", kLayouts[0], [](const StfsOptions&) { return uint64_t{0xA000 + 0x18 * 3}; }},
      {"level-0 table under a level-1 table", kLayouts[2], [](const StfsOptions&) { return uint64_t{0xA000 + 0x30}; }},
      {"level-1 table", kLayouts[2], [](const StfsOptions&) { return uint64_t{0xA000 + 171 * 0x1000 + 2}; }},
      {"current copy of a level-0 table", kLayouts[3], [](const StfsOptions&) { return uint64_t{0xA000 + 5}; }},
      {"copy selector of a level-1 entry", kLayouts[3],
       [](const StfsOptions&) { return uint64_t{0xA000 + 172 * 0x1000 + 0x18 + 0x14}; }},
      {"level-2 table", kLayouts[4], [](const StfsOptions&) { return uint64_t{0xA000 + (170 * 171 + 1) * uint64_t{0x1000} + 1}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StfsOptions options = Package(c.layout);
    Bytes bytes = BuildStfsPackage(options);
    // In the selector case 0x40 is the very bit that chooses between the two copies of the table
    // below.
    bytes[c.offset(options)] ^= 0x40;
    sink_->lines.clear();
    filesystem::StfsContainerDevice device("\\Device\\Package", Write(bytes));
    EXPECT_FALSE(device.Initialize());
    ASSERT_FALSE(sink_->lines.empty());
    EXPECT_EQ(sink_->lines.back().second, "STFS package 'pack.con': its header or hash tables do not match their hashes; not mounted");
  }
}

}  // namespace
}  // namespace vantor::test
