// The motion recorder on guest records laid out by the test: its switch, the
// matrix probe around the display routine and the rows it writes, bone copies,
// effect keys, the texture watch's expiry and the summary record.
#include "gpu/presentation/motion_recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/host/journal.h"
#include "gpu/presentation/motion_state.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu::testing {
namespace {

// Builds the title's records by hand in guest memory, calls the recorder's entry points as the
// running title would, and reads the result back as CSV rows or as the summary's JSON. The
// recorder's state is shared by the whole process: a test calls Enable before it records, and
// Reset ends the recording and closes the CSV. Rows calls Reset itself, so a test that wants the
// summary too must take it first, and a loop over cases must enable the recorder again each time.
TEST(MotionSwitch, OnOnlyWithDiagnosticsAndExactlyOne) {
  struct Case {
    bool diagnostics;
    const char* text;
    bool on;
  };
  // Only the exact text "1" counts: a trailing blank, another word, an empty value and an unset
  // variable all leave the switch off, and so does "1" without diagnostics.
  for (const Case c : {Case{true, "1", true}, Case{true, "1 ", false}, Case{true, "true", false},
                       Case{true, "", false}, Case{true, nullptr, false}, Case{false, "1", false}}) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
    EXPECT_EQ(MotionSwitch(c.diagnostics, c.text), c.on);
  }
  struct Probe {
    const char* text;
    float value;
  };
  // Leading blanks are skipped, text after the number is ignored, and text without a number gives
  // 0. These values are exact in binary, so plain equality is enough.
  for (const Probe p : {Probe{"0.5", 0.5f}, Probe{"-2x", -2.0f}, Probe{"abc", 0.0f}, Probe{" 3", 3.0f}}) {
    EXPECT_EQ(MotionProbeValue(p.text), p.value) << p.text;
  }
}

TEST(MotionSummary, ChangeRunsGiveByteSpansAndTheLargestCount) {
  struct Case {
    std::vector<std::uint64_t> counts;
    std::uint32_t first;
    const char* runs;
  };
  // Each count covers one 4-byte word. In the second case words 0 and 1 form bytes 0 to 7 with the
  // larger count 2, the zero ends that run, and word 3 is bytes 12 to 15 with count 5.
  const Case cases[] = {
      {{0, 0, 0}, 0, "[]"},
      {{1, 2, 0, 5}, 0, "[[0,7,2],[12,15,5]]"},
      {{9, 0, 3, 3}, 2, "[[0,7,3]]"},  // offsets count from the first word
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatChangeRuns(c.counts.data(), c.first, static_cast<std::uint32_t>(c.counts.size())), c.runs);
  }
}

// Guest memory with the title's fixed words committed, one display list of two
// drawable objects and a frame folder.
class Motion : public ::testing::Test {
 public:
  // The two pages committed from here also hold the word at 0x82C0EFA4 that the bone test writes.
  static constexpr std::uint32_t kTitleWords = 0x82C0E000;  // cut word, bone model word, clock record word
  static constexpr std::uint32_t kPhysical = 0x00100000;

  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    ASSERT_TRUE(Commit(memory_.LookupHeap(kTitleWords), kTitleWords, 0x2000));
    ASSERT_TRUE(Commit(memory_.GetPhysicalHeap(), kPhysical, 0x1000));
    // The process id keeps test processes running side by side out of each other's folder.
    folder_ = std::filesystem::path(::testing::TempDir()) / ("motion-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    // Large enough for the list pointers at +228 and +240.
    display_ = memory_.SystemHeapAlloc(256, 32);
    list_ = memory_.SystemHeapAlloc(32, 32);
    for (int i = 0; i < 2; ++i) {
      objects_[i] = memory_.SystemHeapAlloc(64, 32);
      transforms_[i] = memory_.SystemHeapAlloc(128, 32);
      // The recorder reaches the mesh through two pointers: object + 28 to the model, model + 4 to
      // the mesh. Together with the byte at +5 and the mesh's first word this makes an object that
      // is kept from the list.
      const std::uint32_t model = memory_.SystemHeapAlloc(16, 16), mesh = memory_.SystemHeapAlloc(16, 16);
      Byte(objects_[i] + 5, 0x04);
      Word(objects_[i] + 28, model);
      Word(model + 4, mesh);
      Word(mesh, 0x80000000);
      Word(objects_[i] + 20, transforms_[i]);
      // Elements 0, 5, 10 and 15 are the diagonal, so this is the identity matrix.
      for (int e = 0; e < 16; ++e) Float(transforms_[i] + 4 * e, (e % 5 == 0) ? 1.0f : 0.0f);
      // Has to follow the loop, which sets these elements to zero. The translation is in elements
      // 12 to 14, so the objects stand at x 0 and x 10, both at y 2.
      Float(transforms_[i] + 48, 10.0f * static_cast<float>(i));
      Float(transforms_[i] + 52, 2.0f);
      Word(list_ + 8 * i, objects_[i]);
    }
    Word(display_ + 240, list_);
    Word(display_ + 228, list_ + 16);  // end of the two 8-byte entries
  }
  void TearDown() override {
    // Closes motion.csv before its folder is removed; the journal is closed for the same reason.
    motion::testing::Reset();
    host::CloseJournal();
    std::filesystem::remove_all(folder_);
  }

  static bool Commit(vantor::memory::BaseHeap* heap, std::uint32_t address, std::uint32_t size) {
    // Reserved and committed in one call, because the tests write to these addresses directly.
    return heap != nullptr && heap->AllocFixed(address, size, 0x1000,
                                               vantor::memory::kMemoryAllocationReserve |
                                                   vantor::memory::kMemoryAllocationCommit,
                                               vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite);
  }
  std::uint8_t* base() const { return memory_.virtual_membase(); }
  void Byte(std::uint32_t address, std::uint8_t value) { *memory_.TranslateVirtual(address) = value; }
  void Word(std::uint32_t address, std::uint32_t value) {
    // Guest words are stored byte-swapped from the host's order; ReadFloat swaps them back.
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(address), value);
  }
  // Passes on the float's bit pattern, not its value converted to an integer.
  void Float(std::uint32_t address, float value) { Word(address, std::bit_cast<std::uint32_t>(value)); }
  float ReadFloat(std::uint32_t address) const {
    return std::bit_cast<float>(vantor::load_and_swap<std::uint32_t>(memory_.TranslateVirtual(address)));
  }
  // The rows of "motion.csv" after the recorder closed it.
  std::vector<std::string> Rows() {
    // Rows still buffered reach the file only when it is closed, so this must come before the
    // read.
    motion::testing::Reset();
    std::ifstream in(folder_ / "motion.csv");
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }
  static std::vector<std::string> Columns(const std::string& row) {
    std::vector<std::string> columns;
    std::stringstream in(row);
    // A trailing empty column is dropped: "a,b," gives two columns, not three.
    for (std::string column; std::getline(in, column, ',');) columns.push_back(column);
    return columns;
  }

  // Declared before the thread state and its binding, which are destroyed first and so never
  // outlive the memory they point to.
  vantor::memory::Memory memory_;
  vantor::runtime::ThreadState thread_{&memory_, 1};
  vantor::runtime::ThreadState::Scope bound_{&thread_};
  std::filesystem::path folder_;
  std::uint32_t display_ = 0, list_ = 0;
  std::uint32_t objects_[2] = {}, transforms_[2] = {};
};

// At namespace scope so that the bone test's lambda can reach it without a capture.
std::uint32_t bone_pose = 0;

// What the title's display routine saw of the objects' y translations.
Motion* current = nullptr;
// Only ever appended to, so a case that compares it must clear it first.
std::vector<float> seen_y;
void DisplayRoutine(PPCContext&, std::uint8_t*) {
  // Runs inside RecordDisplay and reads guest memory directly, so it sees the shifted values while
  // the probe is applied.
  for (std::uint32_t t : current->transforms_) seen_y.push_back(current->ReadFloat(t + 52));
}

TEST_F(Motion, TheProbeShiftsEveryObjectOnlyInDisplayFramesWithoutALogicStep) {
  struct Case {
    bool gate, tick;
    std::uint32_t camera;
    float shift;
  };
  // The shift needs the gate open and no logic step in this frame. The last case closes the gate
  // and also passes a camera, which adds a C row.
  for (const Case c : {Case{true, false, 0, 0.5f}, Case{true, true, 0, 0.0f}, Case{false, false, 1, 0.0f}}) {
    SCOPED_TRACE(::testing::Message() << "gate " << c.gate << " tick " << c.tick);
    motion::testing::Enable(0.5f, folder_.c_str());
    current = this;
    seen_y.clear();
    tick::TickState state;
    state.gate = c.gate;
    state.tick = c.tick;
    PPCContext ctx{};
    // r3 carries the display record and r4 the camera's matrix, or 0 for no camera.
    ctx.r3.u64 = display_;
    ctx.r4.u64 = c.camera != 0 ? transforms_[0] : 0;
    motion::RecordDisplay(ctx, base(), state, tick::InterpolationStats{}, DisplayRoutine);
    // With the probe at 0.5 both objects are drawn at 2.5 instead of 2.
    EXPECT_EQ(seen_y, (std::vector<float>{2.0f + c.shift, 2.0f + c.shift}));
    // The cases share these matrices, so a shift left behind would carry over into the next one.
    EXPECT_EQ(ReadFloat(transforms_[0] + 52), 2.0f);  // restored after the display
    EXPECT_EQ(ReadFloat(transforms_[1] + 52), 2.0f);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), c.camera != 0 ? 5u : 4u);  // header, F, [C,] two O
    EXPECT_EQ(rows[0], "display,us,iteration,gate,tick,alpha,cut,kind,id,x,y,z,a,b,c,d,e,f,g");
    const auto frame = Columns(rows[1]);
    // As many columns as the header names. The F row puts counters in the coordinate columns: x
    // and y hold object counts, and b the probe's writes.
    ASSERT_EQ(frame.size(), 19u);
    EXPECT_EQ(frame[7], "F");
    EXPECT_EQ(frame[9], "2");                           // objects kept from the list
    EXPECT_EQ(frame[10], "2");                          // object records
    EXPECT_EQ(frame[13], c.shift != 0 ? "2" : "0");     // probe writes
    EXPECT_EQ(Columns(rows[2])[7], c.camera != 0 ? "C" : "O");
    const auto object = Columns(rows.back());
    EXPECT_EQ(object[8], fmt::format("{:08X}", objects_[1]));
    EXPECT_EQ(object[9], "10.00000");
    EXPECT_EQ(object[10], "2.00000");  // the title's value, not the probe's
  }
}

// A display list that is absent, on pages the title never committed, or
// larger than the title ever makes yields no objects (and never a raw read).
TEST_F(Motion, ADamagedDisplayListYieldsNoObjects) {
  struct Case {
    const char* name;
    std::uint32_t begin, end;  // the words at +240 and +228; 0, 0: no display record
  };
  // The uncommitted list is only two entries long, so its size alone would not rule it out. The
  // oversized one has 0x80010 / 8 = 65538 entries. In the reversed one the end lies below the
  // start, where an unsigned difference would wrap to a huge length.
  for (const Case c : {Case{"no record", 0, 0}, Case{"uncommitted", 0x90000000, 0x90000010},
                       Case{"oversized", 0x40000000, 0x40000000 + 0x80010}, Case{"reversed", 0x40000010, 0x40000000}}) {
    SCOPED_TRACE(c.name);
    motion::testing::Enable(0.0f, folder_.c_str());
    current = this;
    Word(display_ + 240, c.begin);
    Word(display_ + 228, c.end);
    PPCContext ctx{};
    // A begin of 0 stands for a null display record, not for a record with an empty list.
    ctx.r3.u64 = c.begin == 0 ? 0 : display_;
    motion::RecordDisplay(ctx, base(), tick::TickState{}, tick::InterpolationStats{}, DisplayRoutine);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);  // header and F
    EXPECT_EQ(Columns(rows[1])[9], "0");
  }
}

// A bone copy during the display finds the drawn object nearest its model:
// the model itself, another within 3 units, or none.
TEST_F(Motion, BoneCopiesCountTheNearestDrawnObject) {
  struct Case {
    float model_x;
    bool own;
    const char* counter;
  };
  // The drawn objects stand at x 0 and x 10. A model at 8 is 2 units from the second and so near;
  // one at 5 is 5 units from both and so far.
  for (const Case c : {Case{0.0f, true, "copies_moving"}, Case{8.0f, false, "copies_near"},
                       Case{5.0f, false, "copies_far"}}) {
    SCOPED_TRACE(c.counter);
    motion::testing::Enable(0.0f, folder_.c_str());
    std::uint32_t model = objects_[0];
    if (!c.own) {
      // This model is never put in the display list, so it can only be matched by distance. It
      // gets the same y as the drawn objects, which leaves x as the only difference.
      model = memory_.SystemHeapAlloc(64, 32);
      const std::uint32_t transform = memory_.SystemHeapAlloc(128, 32);
      Word(model + 20, transform);
      for (int e = 0; e < 16; ++e) Float(transform + 4 * e, (e % 5 == 0) ? 1.0f : 0.0f);
      Float(transform + 48, c.model_x);
      Float(transform + 52, 2.0f);
    }
    const std::uint32_t holder = memory_.SystemHeapAlloc(256, 32);
    bone_pose = memory_.SystemHeapAlloc(64, 32);
    // The recorder finds the model through this fixed word: the word leads to the holder, and the
    // holder's +228 to the model.
    Word(0x82C0EFA4, holder);
    Word(holder + 228, model);
    Float(bone_pose + 48, 1.0f);
    PPCContext ctx{};
    ctx.r3.u64 = display_;
    // The copy is made from inside the display routine, so it counts as part of the display. r3
    // gives the 6 at the end of the row's id, and r4 points to the pose.
    motion::RecordDisplay(ctx, base(), tick::TickState{}, tick::InterpolationStats{}, [](PPCContext& inner, std::uint8_t* b) {
      inner.r3.u64 = 6;
      inner.r4.u64 = bone_pose;
      inner.lr = 0;  // not the title's usual call site
      sub_820E91E0(inner, b);
    });
    sub_820E91E0(ctx, base());  // outside the display
    // Summary returns members without the enclosing braces, and it has to be read before Rows
    // resets the recorder.
    const auto summary = nlohmann::json::parse("{" + motion::testing::Summary() + "}");
    const auto rows = Rows();
    const bool found = std::string_view(c.counter) != "copies_far";
    ASSERT_EQ(rows.size(), found ? 5u : 4u);  // header, F, two O[, B]
    if (found) {
      const auto bone = Columns(rows.back());
      EXPECT_EQ(bone[7], "B");
      // The id joins the nearest drawn object, the copy's own model and the value from r3.
      EXPECT_EQ(bone[8], fmt::format("{:08X}/{:08X}/6", c.own ? objects_[0] : objects_[1], model));
      // For the model at 8 the bone ends up at 8 + 1 = 9.00000.
      EXPECT_EQ(bone[9], fmt::format("{:.5f}", c.model_x + 1.0f));  // local x 1 through the model's matrix
    }
    EXPECT_EQ(summary["bones"]["copies"], 1);  // the one made in the display
    EXPECT_EQ(summary["bones"]["copies_outside_display"], 1);
    EXPECT_EQ(summary["bones"]["copies_other_call"], 1);
    EXPECT_EQ(summary["bones"][c.counter], 1);
  }
}

TEST_F(Motion, EffectKeysAreCountedPerOccurrence) {
  // No folder is given, as this test reads only the summary.
  motion::testing::Enable(0.0f, nullptr);
  const std::uint32_t list = memory_.SystemHeapAlloc(64, 32), array = memory_.SystemHeapAlloc(64, 32);
  Word(list, array);
  // The count includes the empty slot, so the walk has to pass over a null element pointer.
  Word(list + 4, 4);
  const std::uint32_t keys[] = {0xA, 0xB, 0xA};
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t element = memory_.SystemHeapAlloc(16, 16), first = memory_.SystemHeapAlloc(16, 16);
    Word(array + 4 * i, element);
    Word(element, first);
    // The key is two pointers away from the array: slot to element, element to its first record,
    // then +12.
    Word(first + 12, keys[i]);
  }
  Word(array + 12, 0);  // a fourth, empty slot
  PPCContext ctx{};
  ctx.r3.u64 = list;
  sub_826AB438(ctx, base());
  const auto effects = nlohmann::json::parse("{" + motion::testing::Summary() + "}")["effects"];
  EXPECT_EQ(effects["runs"], 1);
  EXPECT_EQ(effects["updates"], nlohmann::json::parse(R"([["0000000A",2],["0000000B",1]])"));
}

// A watched texture range lives until 300 frame starts pass without a note;
// its hash changes are counted between the named points.
TEST_F(Motion, AWatchedTextureExpiresAfterThreeHundredFrameStartsWithoutANote) {
  motion::testing::Enable(0.0f, nullptr);
  // The size word holds width and height less one, so 15 and 15 mean 16 x 16; at 4 bytes a texel
  // that is the 1024 bytes expected below.
  const std::array<std::uint32_t, 6> fetch = {0, kPhysical | 6, 15 | (15 << 13), 0, 0, 1u << 9};  // 16x16 8888
  NoteMotionTexture(fetch);
  // The same range noted again raises the number of notes to 2 but stays one distinct texture.
  NoteMotionTexture(fetch);
  const auto watch = [] { return nlohmann::json::parse("{" + motion::testing::Summary() + "}")["vertex_textures"]; };
  EXPECT_EQ(watch()["format_bytes_count"], nlohmann::json::parse("[[6,1024,1]]"));
  EXPECT_EQ(watch()["notes"], 2);
  EXPECT_EQ(watch()["distinct"], 1);
  MotionFrameStart(base());
  // Byte 100 lies within the 1024 watched bytes, so the range's hash changes.
  memory_.physical_membase()[kPhysical + 100] = 7;
  MotionFrameStart(base());
  const auto changes = watch();
  // The change may be filed under either group, but it must appear exactly once.
  EXPECT_EQ(changes["changes_tick"].size() + changes["changes_without_tick"].size(), 1u);
  // Two frame starts have already run and this adds 298, which makes 300 without a note: the range
  // is still watched, and the 301st start drops it.
  for (int i = 2; i < 300; ++i) MotionFrameStart(base());
  EXPECT_EQ(watch()["ranges"], 1);
  MotionFrameStart(base());
  EXPECT_EQ(watch()["ranges"], 0);
}

// Every 120th main step journals the summary, its members in order.
TEST_F(Motion, EveryHundredTwentiethMainStepJournalsTheSummary) {
  const auto journal = folder_ / "journal.jsonl";
  ASSERT_TRUE(host::OpenJournal(journal));
  motion::testing::Enable(0.0f, nullptr);
  // 240 steps give two summaries, at 120 and at 240.
  for (int i = 0; i < 240; ++i) MotionFrameEnd(base());
  host::CloseJournal();
  std::ifstream in(journal);
  // ordered_json keeps members as written; plain json would sort them by name and hide their
  // order.
  std::vector<nlohmann::ordered_json> records;
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::ordered_json::parse(line);
    if (record["kind"] == "native-d3d-motion") records.push_back(record);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["main_steps"], 120);
  EXPECT_EQ(records[0]["seconds"], 0);
  EXPECT_EQ(records[1]["main_steps"], 240);
  EXPECT_EQ(records[0]["probe"]["pointers"], nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : records[1].items()) keys.push_back(key);
  // An exact list, so a member that is added, dropped or moved in the summary has to be changed
  // here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"sequence", "kind", "main_steps", "displays", "cameras", "seconds",
                                            "main_steps_per_s", "displays_per_s", "cameras_per_s", "fixed", "period",
                                            "title_interval", "tick", "mounts", "probe_units", "vertex_textures",
                                            "probe", "bones", "effects"}));
}

}  // namespace
}  // namespace gpu::testing
