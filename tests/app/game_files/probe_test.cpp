// The location probe over folders, named executables and disc images built
// from the shipped stand-in game, and the root search.
#include "game_files/probe.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "game_folder.h"
#include "program_runner.h"
#include "vantor/hash.h"

namespace quenmark::game_files {
namespace {

namespace fs = std::filesystem;
using testing::GameFiles;

std::string AsText(const fixtures::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The id is the caller's choice but the bytes are not the shipped ones, so the supported id leads
// to kOtherVersion and another id to kOtherGame.
std::string ForeignExecutable(uint32_t title_id) {
  fixtures::XexOptions options;
  options.title_id = title_id;
  return AsText(fixtures::BuildXex(options));
}

// The builder gets its own copy of the shipped files, so one row's changes never reach the next.
struct LocationCase {
  const char* name;
  // Builds the location under the folder and answers its path.
  std::function<fs::path(const fs::path&, GameFiles)> make;
  Status status;
  bool is_image;
  uint32_t title_id;  // 1: the executable's id is not checked
};

fs::path Folder(const fs::path& root, const GameFiles& files) {
  testing::WriteFolder(root / "game", files);
  return root / "game";
}

fs::path Image(const fs::path& root, const GameFiles& files) {
  testing::WriteImage(root / "game.iso", files);
  return root / "game.iso";
}

// Takes the map by value, so a caller can still read the removed entry from its own map, as the
// row with DEFAULT.XEX does.
GameFiles Without(GameFiles files, const std::string& name) {
  files.erase(name);
  return files;
}

GameFiles With(GameFiles files, const std::string& name, std::string bytes) {
  files[name] = std::move(bytes);
  return files;
}

TEST(GameLocationProbe, JudgesEveryKindOfLocation) {
  const LocationCase cases[] = {
      {"missing location", [](const fs::path& root, GameFiles) { return root / "absent"; }, Status::kUnreadable, false, 0},
      {"empty folder", [](const fs::path& root, GameFiles) {
         // The folder exists and can be read, so the answer is kNotXbox360 and not kUnreadable.
         fs::create_directories(root / "empty");
         return root / "empty";
       }, Status::kNotXbox360, false, 0},
      {"default.xex is a folder", [](const fs::path& root, GameFiles) {
         fs::create_directories(root / "game" / "default.xex");
         return root / "game";
       }, Status::kNotXbox360, false, 0},
      {"complete folder", [](const fs::path& root, GameFiles files) { return Folder(root, files); }, Status::kReady, false,
       kSupportedTitleId},
      {"executable named in capitals", [](const fs::path& root, GameFiles files) {
         // The lower-case file is left out, so only the capital spelling can be found. This row
         // answers the executable's own path, and the required files are to be found beside it.
         testing::WriteFolder(root / "game", Without(files, "default.xex"));
         testing::WriteBytes(root / "game" / "DEFAULT.XEX", files["default.xex"]);
         return root / "game" / "DEFAULT.XEX";
       }, Status::kReady, false, kSupportedTitleId},
      {"required name in capitals", [](const fs::path& root, GameFiles files) {
         const std::string shader = files["xeshader.sdb"];
         testing::WriteFolder(root / "game", Without(files, "xeshader.sdb"));
         testing::WriteBytes(root / "game" / "XESHADER.SDB", shader);
         return root / "game";
       }, Status::kReady, false, kSupportedTitleId},
      {"empty required file", [](const fs::path& root, GameFiles files) {
         return Folder(root, With(files, "soundxe.fat", ""));
       }, Status::kIncomplete, false, kSupportedTitleId},
      {"required file only in a subfolder", [](const fs::path& root, GameFiles files) {
         const std::string sound = files["soundxe.fat"];
         // The bytes are intact and only their place is wrong: a file of the same name further
         // down does not stand in for the required one.
         return Folder(root, With(Without(files, "soundxe.fat"), "sound/soundxe.fat", sound));
       }, Status::kIncomplete, false, kSupportedTitleId},
      {"supported title, other build", [](const fs::path& root, GameFiles files) {
         return Folder(root, With(files, "default.xex", ForeignExecutable(kSupportedTitleId)));
       }, Status::kOtherVersion, false, kSupportedTitleId},
      {"another title", [](const fs::path& root, GameFiles files) {
         return Folder(root, With(files, "default.xex", ForeignExecutable(0x41560817u)));
       }, Status::kOtherGame, false, 0x41560817u},
      {"file that is no disc image", [](const fs::path& root, GameFiles) {
         testing::WriteBytes(root / "notes.txt", std::string(4096, 'x'));
         return root / "notes.txt";
       }, Status::kNotXbox360, false, 0},
      {"complete disc image", [](const fs::path& root, GameFiles files) { return Image(root, files); }, Status::kReady, true,
       kSupportedTitleId},
      {"disc image of another title", [](const fs::path& root, GameFiles files) {
         return Image(root, With(files, "default.xex", ForeignExecutable(0x41560817u)));
       }, Status::kOtherGame, true, 0x41560817u},
      {"disc image without default.xex", [](const fs::path& root, GameFiles files) {
         // An image without the executable is still recognised as a disc, hence kOtherGame with id
         // 0, where the empty folder above gives kNotXbox360.
         return Image(root, Without(files, "default.xex"));
       }, Status::kOtherGame, true, 0},
      {"disc image lacking a required file", [](const fs::path& root, GameFiles files) {
         return Image(root, Without(files, "brevo.dll"));
       }, Status::kIncomplete, true, kSupportedTitleId},
  };
  const GameFiles shipped = testing::ShippedGame();
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows reuse the names "game" and "game.iso", so each needs a fresh folder; a file left by an
    // earlier row could complete a folder meant to lack it.
    testing::TestFolder folder;
    const ProbeResult result = Probe(c.make(folder.path, shipped));
    // Comparing the names instead of the enum values makes a failure readable.
    EXPECT_EQ(StatusName(result.status), StatusName(c.status));
    EXPECT_EQ(result.is_image, c.is_image);
    EXPECT_EQ(result.title_id, c.title_id);
    EXPECT_EQ(result.digest.empty(), c.title_id == 0);  // every case that reads an executable has an id
  }
}

TEST(GameLocationProbe, ShippedExecutableCarriesTheExpectedDigest) {
  const std::string executable = testing::ShippedGame()["default.xex"];
  // Only the executable's bytes are passed, so kReady here says nothing about the required files.
  // The flag is expected back as is_image.
  const ProbeResult result = IdentifyExecutable({reinterpret_cast<const uint8_t*>(executable.data()), executable.size()}, true);
  EXPECT_EQ(result.status, Status::kReady);
  EXPECT_TRUE(result.is_image);
  EXPECT_EQ(result.digest, ExpectedExecutableDigest());
  EXPECT_EQ(result.digest.size(), 32u);
}

// An XEX2 header of `size` bytes holding `records` optional-header records,
// the execution-info one (when asked) pointing at `info`.
std::vector<uint8_t> Header(size_t size, uint32_t records, bool with_info, uint32_t info) {
  std::vector<uint8_t> data(size, 0);
  // Writes a big-endian word and drops the bytes that fall past the end, so short headers can be
  // built without overrunning: with size 23, the count at 20 loses its last byte.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4 && at + i < data.size(); ++i) data[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  if (size >= 4) data[0] = 'X', data[1] = 'E', data[2] = 'X', data[3] = '2';
  put(20, records);
  if (with_info) {
    // Records start at 24 and take 8 bytes each. Only the first is filled in; any others that are
    // counted stay zero.
    put(24, 0x00040006u);
    put(28, info);
    // The title id sits 12 bytes into the execution info, so info 64 puts it at bytes 76 to 79.
    put(info + 12, kSupportedTitleId);
  }
  return data;
}

TEST(GameLocationProbe, ExecutableHeadersThatHoldNoTitleId) {
  struct HeaderCase {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t title_id;
  };
  std::vector<uint8_t> other_magic = Header(256, 1, true, 64);
  // Everything else stays well formed, so the magic alone must cause the refusal.
  other_magic[3] = '1';
  // Sizes are picked so that each row fails for one reason. 23 is one byte short of the 24-byte
  // header. 4097 records need 24 + 8 * 4097 = 32800 bytes, which fit in 40000, so only the count
  // is wrong. Ten records need 104 bytes and 100 are given. Info at 250 would put the id at 262,
  // past the end at 256.
  const HeaderCase cases[] = {
      {"well formed", Header(256, 1, true, 64), kSupportedTitleId},
      {"shorter than the header", Header(23, 1, false, 0), 0},
      {"other magic", other_magic, 0},
      {"no records", Header(256, 0, false, 0), 0},
      {"more than 4096 records", Header(40000, 4097, true, 64), 0},
      {"too short for its records", Header(100, 10, true, 64), 0},
      {"no execution-info record", Header(256, 1, false, 0), 0},
      {"execution info beyond the data", Header(256, 1, true, 250), 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeResult result = IdentifyExecutable(c.data, false);
    EXPECT_EQ(result.title_id, c.title_id);
    // Even the well formed header gives kOtherVersion, since its bytes are not the shipped
    // executable's.
    EXPECT_EQ(result.status, c.title_id ? Status::kOtherVersion : Status::kOtherGame);
    // The digest covers all the bytes given, also when the header is refused.
    EXPECT_EQ(result.digest, vantor::hash_bytes(c.data.data(), c.data.size()));
  }
}

// The image's own directory names the executable's size; a size beyond the
// image is refused before anything is allocated for it (this runtime's image
// device already turns such an image away when it opens it).
TEST(GameLocationProbe, ImageEntryLargerThanItsImageIsRefused) {
  testing::TestFolder folder;
  const fs::path image = Image(folder.path, testing::ShippedGame());
  std::string bytes = testing::ReadText(image);
  // Takes the first match, so the directory entry must come before any other copy of this text in
  // the image.
  const size_t name = bytes.find("default.xex");
  ASSERT_NE(name, std::string::npos);
  // The entry's 4-byte size ends two bytes before the name. It becomes F0 F0 F0 FF, about 4 GB in
  // either byte order and so far larger than the image.
  for (int i = 0; i < 4; ++i) bytes[name - 6 + i] = static_cast<char>(0xF0 | (i == 3 ? 0x0F : 0));
  testing::WriteBytes(image, bytes);
  const ProbeResult result = Probe(image);
  // Either status will do, because the image may be turned away on opening or later, when its
  // executable is looked up.
  EXPECT_TRUE(result.status == Status::kOtherGame || result.status == Status::kNotXbox360) << StatusName(result.status);
  EXPECT_TRUE(result.digest.empty());
  EXPECT_EQ(result.title_id, 0u);
}

TEST(GameLocationProbe, StatusTextsCoverEveryValue) {
  // A text's position is the numeric value of its status, so reordering the enum means reordering
  // this list. Values 4 and 6 share a text.
  const char* texts[] = {"ready", "other-version", "other-game", "not-xbox360", "unreadable", "incomplete", "unreadable"};
  for (uint32_t value = 0; value < 7; ++value) EXPECT_EQ(StatusName(static_cast<Status>(value)), texts[value]);
}

TEST(GameRootSearch, PrefersAReadyCandidateOverAnEarlierOne) {
  testing::TestFolder folder;
  const fs::path base = folder.path / "a" / "b" / "c";
  // Nothing exists under the test folder yet. The search also looks in parent folders, so this
  // relies on no "game" folder lying above it.
  EXPECT_TRUE(FindGameRoot(base).empty());
  // An empty folder is not ready, yet it is the answer as long as no better candidate exists.
  fs::create_directories(base / "game");
  EXPECT_EQ(FindGameRoot(base), fs::canonical(base / "game"));
  // This complete copy lies three levels above the base and wins over the nearer empty one.
  testing::WriteFolder(folder.path / "game", testing::ShippedGame());
  EXPECT_EQ(FindGameRoot(base), fs::canonical(folder.path / "game"));
}

}  // namespace
}  // namespace quenmark::game_files
