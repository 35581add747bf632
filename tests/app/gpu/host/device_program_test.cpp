// The title's device through the real program: the stand-in title creates its
// Direct3D device with the native renderer on, and the journal holds every
// step in order with the values the steps prove. Then one step at a time is
// broken in the title (QUENMARK_STANDIN_MUTATE) and the program must stop
// with that step's reason and exit code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "strict_journal_reader.h"
#include "test_support.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::RunCommand;
using incident_tests::ShellQuote;
using incident_tests::XvfbRun;

// What one run leaves behind, copied out of the temporary folder so a test can inspect it after
// RunTitle has returned. The two codes start at -1, so a result that was never filled in does not
// look like a clean exit.
struct TitleRun {
  int code = -1;
  std::string output;
  // Holds only the journal lines that parse as JSON, in file order. A damaged line is missing here
  // without notice, which is why the separate journal check is kept beside it.
  std::vector<nlohmann::json> records;
  std::string journal_check;
  int journal_check_code = -1;
};

// on_display: the program runs on the caller's X display rather than a private X server.
TitleRun RunTitle(const std::string& mutation, const std::string& environment = "", bool on_display = false,
                  const std::string& argument = "") {
  // Journal, log and data folder all lie under this folder, so runs share no files. Its lifetime
  // ends with this function, so everything a test needs is read into the result first.
  incident_tests::TempFolder folder;
  const fs::path journal = folder.Path() / "journal.jsonl";
  // The command is built left to right as a shell line: an optional X server wrapper, env with its
  // NAME=value words, timeout, then the program. The order matters because env takes assignments
  // only up to the first word that is not one.
  std::string command =
      on_display ? "env ASAN_OPTIONS=detect_leaks=0 VANTOR_NATIVE_DIAGNOSTICS=1 "
                 : XvfbRun(folder.Path()) + "env ASAN_OPTIONS=detect_leaks=0 VANTOR_NATIVE_DIAGNOSTICS=1 ";
  // An empty mutation adds no assignment, so the title runs unbroken.
  if (!mutation.empty()) command += "QUENMARK_STANDIN_MUTATE=" + ShellQuote(mutation) + " ";
  // Goes in unquoted so that one string can carry several assignments. It must end with a space:
  // "QUENMARK_STANDIN_FRAMES=3 " works, while without the space the value would run into the next
  // word and become "3timeout".
  command += environment;
  // Ends a program that hangs after 120 seconds, so a stuck run fails its test instead of blocking
  // the suite.
  command += "timeout 120 ";
  // Each word is quoted by itself, so a folder name with spaces or shell characters stays one
  // argument.
  for (const std::string& word :
       {std::string(QUENMARK_PROGRAM), std::string("--game_data_root=" GAME_FOLDER), std::string("--show_startup_menu=false"),
        "--data_root=" + (folder.Path() / "data").string(), "--log_file=" + (folder.Path() / "quenmark.log").string(),
        "--native_renderer_bootstrap_path=" + journal.string()}) {
    command += ShellQuote(word) + " ";
  }
  if (!argument.empty()) command += ShellQuote(argument);
  TitleRun run;
  run.code = RunCommand(command, run.output);
  // Console text and log file end up in one string, so a test can search for a message without
  // knowing which of the two received it. The log can be read only now, after the program has
  // ended.
  run.output += ReadFile(folder.Path() / "quenmark.log");
  // Checks the raw file, not the parsed records: the loop below drops lines that are not JSON, so
  // the records alone could not show a broken journal.
  run.journal_check_code =
      RunCommand("python3 -c " + ShellQuote(kStrictJournalReader) + " " + ShellQuote(journal.string()), run.journal_check);
  std::istringstream lines(ReadFile(journal));
  std::string line;
  while (std::getline(lines, line)) {
    // parse throws on bad input, so accept tests the line first. A line cut short by a stop is
    // then skipped and the rest of the journal stays usable.
    if (nlohmann::json::accept(line)) run.records.push_back(nlohmann::json::parse(line));
  }
  return run;
}

// Returns the first record of the kind, or null if there is none, so callers assert on the pointer
// before using it. It points into the caller's vector and is valid only as long as that is
// unchanged. Every record must be an object with a kind, because operator[] on a const object
// cannot add a missing key.
const nlohmann::json* Find(const std::vector<nlohmann::json>& records, const std::string& kind) {
  for (const auto& record : records) {
    if (record["kind"] == kind) return &record;
  }
  return nullptr;
}

// The image of default.xex (basic compression: data blocks and zero runs).
std::vector<std::uint8_t> TitleImage() {
  std::ifstream in(GAME_FOLDER "/default.xex", std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reads four bytes as a big-endian number: 00 00 03 FF gives 0x3FF. Each of the first three
  // bytes is widened before its shift, so the top byte cannot land in a sign bit.
  auto word = [&](std::size_t at) {
    return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 | std::uint32_t{file[at + 2]} << 8 |
           file[at + 3];
  };
  const std::uint32_t data = word(0x08);
  std::uint32_t format = 0;
  // The word at 0x14 counts eight-byte entries that start at 0x18, each a key followed by its
  // value. Entry 1, for example, has its key at 0x20 and its value at 0x24. The value under key
  // 0x3FF is used below as the file offset of the block list.
  for (std::uint32_t i = 0; i < word(0x14); ++i) {
    if (word(0x18 + 8 * i) == 0x000003FFu) format = word(0x1C + 8 * i);
  }
  std::vector<std::uint8_t> image;
  std::size_t position = data;
  // The list starts with its own size in bytes, and the pairs follow eight bytes in. A size of 24
  // gives pairs at format + 8 and format + 16, so two blocks.
  for (std::uint32_t at = format + 8; at < format + word(format); at += 8) {
    image.insert(image.end(), file.begin() + static_cast<std::ptrdiff_t>(position),
                 file.begin() + static_cast<std::ptrdiff_t>(position + word(at)));
    position += word(at);
    // The zero run is not stored in the file, so the image grows by both lengths but the file
    // position only by the first. A pair of 0x100 and 0x50 adds 0x150 bytes to the image and moves
    // the position by 0x100.
    image.resize(image.size() + word(at + 4), 0);
  }
  return image;
}

// The scene's pair, then the start screen's pair of the same sizes.
// A bootstrap switch spelt in an unusual way counts as off, and the bootstrap's
// configuration check stops the start: the warning read before the log opened
// still reaches the output.
TEST(DeviceProgram, AMisspeltBootstrapSwitchIsReportedBeforeTheStop) {
  // The capital T is the unusual spelling. The bootstrap itself is switched on by the argument, so
  // the start gets as far as the configuration check.
  const TitleRun run = RunTitle("", "VANTOR_NATIVE_RENDERER_BOOTSTRAP_INITIALIZE_ENGINES=True ", false,
                                "--native_renderer_bootstrap=true");
  EXPECT_EQ(run.code, 88) << run.output;
  // The message names the setting in lower case without the VANTOR_ prefix and quotes the value
  // exactly as it was written.
  EXPECT_NE(run.output.find("Setting native_renderer_bootstrap_initialize_engines does not understand 'True'"),
            std::string::npos)
      << run.output;
}

// Births alternate between vertex shader and its partner, and both pairs have the same sizes, so i
// % 2 picks the expected row. The generation counts from 1 across all four: birth 2 is a vertex
// shader of sizes 72 and 36 with generation 3.
TEST(DeviceProgram, TheTitlesShadersAreNotedAtTheirBirth) {
  const TitleRun run = RunTitle("");
  ASSERT_EQ(run.code, 0) << run.output;
  std::vector<const nlohmann::json*> births;
  for (const auto& record : run.records) {
    if (record["kind"] == "native-d3d-shader-birth") births.push_back(&record);
  }
  // Must be an ASSERT, since the loop below indexes four births without a further check.
  ASSERT_EQ(births.size(), 4u);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{72, 36}, {112, 24}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& birth = *births[i];
    EXPECT_EQ(birth["vertex"], i % 2 == 0);
    EXPECT_EQ(birth["read"], true);
    EXPECT_EQ(birth["virtual_size"], sizes[i % 2].first);
    EXPECT_EQ(birth["code_size"], sizes[i % 2].second);
    EXPECT_EQ(birth["generation"], i + 1);
  }
}

// Like Find, but keeps every match in journal order and gives an empty vector when there is none.
// The pointers refer to the caller's records, so the run must outlive them.
std::vector<const nlohmann::json*> All(const std::vector<nlohmann::json>& records, const std::string& kind) {
  std::vector<const nlohmann::json*> found;
  for (const auto& record : records) {
    if (record["kind"] == kind) found.push_back(&record);
  }
  return found;
}

// The scene's resources and three frames of its tiled scene on Vulkan, with
// the validation layer watching.
TEST(DeviceProgram, TheTitlesSceneIsMadeAndTiledOnTheEngine) {
  const TitleRun run =
      RunTitle("", "QUENMARK_STANDIN_FRAMES=3 VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation VK_LOADER_DEBUG=layer ");
  ASSERT_EQ(run.code, 0) << run.output;
  // Proves that the layer was really loaded. Without this line the missing "Validation Error"
  // below would also be true of a run with no validation at all.
  EXPECT_NE(run.output.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
  const auto surfaces = All(run.records, "native-d3d-surface");
  ASSERT_EQ(surfaces.size(), 2u);
  for (const auto* surface : surfaces) {
    EXPECT_EQ((*surface)["engine"]["created"], true) << surface->dump();
    EXPECT_EQ((*surface)["width"], 1280);
    EXPECT_EQ((*surface)["height"], 256);
  }
  const auto textures = All(run.records, "native-d3d-texture");
  ASSERT_EQ(textures.size(), 2u);
  // Only this stretch of the header is compared; the bytes around it may differ from run to run.
  EXPECT_NE((*textures[0])["header_hex"].get<std::string>().find("80800002a01100860007e03f01000d1000000000"),
            std::string::npos);
  EXPECT_NE((*textures[1])["header_hex"].get<std::string>().find("8a000002a02000860059e4ff01000d1000000000"),
            std::string::npos);
  const auto begins = All(run.records, "native-d3d-begin-tiling");
  // Three frames give three begins, three ends and six backings, which is two backings for each
  // frame.
  ASSERT_EQ(begins.size(), 3u);
  EXPECT_EQ((*begins[0])["max"], nlohmann::json::parse("[1280,720]"));
  const auto backings = All(run.records, "native-d3d-tiling-backing");
  ASSERT_EQ(backings.size(), 6u);
  for (const auto* backing : backings) EXPECT_EQ((*backing)["size"], nlohmann::json::parse("[1280,720]"));
  const auto clears = All(run.records, "native-d3d-clear");
  ASSERT_FALSE(clears.empty());
  EXPECT_EQ((*clears[0])["source"], "BeginTiling");
  EXPECT_EQ((*clears[0])["engine"]["cleared"], true);
  const auto resolves = All(run.records, "native-d3d-resolve");
  ASSERT_FALSE(resolves.empty());
  // The resolve must write to the second texture the title made, matched by the header value that
  // both records carry.
  EXPECT_EQ((*resolves[0])["dest"], (*textures[1])["header"]);
  EXPECT_EQ((*resolves[0])["engine"]["resolved"], true);
  EXPECT_EQ(All(run.records, "native-d3d-end-tiling").size(), 3u);
}

// Ends with a space, so it can stand before or after other assignments in the environment string.
constexpr const char* kValidation = "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation VK_LOADER_DEBUG=layer ";

// The scene's quad drawn by Vulkan in each of the three frames, on a real
// window, with the validation layer watching.
TEST(StandInVulkanDraw, TheQuadIsDrawnInEveryScene) {
  // With on_display set, RunTitle starts no X server, so this one has to be up before the run and
  // stay up until it ends.
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  const TitleRun run =
      RunTitle("", std::string("QUENMARK_STANDIN_FRAMES=3 ") + kValidation, true, "--native_backend=vulkan");
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
  const auto* cache = Find(run.records, "native-d3d-shader-cache");
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ((*cache)["entries"], 6);
  EXPECT_EQ((*cache)["loaded"], true);
  const auto* mode = Find(run.records, "native-d3d-translation-mode");
  ASSERT_NE(mode, nullptr);
  // An ordinary run translates without deferral; the measurement run in the next test expects the
  // opposite value from the same record.
  EXPECT_EQ((*mode)["deferred"], false);
  const auto draws = All(run.records, "native-d3d-draw-indexed");
  ASSERT_EQ(draws.size(), 3u) << run.output;
  for (const auto* draw : draws) {
    EXPECT_EQ((*draw)["ps_key"], "ps-002C5E01") << draw->dump();
    EXPECT_EQ((*draw)["engine"]["drawn"], true) << draw->dump();
  }
  // No draw may have been turned away by a guard, in addition to the three that reached the
  // engine.
  EXPECT_TRUE(All(run.records, "native-d3d-draw-guard").empty()) << run.output;
}

// A measurement run translates on its own thread and still ends cleanly.
TEST(StandInVulkanDraw, AMeasurementRunTranslatesDeferred) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  // Only the swap count sets this run apart from an ordinary one; no switch for deferral is
  // passed, so the mode must follow from measuring.
  const TitleRun run = RunTitle("", std::string(kValidation) + "VANTOR_NATIVE_MEASURE_SWAPS=3 ", true);
  ASSERT_EQ(run.code, 0) << run.output;
  const auto* mode = Find(run.records, "native-d3d-translation-mode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ((*mode)["deferred"], true);
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
  EXPECT_TRUE(All(run.records, "native-d3d-draw-guard").empty()) << run.output;
}

TEST(DeviceProgram, TheTitlesDeviceIsTakenOverStepByStep) {
  const TitleRun run = RunTitle("");
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("Execution complete"), std::string::npos) << run.output;
  EXPECT_EQ(run.journal_check_code, 0) << run.journal_check;

  // The kinds must appear in this order, but other records may stand between them.
  const std::vector<std::string> order = {
      "native-d3d-device-enter",          "native-engine-init-result",       "native-interrupt-registration",
      "native-d3d-device-ring-omitted",   "native-d3d-device-workers-omitted", "native-d3d-device-cache-omitted",
      "native-d3d-device-initializer",    "native-d3d-device-video",         "native-d3d-device-defaults",
      "native-d3d-device-ddb0",           "native-d3d-device-flush-omitted", "native-d3d-device-callbacks",
      "native-d3d-device-edram-omitted",  "native-d3d-device-dirty",         "native-d3d-device-hsio-query",
      "native-d3d-device-return",         "native-d3d-device-checkpoint",    "native-d3d-display-gamma",
      "native-user-procedure-lookup"};
  // One pass that moves on only when the awaited kind turns up and never goes back. If the video
  // record came only before the initializer record, the walk would stop at index 7 and the message
  // would name native-d3d-device-video.
  std::size_t next = 0;
  for (const auto& record : run.records) {
    if (next < order.size() && record["kind"] == order[next]) ++next;
  }
  EXPECT_EQ(next, order.size()) << "missing or out of order: " << (next < order.size() ? order[next] : "");

  const auto* ready = Find(run.records, "native-engine-init-result");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ((*ready)["ready"], true);
  const auto* registration = Find(run.records, "native-interrupt-registration");
  ASSERT_NE(registration, nullptr);
  const std::vector<std::uint8_t> image = TitleImage();
  // Guards the loop below, which reads 184 bytes from this offset.
  ASSERT_GE(image.size(), 0x12F950u + 184);
  std::string hex;
  // Writes each byte as two lower-case digits, high half first, so 0x4E becomes "4e" and the whole
  // text has 368 digits. The expected code comes from the title file itself, so the journal must
  // show the bytes the title really has.
  for (std::size_t i = 0; i < 184; ++i) {
    static const char* const kDigits = "0123456789abcdef";
    hex += kDigits[image[0x12F950 + i] >> 4];
    hex += kDigits[image[0x12F950 + i] & 15];
  }
  EXPECT_EQ((*registration)["evidence"]["code_hex"], hex);

  struct Value {
    const char* kind;
    const char* member;
    std::uint64_t value;
  };
  const Value values[] = {{"native-d3d-device-ring-omitted", "cursor48", 2147483648u},
                          {"native-d3d-device-ring-omitted", "completed", 1},
                          {"native-d3d-device-ring-omitted", "counter10908", 3},
                          {"native-d3d-device-initializer", "cpu_words", 70},
                          {"native-d3d-device-video", "cpu_bytes", 1740},
                          {"native-d3d-device-video", "flags10942", 20},
                          {"native-d3d-device-defaults", "cpu_bytes", 2044},
                          {"native-d3d-device-defaults", "helper31DD8", 1},
                          {"native-d3d-device-return", "sentinels21680", 41},
                          {"native-d3d-display-gamma", "type", 2},
                          {"native-d3d-display-gamma", "power_bits", 1074673892u}};
  // Looks at the first record of each kind only. A missing record ends the test here, before a
  // null pointer is used.
  for (const Value& value : values) {
    const auto* record = Find(run.records, value.kind);
    ASSERT_NE(record, nullptr) << value.kind;
    EXPECT_EQ((*record)[value.member], value.value) << value.kind << " " << value.member;
  }
  const auto* lookup = Find(run.records, "native-user-procedure-lookup");
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ((*lookup)["same_function"], true);
}

// One way to break the title. The row is the value handed to QUENMARK_STANDIN_MUTATE and also
// names the test; reason and code are what the program must stop with.
struct Mutation {
  const char* row;
  const char* reason;
  int code;
};

class DeviceMutation : public ::testing::TestWithParam<Mutation> {};

TEST_P(DeviceMutation, StopsWithTheStepsReasonAndCode) {
  const Mutation& mutation = GetParam();
  const TitleRun run = RunTitle(mutation.row);
  EXPECT_EQ(run.code, mutation.code) << run.output;
  // A stop must still leave a well-formed journal, with no half-written last line.
  EXPECT_EQ(run.journal_check_code, 0) << run.journal_check;
  bool stopped = false;
  for (const auto& record : run.records) {
    if (record["kind"] == "stop-before-uncontracted-operation" && record["name"] == mutation.reason) stopped = true;
  }
  EXPECT_TRUE(stopped) << "no stop with " << mutation.reason << "\n" << run.output;
  // The reason alone is not enough: the program must also not have carried on to its normal end.
  EXPECT_EQ(run.output.find("Execution complete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceMutation,
    ::testing::Values(Mutation{"creation-lr", "ECE8-entry-signature", 88},
                      Mutation{"second-creation", "ECE8-device-reentry", 88},
                      Mutation{"workers-before-ring", "480D0-context", 88},
                      Mutation{"caller-sentinel", "483D0-caller-sentinels", 88},
                      Mutation{"engine-callback-byte", "VdInitializeEngines-callback-variant", 86},
                      Mutation{"interrupt-code-byte", "VdSetGraphicsInterruptCallback-code-variant", 86},
                      Mutation{"second-registration", "VdSetGraphicsInterruptCallback-owner-or-state-uncontracted", 86},
                      Mutation{"query-video-mode", "__imp__VdQueryVideoMode", 86},
                      Mutation{"tripwire", "legacy-consumer-sub_8212EE38", 86},
                      Mutation{"slot-4", "ADA0-slot", 88},
                      Mutation{"lookup-ordinal-0", "__imp__XexGetProcedureAddress", 86},
                      Mutation{"lookup-ordinal-65536", "__imp__XexGetProcedureAddress", 86},
                      Mutation{"lookup-null-result", "__imp__XexGetProcedureAddress", 86},
                      // A handle that names no loaded module, in unmapped memory: compared, never read.
                      Mutation{"lookup-unmapped-handle", "__imp__XexGetProcedureAddress", 86}),
    [](const ::testing::TestParamInfo<Mutation>& info) {
      // gtest allows only letters, digits and underscores in these names, so "slot-4" becomes
      // "slot_4". Names must also be unique, so two rows must not differ only in dash against
      // underscore. The four lookup rows share reason and code, and only this name tells them
      // apart.
      std::string name = info.param.row;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
