/*
 * Takes a Runtime from setup to the end of a title, using a tiny title whose XEX, image record and
 * function table agree on one entry address. The first test loads it from a game folder and then
 * from a disc image, and runs its main thread; the second checks that nothing can be launched
 * without an executable. Each test works in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "vantor/function_dispatcher.h"
#include "vantor/runtime.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/xthread.h"
#include "vantor/vfs/virtual_file_system.h"

namespace vantor::test {
namespace {

using namespace vantor::system;
using quenmark::fixtures::Bytes;

// Grows over both passes of the launch test, which therefore compares it with the count before the
// resume.
std::atomic<uint32_t> entry_runs{0};
// Runs as the title's entry point; the 3 left in r3 becomes the exit code of the main thread.
void TitleEntry(PPCContext& ctx, uint8_t*) {
  ++entry_runs;
  ctx.r3.u64 = 3;
}

// The entry with the null host pointer ends the table, since the image record carries no count.
const PPCFuncMapping kTitleFunctions[] = {{0x82001000u, TitleEntry}, {0, nullptr}};

PPCImageInfo TitleImage() {
  PPCImageInfo image{};
  image.code_base = 0x82001000u;
  image.code_size = 0x1000u;
  image.image_base = 0x82000000u;
  image.image_size = 0x10000u;
  image.func_mappings = kTitleFunctions;
  return image;
}

// The entry point has to be the address mapped in kTitleFunctions, or the launch would not reach
// TitleEntry.
Bytes TitleXex() {
  quenmark::fixtures::XexOptions options;
  options.entry_point = 0x82001000u;
  options.title_id = 0x4A3C91B2u;
  return quenmark::fixtures::BuildXex(options);
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs at the same time, and the tests of one run, out of each
    // other's files.
    folder_ = std::filesystem::temp_directory_path() /
              ("vantor_runtime_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    // The game folder starts empty, which the test without an executable relies on.
    std::filesystem::create_directories(folder_ / "game");
    std::filesystem::create_directories(folder_ / "user");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void Write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::unique_ptr<Runtime> MakeRuntime(const std::filesystem::path& game) {
    return std::make_unique<Runtime>(game, folder_ / "user", folder_ / "update", folder_ / "cache", "");
  }

  std::filesystem::path folder_;
};

TEST_F(RuntimeTest, SetsUpLoadsTheTitleAndRunsItsMainThread) {
  for (const bool disc_image : {false, true}) {
    SCOPED_TRACE(disc_image ? "disc image" : "game folder");
    std::filesystem::path game = folder_ / "game";
    if (disc_image) {
      game = folder_ / "game.iso";
      Write(game, quenmark::fixtures::BuildDiscImage({{"default.xex", TitleXex()}}));
    } else {
      Write(game / "default.xex", TitleXex());
    }
    auto runtime = MakeRuntime(game);
    ASSERT_EQ(runtime->Setup(TitleImage(), RuntimeConfig{}), X_STATUS_SUCCESS);
    ASSERT_NE(runtime->kernel_state(), nullptr);
    EXPECT_NE(runtime->virtual_membase(), nullptr);
    EXPECT_NE(runtime->kernel_state()->content_manager(), nullptr);
    EXPECT_EQ(runtime->function_dispatcher()->GetFunction(0x82001000u), &TitleEntry);
    ASSERT_NE(runtime->file_system()->ResolvePath("game:\\default.xex"), nullptr);
    // A failed load must leave the runtime able to load the real executable next.
    EXPECT_NE(runtime->LoadXexImage("game:\\missing.xex"), X_STATUS_SUCCESS);
    ASSERT_EQ(runtime->LoadXexImage("game:\\default.xex"), X_STATUS_SUCCESS);
    EXPECT_EQ(runtime->kernel_state()->title_id(), 0x4A3C91B2u);
    XThread* main_thread = runtime->PrepareModuleLaunch();
    ASSERT_NE(main_thread, nullptr);
    EXPECT_TRUE(main_thread->main_thread());
    // The thread is handed over suspended, so the run count can be read before the entry point has
    // a chance to raise it.
    EXPECT_EQ(main_thread->suspend_count(), 1u);
    const uint32_t before = entry_runs.load();
    main_thread->Resume();
    EXPECT_EQ(main_thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
    EXPECT_EQ(main_thread->exit_code(), 3);
    EXPECT_EQ(entry_runs.load(), before + 1);
    main_thread->Release();
    // The title is ended while its runtime still exists; the next pass builds a new one.
    runtime->kernel_state()->TerminateTitle();
  }
}

TEST_F(RuntimeTest, WithoutAnExecutableThereIsNoMainThread) {
  auto runtime = MakeRuntime(folder_ / "game");
  EXPECT_EQ(runtime->PrepareModuleLaunch(), nullptr);  // before Setup
  ASSERT_EQ(runtime->Setup(TitleImage(), RuntimeConfig{}), X_STATUS_SUCCESS);
  EXPECT_NE(runtime->Setup(TitleImage(), RuntimeConfig{}), X_STATUS_SUCCESS);  // once only
  EXPECT_EQ(runtime->PrepareModuleLaunch(), nullptr);
}

}  // namespace
}  // namespace vantor::test
