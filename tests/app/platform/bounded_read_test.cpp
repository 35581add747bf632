/*
 * Checks how the bounded readers, the input stream and the output stream treat whatever stands at
 * a path. For each parameter the fixture builds one kind of entry in a folder of its own: a plain
 * file, a link, a pipe, a device, a directory or a huge sparse file. The parameterised tests run
 * the helpers on path_ inside WithoutWaiting and compare the outcome with the flags of the Case. A
 * separate test at the end covers creating, appending and recreating.
 */
#include "platform/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "planted_files.h"
#include "platform/file_write.h"

namespace quenmark::platform {
namespace {

namespace fs = std::filesystem;

// What a player, a mod or another process could put where a file is expected.
enum class Kind { Regular, LinkToRegular, Fifo, LinkToFifo, Device, Folder, HugeSparse };

struct Case {
  const char* name;
  Kind kind;
  // False for HugeSparse although it is a regular file, because its 64 GiB exceed kBound. Tests of
  // helpers that read only a part accept it through their own huge flag.
  bool usable;      // whether the helpers take it as the file
  bool appendable;  // whether it is appended to: a link never is
};

constexpr std::uint64_t kHugeBytes = 64ull * 1024 * 1024 * 1024;  // far beyond any bound, never allocated
constexpr size_t kBound = 1024 * 1024;

class OutsideFile : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("quenmark-bounded-read-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    // A parameterised test's name holds a slash, as in "StreamOpensOnlyARegularFile/Fifo", so the
    // path gains two levels and a plain create_directory would fail.
    fs::create_directories(folder_);
    const fs::path regular = folder_ / "regular.txt";
    std::ofstream(regular, std::ios::binary) << "first line\nsecond line\n";
    fifo_ = folder_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    path_ = folder_ / "file";
    switch (GetParam().kind) {
      case Kind::Regular: fs::copy_file(regular, path_); break;
      case Kind::LinkToRegular: fs::create_symlink(regular, path_); break;
      // The pipe keeps its own name here, so the one the test opens is the one WithoutWaiting
      // passes on.
      case Kind::Fifo: path_ = fifo_; break;
      case Kind::LinkToFifo: fs::create_symlink(fifo_, path_); break;
      case Kind::Device: fs::create_symlink("/dev/zero", path_); break;
      case Kind::Folder: fs::create_directory(path_); break;
      case Kind::HugeSparse: {
        // The temporary stream closes at the end of the statement, so the byte is in the file
        // before it is extended. The rest is a hole that reads as zeros: the first five bytes are
        // "x" and four zeros, the last five all zeros.
        std::ofstream(path_, std::ios::binary) << "x";
        fs::resize_file(path_, kHugeBytes);
        break;
      }
    }
  }
  // Removes a link itself and not what it names, so /dev/zero is left alone.
  void TearDown() override { fs::remove_all(folder_); }

  // A plain open of a pipe blocks until the other end is opened too, so the calls under test run
  // through here, with the fixture's pipe at hand.
  void WithoutWaiting(const std::function<void()>& call) { testing::RunWithoutWaiting(call, fifo_); }

  fs::path folder_;
  fs::path fifo_;
  fs::path path_;
};

TEST_P(OutsideFile, WholeReadTakesOnlyARegularFileWithinItsBound) {
  WithoutWaiting([&] {
    // A marker that has to survive a refused read: the output may change only when the status is
    // Read.
    std::string out = "kept";
    const BoundedReadStatus status = ReadBoundedFile(path_, kBound, out, FinalLink::Follow);
    EXPECT_EQ(status == BoundedReadStatus::Read, GetParam().usable);
    EXPECT_EQ(out, GetParam().usable ? "first line\nsecond line\n" : "kept");
  });
}

TEST_P(OutsideFile, HeadAndTailReadAtMostTheirBoundOfARegularFile) {
  WithoutWaiting([&] {
    std::string head;
    const bool huge = GetParam().kind == Kind::HugeSparse;
    const BoundedReadStatus head_status = ReadFileHead(path_, 5, head);
    EXPECT_EQ(head_status == BoundedReadStatus::Read, GetParam().usable || huge);
    if (head_status == BoundedReadStatus::Read) {
      EXPECT_EQ(head, huge ? std::string("x") + std::string(4, '\0') : "first");
    }
    std::string tail;
    std::uint64_t size = 0;
    const BoundedReadStatus tail_status = ReadFileTail(path_, 5, tail, size);
    EXPECT_EQ(tail_status == BoundedReadStatus::Read, GetParam().usable || huge);
    if (tail_status == BoundedReadStatus::Read) {
      EXPECT_EQ(tail, huge ? std::string(5, '\0') : "line\n");
      // The two lines are 11 + 12 = 23 bytes. The size is that of the whole file, not of the 5
      // bytes returned.
      EXPECT_EQ(size, huge ? kHugeBytes : 23u);
    }
  });
}

TEST_P(OutsideFile, StreamOpensOnlyARegularFile) {
  WithoutWaiting([&] {
    const bool huge = GetParam().kind == Kind::HugeSparse;
    InputFile in(path_);
    EXPECT_EQ(in.is_open(), GetParam().usable || huge);
    EXPECT_EQ(static_cast<bool>(in), GetParam().usable || huge);
    if (!in.is_open()) return;
    // Streamed in blocks: a huge file is never read whole.
    std::string block(5, '?');
    ASSERT_TRUE(in.read(block.data(), 5));
    EXPECT_EQ(block, huge ? std::string("x") + std::string(4, '\0') : "first");
    EXPECT_EQ(in.size(), huge ? kHugeBytes : 23u);
  });
}

TEST_P(OutsideFile, AppendingTakesOnlyARegularFileThatIsNoLink) {
  WithoutWaiting([&] {
    if (GetParam().kind == Kind::HugeSparse) return;  // appending to it is no different from a small file
    {
      // The inner scope destroys the stream before anything is read back. The line is written even
      // if the open was refused, so the check of regular.txt covers that case too.
      OutputFile out(path_);
      EXPECT_EQ(out.is_open(), GetParam().appendable);
      out << "third line\n";
    }
    std::string text;
    // This is the file LinkToRegular points to. In the Regular case path_ is a separate copy,
    // which is read on its own further down.
    ASSERT_EQ(ReadBoundedFile(folder_ / "regular.txt", kBound, text, FinalLink::Follow), BoundedReadStatus::Read);
    if (GetParam().kind != Kind::Regular) {
      EXPECT_EQ(text, "first line\nsecond line\n") << "nothing reached the file a link names";
      return;
    }
    ASSERT_EQ(ReadBoundedFile(path_, kBound, text, FinalLink::Follow), BoundedReadStatus::Read);
    EXPECT_EQ(text, "first line\nsecond line\nthird line\n");
  });
}

// The names end up in the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, OutsideFile,
                         ::testing::Values(Case{"Regular", Kind::Regular, true, true},
                                           Case{"LinkToRegular", Kind::LinkToRegular, true, false},
                                           Case{"Fifo", Kind::Fifo, false, false},
                                           Case{"LinkToFifo", Kind::LinkToFifo, false, false},
                                           Case{"DevZero", Kind::Device, false, false},
                                           Case{"Folder", Kind::Folder, false, false},
                                           Case{"HugeSparse", Kind::HugeSparse, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OutputFileTest, CreatesAMissingFileAndStartsAnewWhenAsked) {
  const fs::path folder = fs::temp_directory_path() / ("quenmark-output-file-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path path = folder / "events.jsonl";
  { OutputFile(path) << "one\n"; }
  { OutputFile(path) << "two\n"; }
  std::string text;
  ASSERT_EQ(ReadBoundedFile(path, kBound, text, FinalLink::Follow), BoundedReadStatus::Read);
  // The second stream used the default mode and kept "one"; Recreate below drops both lines.
  EXPECT_EQ(text, "one\ntwo\n");
  { OutputFile(path, OutputMode::Recreate) << "three\n"; }
  ASSERT_EQ(ReadBoundedFile(path, kBound, text, FinalLink::Follow), BoundedReadStatus::Read);
  EXPECT_EQ(text, "three\n");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quenmark::platform
