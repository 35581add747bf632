/*
 * Checks the parts that recognise a start draw at the probe: the signature check, its word and
 * digest helpers, the overdue rule, and the driver's handling of a foreign shader pair. The
 * signature tests begin with a fixture that passes in full, change one input and compare the names
 * of the failed items. The driver test works on the shared run state and the journal instead, so
 * it resets the journal itself and compares counters with their earlier values.
 */
#include "gpu/diagnostics/start_probe_driver.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "gpu/diagnostics/start_unmatched_stop.h"
#include "gpu/host/journal.h"
#include "gpu/shaders/vertex_layout.h"

namespace gpu {
namespace {

// The bits of the float 1.0; constants are compared and stored as raw words here.
constexpr std::uint32_t kOne = 0x3F800000;

// A scene whose route is "inherited" and whose render state is the contract's.
StartScene ContractScene() {
  StartScene scene;
  scene.loaded = true;
  auto& c = scene.render_cache;
  c[64] = 0x14000500;
  c[79] = 0x20002000;
  c[82] = 0x02D00500;
  c[87] = 0xF;
  c[109] = 0x00700264;
  c[110] = 0x07000706;
  c[111] = 0xAA000004;
  c[112] = 0x10;
  c[113] = 0x00080000;
  c[114] = 0x00018000;
  c[115] = 0x43F;
  c[117] = 4;
  c[144] = 4;
  c[145] = 0x40000000;
  c[146] = kOne;
  c[147] = 0x40000000;
  c[148] = kOne;
  c[207] = 0x2400;
  return scene;
}

// The index counts 32-bit words and a constant register has four of them, so c38 starts at word
// 152 (4 * 38) and c39 at word 156. The buffer must already reach 4 * index + 4 bytes, because
// nothing is resized here.
void SetWord(DrawRequest& request, std::size_t index, std::uint32_t word) {
  std::memcpy(request.vertex_constants.data() + 4 * index, &word, 4);
}

// One start draw meeting every signature item.
struct Fixture {
  DrawRequest request;
  std::vector<std::uint32_t> slots{95};
  // The request shares this vector, so a case that edits an element through the fixture changes
  // what the signature check sees.
  std::shared_ptr<std::vector<VertexElement>> elements = std::make_shared<std::vector<VertexElement>>(
      std::vector<VertexElement>{{"POSITION", 0, 16, 0, 0}, {"TEXCOORD", 0, 16, 0, 8}});
  StartScene scene = ContractScene();
  // Holds pointers to the request, slots and scene of the same fixture. A copied fixture would
  // still point into the original, so cases receive it by reference.
  StartProbeInput input;
  StartDraw record;
  StartCensusFacts facts;

  Fixture() {
    request.vertex_elements = elements;
    request.streams.resize(1);
    request.streams[0].stride = 16;
    request.vertex_constants.assign(4096, 0);
    // Sets c38 to four times 1.0. The words of c39 stay at the 0 given by assign, which the "c39.x
    // 1.0" case then breaks.
    for (std::size_t i = 152; i < 156; ++i) SetWord(request, i, kOne);
    request.viewport = {0, 0, 1280, 720, 0, 1.0f};
    request.scissor = {0, 0, 1280, 720};
    request.color_surface_key = 0x1235;
    TextureBinding atlas;
    atlas.format = 61;
    atlas.width = 1024;
    atlas.height = 256;
    atlas.key = 0x05B0000;
    request.textures.push_back(atlas);
    input.indexed = 1;
    input.lr = 0x82108330;
    input.primitive = 4;
    input.index_count = 96;
    input.index_endian = 1;
    input.max_index = 63;
    input.request = &request;
    input.fetch_slots = &slots;
    input.vertex_extent = 1024;
    input.vertex_endian = 2;
    input.state_words = {0x00700264, 0x07000706, 0xAA000004, 0x00018000, 0x43F, 15};
    input.scene = &scene;
    // The sizes fit the draw: largest index 63 means 64 vertices of 16 bytes, which is 1024, and
    // 96 indices of 2 bytes make 192.
    record.vertices.assign(1024, 1);
    record.indices.assign(192, 2);
    // Red 0.75, green 0, blue -0.0 and alpha 1.0. The negative zero shows that blue need not have
    // the exact bits of 0.
    record.c40 = {0x3F400000, 0, 0x80000000, kOne};
    facts.producer.arrival = 3;
    facts.fetch0 = {0x08000002, 0x05B0002, 0x001FE3FF, 0x00A80248, 3, 0x218};
    facts.target_header = 0x1235;
    facts.target_found = true;
    facts.target.args[0] = 1280;
    facts.target.args[1] = 720;
    facts.device = facts.device_state = 0x40001000;
  }
};

TEST(StartSignature, EachItemFailsAlone) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    // The expected item names in the order the check returns them; an empty list means the changed
    // draw still passes.
    std::vector<std::string> failed;
  };
  // A missing scene fails two items because both the route and the contract words come from it.
  // Three rows expect no failure: the unchanged draw, a POSITION in the raw format and a white
  // c40.
  const std::vector<Case> cases = {
      {"the start draw", [](Fixture&) {}, {}},
      {"return address 0x82108334", [](Fixture& f) { f.input.lr = 0x82108334; }, {"entry-lr"}},
      {"not indexed", [](Fixture& f) { f.input.indexed = 0; }, {"entry-lr"}},
      {"checkpoint already taken", [](Fixture& f) { f.facts.producer.taken = true; }, {"producer-origin"}},
      {"no checkpoint", [](Fixture& f) { f.facts.producer.arrival = 0; }, {"producer-origin"}},
      {"95 indices", [](Fixture& f) { f.input.index_count = 95; }, {"indices"}},
      {"32-bit indices", [](Fixture& f) { f.request.index_format = 1; }, {"indices"}},
      {"largest index 62", [](Fixture& f) { f.input.max_index = 62; }, {"vertex-range"}},
      {"base vertex 1", [](Fixture& f) { f.input.base_vertex = 1; }, {"vertex-range"}},
      {"stride 20", [](Fixture& f) { f.request.streams[0].stride = 20; }, {"vertex-layout"}},
      {"TEXCOORD at 12", [](Fixture& f) { (*f.elements)[1].offset = 12; }, {"vertex-layout"}},
      {"POSITION fetched raw", [](Fixture& f) { (*f.elements)[0].format = RawVertexFormat(8); }, {}},
      {"POSITION of three floats", [](Fixture& f) { (*f.elements)[0].format = 6; }, {"vertex-layout"}},
      {"fetch slot 94", [](Fixture& f) { f.slots = {94}; }, {"vertex-layout"}},
      {"a short vertex read", [](Fixture& f) { f.record.vertices.resize(0); }, {"extent"}},
      {"extent 1020", [](Fixture& f) { f.input.vertex_extent = 1020; }, {"extent"}},
      {"fetch0 word 2", [](Fixture& f) { f.facts.fetch0[2] = 0; }, {"fetch0"}},
      {"atlas format 62", [](Fixture& f) { f.request.textures[0].format = 62; }, {"atlas"}},
      {"atlas elsewhere", [](Fixture& f) { f.request.textures[0].key = 0x05C0000; }, {"atlas"}},
      {"colour mask 7", [](Fixture& f) { f.input.state_words[5] = 7; }, {"state"}},
      {"viewport 1279 wide", [](Fixture& f) { f.request.viewport[2] = 1279; }, {"viewport-scissor"}},
      {"target of 1920", [](Fixture& f) { f.facts.target.args[0] = 1920; }, {"target"}},
      {"target unknown", [](Fixture& f) { f.facts.target_found = false; }, {"target"}},
      {"a depth target", [](Fixture& f) { f.request.depth_surface_key = 9; }, {"target"}},
      {"device state elsewhere", [](Fixture& f) { f.facts.device_state = 0; }, {"device-state"}},
      {"c39.x 1.0", [](Fixture& f) { SetWord(f.request, 156, kOne); }, {"c38-c39"}},
      {"no c38", [](Fixture& f) { f.request.vertex_constants.resize(4 * 152); }, {"c38-c39"}},
      {"c40 green", [](Fixture& f) { f.record.c40 = {0, kOne, 0, kOne}; }, {"c40"}},
      {"c40 white", [](Fixture& f) { f.record.c40 = {kOne, kOne, kOne, kOne}; }, {}},
      {"no scene", [](Fixture& f) { f.input.scene = nullptr; }, {"vs-route", "contract-cache"}},
      {"route unsupported", [](Fixture& f) { f.scene.dirty_words[5] = 0x00020000; }, {"vs-route"}},
      {"contract word 87", [](Fixture& f) { f.scene.render_cache[87] = 0; }, {"contract-cache"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row, so that one change cannot leak into the next.
    Fixture f;
    c.change(f);
    EXPECT_EQ(StartSignatureFailures(f.input, f.record, f.facts), c.failed);
  }
}

TEST(StartSignature, RequestWordsAndDigests) {
  DrawRequest request;
  request.vertex_constants.assign(8, 0);
  // The buffer has 8 bytes, so word 1 fills bytes 4 to 7 and word 2 would begin at byte 8, where
  // reading has to give 0.
  SetWord(request, 1, 0x11223344);
  EXPECT_EQ(RequestVertexWord(request, 1), 0x11223344u);
  EXPECT_EQ(RequestVertexWord(request, 2), 0u) << "past the end";
  // No input gives 0 and not the FNV offset basis, so an absent buffer can be told from a hashed
  // one. The next value is the 64-bit FNV-1a hash of "a".
  EXPECT_EQ(StartFnv({}), 0u);
  EXPECT_EQ(StartFnv({'a'}), 0xaf63dc4c8601ec8cull);
}

TEST(StartUnmatchedStop, StopsOnceTheOccurrenceIsOverdue) {
  struct Case {
    std::uint64_t sightings, first, swaps;
    int stop;
    std::int32_t measure;
    bool overdue;
  };
  // With stop 1 and the first sighting at swap 3, swap 10 (7 later) is in time and swap 11 (8
  // later) is overdue. With stop 8 the border lies between 14 and 15 swaps. A row without a
  // sighting or with a nonzero measure is not overdue, even after many swaps.
  const std::vector<Case> cases = {
      {0, 0, 100, 1, 0, false}, {1, 3, 10, 1, 0, false}, {1, 3, 11, 1, 0, true},
      {5, 3, 18, 8, 0, true},   {5, 3, 17, 8, 0, false}, {1, 3, 50, 1, 10, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StartOccurrenceOverdue(c.sightings, c.first, c.swaps, c.stop, c.measure), c.overdue)
        << c.sightings << " " << c.first << " " << c.swaps << " " << c.stop << " " << c.measure;
}

TEST(StartProbeDriver, AnotherShaderPairEndsThePendingRun) {
  const auto journal =
      std::filesystem::temp_directory_path() / ("start-driver-test-" + std::to_string(::getpid()) + ".jsonl");
  // A journal left open by an earlier test is closed first, so the lines below go to this test's
  // file.
  host::CloseJournal();
  std::filesystem::remove(journal);
  ASSERT_TRUE(host::OpenJournal(journal));
  StartRunState& state = StartRun();
  {
    // The inner block releases the lock before the probe is called on the same state.
    std::lock_guard lock(state.lock);
    state.run.emplace_back().own_draw = 5;
  }
  // The state outlives this test, so the count is compared with its value here and not with 0.
  const std::uint64_t rejected = state.rejected_runs;
  PPCContext ctx{};
  StartProbeInput input;
  // The pixel shader is the start pair's own; the vertex shader alone makes this another pair.
  input.vs_name = "vs-000531B5";
  input.ps_name = "ps-002C60A9";
  RunStartProbe(ctx, nullptr, 0, input);
  // The second call finds the run already empty and must neither count nor journal anything.
  RunStartProbe(ctx, nullptr, 0, input);
  EXPECT_TRUE(state.run.empty());
  EXPECT_EQ(state.rejected_runs, rejected + 1) << "an empty run leaves no trace";
  host::CloseJournal();
  std::ifstream in(journal);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line)["reason"], "broken-by-other-draw");
  // A second line would mean that the empty run was journaled too.
  EXPECT_FALSE(std::getline(in, line));
  std::filesystem::remove(journal);
}

}  // namespace
}  // namespace gpu
