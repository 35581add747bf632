// The heap watch through the real program on the stand-in title's start
// screen, under a private X server: the title frees a 12 KiB and a 4 KiB
// block each frame, and once, inside the watch window a resolved texture lock
// opens, writes twice into the large block it has just freed. An outside
// reader (python3) checks "heap-watch.json".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "program_runner.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;
using quenmark::testing::TestFolder;

constexpr const char* kJournalReader = R"(
import json, sys
d = json.load(open(sys.argv[1]))
e = d["entries"]
assert d["qpc_frequency"] > 0 and d["events"] == len(e), d["events"]
block = 0xA05F8000
lock = [i for i, x in enumerate(e) if x["kind"] == 5]
assert len(lock) == 1 and e[lock[0] + 1]["kind"] == 6, lock
assert all(x["kind"] == 1 for x in e[:lock[0]]), "no page protected before the window opens"
free, protect, write = e[lock[0] + 2 : lock[0] + 5]
assert (free["kind"], free["guest"], free["size"]) == (1, block, 12288), free
assert (protect["kind"], protect["guest"], protect["size"]) == (2, block + 4096, 4096), "only +4096..+8192"
assert (write["kind"], write["guest"], write["free_seq"]) == (4, block + 0x1010, protect["free_seq"]), write
assert write["rip"] != 0 and write["frames"][0] == write["rip"], write
assert [x["kind"] for x in e].count(4) == 1, "the second write is not watched"
lifts = [x for x in e if x["kind"] == 3]
assert lifts and all((x["guest"], x["size"], x["lr"]) == (block + 4096, 4096, 0x82108240) for x in lifts), lifts
assert e.index(lifts[0]) > lock[0] + 5, "the page the write lifted is not lifted again"
assert all(x["guest"] < 0xA05FB000 for x in e if x["kind"] not in (5, 6)), "under 8 KiB nothing"
)";

TEST(HeapWatchProgram, AStaleWriteIntoAFreedBlockIsJournaledOnceAndLands) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  const fs::path frames = folder.path / "frames", home = folder.path / "home";
  fs::create_directories(frames);
  fs::create_directories(home);
  ProgramOptions options;
  options.environment = {{"HOME", home.string()},
                         {"QUENMARK_STANDIN_SCENE", "start"},
                         {"QUENMARK_STANDIN_HEAP", "stale-write"},
                         // The watch's file is rewritten every 3 s: the run
                         // lasts past the first rewrite after the stale write.
                         {"QUENMARK_STANDIN_FRAMES", "240"},
                         {"VANTOR_NATIVE_HEAP_WATCH", "1"},
                         {"VANTOR_NATIVE_FRAME_DIR", frames.string()},
                         {"VANTOR_NATIVE_DIAGNOSTICS", std::nullopt}};
  const fs::path log = folder.path / "quenmark.log", output = folder.path / "output.txt";
  const Outcome outcome =
      RunProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + (folder.path / "data").string(),
                  "--log_file=" + log.string(), "--show_startup_menu=false", "--check_for_updates=false",
                  "--crash_reporting=false"},
                 output, options);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << outcome.code << ReadText(output) << ReadText(log);
  const fs::path journal = frames / "heap-watch.json";
  ASSERT_TRUE(fs::exists(journal)) << ReadText(log);
  const std::string command = "python3 -c '" + std::string(kJournalReader) + "' '" + journal.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
