/*
 * Checks how a chosen game location is probed and how it is then written to the configuration.
 * GameChoice runs a probe function in the background: Start() accepts a path, Take() hands over
 * the result once it is there, and until then no second path is accepted. The tests pass in their
 * own probes and clock, so outcome and timing are fixed. SaveGameRoot() is tested on real files in
 * a scratch folder, where a refusal must leave the file's bytes as they were.
 */
#include "menu/game_choice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quenmark::menu {
namespace {

using game_files::ProbeResult;
using game_files::Status;

// Owns a temporary folder with a random name, so parallel runs do not collide. Removal uses the
// error_code overload, since an exception leaving the destructor would end the program.
struct Folder {
  Folder() : path(std::filesystem::temp_directory_path() / ("game-choice-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls for about two seconds (1000 times 2 ms). On timeout it records a failure and returns an
// empty result, because ASSERT macros cannot be used in a function that returns a value.
GameChoice::Result Wait(GameChoice& choice) {
  for (int i = 0; i < 1000; ++i) {
    if (std::optional<GameChoice::Result> result = choice.Take()) return *result;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "the probe never ended";
  return {};
}

TEST(GameChoiceTest, ReadyChoicesKeepTheImageOrTheExecutablesFolder) {
  Folder folder;
  std::filesystem::create_directories(folder.path / "game");
  std::ofstream(folder.path / "game" / "default.xex") << "x";
  std::ofstream(folder.path / "disc.iso") << "x";
  const struct {
    std::filesystem::path chosen;
    ProbeResult probe;
    std::filesystem::path kept;
  } cases[] = {
      {folder.path / "game" / "." / "default.xex", {Status::kReady, false, 1, "d"}, folder.path / "game"},
      {folder.path / "game", {Status::kReady, false, 1, "d"}, folder.path / "game"},
      {folder.path / "disc.iso", {Status::kReady, true, 1, "d"}, folder.path / "disc.iso"},
      // Not ready: the path as given.
      {folder.path / "game" / "." / "default.xex", {Status::kOtherVersion, false, 1, "d"},
       folder.path / "game" / "." / "default.xex"},
  };
  for (const auto& c : cases) {
    GameChoice choice([&c](const std::filesystem::path&) { return c.probe; });
    ASSERT_TRUE(choice.Start(c.chosen));
    const GameChoice::Result result = Wait(choice);
    EXPECT_EQ(result.path, c.kept) << c.chosen;
    EXPECT_EQ(result.probe.status, c.probe.status);
    // Taking the result is what frees the object for another choice.
    EXPECT_FALSE(choice.Outstanding());
  }
}

TEST(GameChoiceTest, OneProbeAtATimeWaitMarkAfterAQuarterSecondAndFailuresUnreadable) {
  // The probe spins on this flag from another thread, hence the atomic. It is declared before
  // choice, as is now, because both lambdas hold references to them.
  std::atomic<bool> release{false};
  int64_t now = 0;
  GameChoice choice(
      [&release](const std::filesystem::path&) -> ProbeResult {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("device gone");
      },
      [&now] { return now; });
  ASSERT_TRUE(choice.Start("/somewhere"));
  EXPECT_FALSE(choice.Start("/elsewhere")) << "a second choice waits for the first result";
  // The clock counts nanoseconds and the limit is inclusive: 249,999,999 is still too early and
  // 250,000,000 is a quarter second.
  now = 249'999'999;
  EXPECT_FALSE(choice.IsWaiting());
  now = 250'000'000;
  EXPECT_TRUE(choice.IsWaiting());
  EXPECT_FALSE(choice.Take().has_value());
  // Releasing the probe makes it throw. The exception must not escape its thread; it comes back as
  // an unreadable result with an empty path.
  release = true;
  const GameChoice::Result result = Wait(choice);
  EXPECT_EQ(result.probe.status, Status::kUnreadable);
  EXPECT_TRUE(result.path.empty());
  EXPECT_FALSE(choice.IsWaiting());
}

TEST(SaveGameRootTest, KeepsOtherKeysAndNeverReplacesWhatItCannotRead) {
  Folder folder;
  const std::filesystem::path config = folder.path / "quenmark.toml";
  std::string error;
  // No file yet: one holding only the key.
  ASSERT_TRUE(SaveGameRoot(config, "/games/Corvanth \"1\"", error)) << error;
  // Appending directly works only if the saved file ends in a line break. The added key and table
  // must survive the second save, which may change nothing but the game root.
  std::ofstream(config, std::ios::app) << "frame_rate = 60\n[quenmark]\nname = 'x'\n";
  ASSERT_TRUE(SaveGameRoot(config, "/games/other", error)) << error;
  // The file is parsed by Python's tomllib, not by the library that wrote it, so a shared
  // misreading cannot hide. The script uses single quotes only, because the shell command wraps it
  // in double quotes.
  const std::string check = "import tomllib,sys; d=tomllib.load(open(sys.argv[1],'rb')); "
                            "sys.exit(0 if d=={'custom_game_root':'/games/other','frame_rate':60,'quenmark':{'name':'x'}}"
                            " else 1)";
  EXPECT_EQ(std::system(("python3 -c \"" + std::string(check) + "\" '" + config.string() + "'").c_str()), 0)
      << Read(config);
  EXPECT_FALSE(std::filesystem::exists(folder.path / "quenmark.toml.tmp"));

  const struct {
    const char* name;
    bool directory;
    const char* content;
    // An empty text means that any message will do, as long as there is one.
    const char* error;
  } refusals[] = {
      {"broken.toml", false, "frame_rate = = 1\n", ""},
      {"folder.toml", true, "", "Could not read the configuration"},
      {"bytes.toml", false, "frame_rate = 60\n", ""},
      // The TOML library would write this hand-quoted key bare, unreadable.
      {"apostrophe.toml", false, "\"keyb'nd_rstick_d\" = \"\"\n", "Could not write the configuration"},
  };
  for (const auto& r : refusals) {
    const std::filesystem::path target = folder.path / r.name;
    if (r.directory) {
      std::filesystem::create_directories(target);
    } else {
      std::ofstream(target) << r.content;
    }
    // Cleared so that a message from the previous case cannot pass for this one.
    error.clear();
    // A location named in bytes that are not UTF-8 cannot be stored in TOML.
    const std::filesystem::path chosen = std::string(r.name) == "bytes.toml" ? "/games/\xC3\x28" : "/games/x";
    EXPECT_FALSE(SaveGameRoot(target, chosen, error)) << r.name;
    EXPECT_FALSE(error.empty()) << r.name;
    if (*r.error) {
      EXPECT_EQ(error, r.error);
    }
    if (!r.directory) {
      EXPECT_EQ(Read(target), r.content) << "the file stays as it was";
    }
    // A refused save must not leave its temporary file next to the configuration either.
    EXPECT_FALSE(std::filesystem::exists(folder.path / (std::string(r.name) + ".tmp")));
  }
}

}  // namespace
}  // namespace quenmark::menu
