// The precompile of the built-in pipeline list, the world prefetch and the
// pipeline record, on a dispatcher with a recording backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "gpu/host/dispatcher.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/journal.h"
#include "gpu/host/pipeline_list.h"
#include "gpu/host/pipeline_precompile.h"
#include "gpu/host/title_loading.h"
#include "gpu/shaders/shader_cache.h"
#include "journal_lines.h"
#include "recording_backend.h"

namespace gpu {
namespace {

namespace fs = std::filesystem;
using gpu::testing::AwaitRecord;
using gpu::testing::JournalRecords;

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Gives each test its own journal file, named after the test, and puts the process-wide state
// (journal, shader cache services, precompile state, environment switches, published dispatcher)
// back afterwards. A test publishes a dispatcher itself, because some cases need the precompile to
// start without one.
class PipelinePrecompile : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadShaderCache(kShaderBackendVulkan);
    host::CloseJournal();
    journal_ = fs::temp_directory_path() /
               (std::string("quenmark-precompile-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                ".jsonl");
    // A leftover file from an earlier run has to go before the journal opens, since tests count
    // the records in it.
    fs::remove(journal_);
    ASSERT_TRUE(host::OpenJournal(journal_));
    // Two null pointers select the built-in list and the loaded shader cache again; a test can
    // pass its own list and cache instead.
    ResetPipelinePrecompileForTest(nullptr, nullptr);
    // Settings from the shell that runs the tests would otherwise change whether the precompile
    // starts and where the pipeline record is written.
    unsetenv("VANTOR_NATIVE_PSO_PRECOMPILE");
    unsetenv("VANTOR_NATIVE_FRAME_DIR");
    // The title loads: every pool thread works, so the list runs out
    // without a stop.
    host::RaiseTitleLoading();
  }
  void TearDown() override {
    host::LowerTitleLoading();
    // Runs for tests that published nothing as well; publishing null is then simply repeated.
    Unpublish();
    host::CloseJournal();
    ResetPipelinePrecompileForTest(nullptr, nullptr);
    SetShaderCacheServices({});
    unsetenv("VANTOR_NATIVE_PSO_PRECOMPILE");
    unsetenv("VANTOR_NATIVE_FRAME_DIR");
    fs::remove(journal_);
  }
  void Publish() {
    // The recording backends have to be installed before the dispatcher is initialized, so that
    // Initialize picks them up. The script is kept so that tests can set answers and read the
    // recorded calls.
    script_ = gpu::testing::InstallRecordingBackends();
    auto dispatcher = std::make_unique<Dispatcher>(true, false);
    std::string report;
    RenderMode mode;
    mode.api = 1;
    ASSERT_TRUE(dispatcher->Initialize(report, mode)) << report;
    // The registration lock is held just for the hand-over; the dispatcher is fully initialized
    // before it becomes visible.
    std::lock_guard lock(host::RegistrationLock());
    host::PublishDispatcher(std::move(dispatcher));
  }
  void Unpublish() {
    std::lock_guard lock(host::RegistrationLock());
    host::PublishDispatcher(nullptr);
  }
  nlohmann::json StartRecord() { return AwaitRecord(journal_, "native-d3d-pipeline-precompile-start"); }
  nlohmann::json Completion() { return AwaitRecord(journal_, "native-d3d-pipeline-precompile"); }

  fs::path journal_;
  std::shared_ptr<gpu::testing::BackendScript> script_;
};

// The switch is compared as text: "0" turns the precompile off, while "00" leaves it on and the
// three built-in records are created. The disabled start still writes a start record with the
// list's size and identity, but no prepare answer.
TEST_F(PipelinePrecompile, SwitchedOffOnlyByExactlyZero) {
  Publish();
  setenv("VANTOR_NATIVE_PSO_PRECOMPILE", "0", 1);
  StartPipelinePrecompileOnce();
  const auto start = StartRecord();
  EXPECT_EQ(start["started"], false);
  EXPECT_EQ(start["reason"], "disabled");
  EXPECT_TRUE(start["prepare"].is_null());
  EXPECT_EQ(start["list"], 3);
  EXPECT_EQ(start["identity"], BuiltInPipelineList().identity);
  const WorldPrefetch none = PrefetchWorldPipelines(0x190DF814u);
  EXPECT_EQ(none.listed + none.posted + none.present + none.unresolved, 0u) << "the layouts were never built";

  // StartPipelinePrecompileOnce does its work once per process, so without this reset the second
  // start would do nothing and no completion record would come.
  ResetPipelinePrecompileForTest(nullptr, nullptr);
  setenv("VANTOR_NATIVE_PSO_PRECOMPILE", "00", 1);
  StartPipelinePrecompileOnce();
  EXPECT_EQ(Completion()["created"], 3);
}

// Both failures give the reason "prepare-failed" and are told apart by the prepare field: null
// when there is no dispatcher to ask, the backend's own JSON answer when it refused. The variant
// without "Once" is used because the test starts twice.
TEST_F(PipelinePrecompile, WithoutADispatcherOrWithARefusingBackendThePrepareFails) {
  StartPipelinePrecompile();
  auto start = StartRecord();
  EXPECT_EQ(start["reason"], "prepare-failed");
  EXPECT_TRUE(start["prepare"].is_null());

  Publish();
  // Has to follow Publish, which creates the script this answer is set on.
  script_->Answer("PreparePrecompile", false,
                  R"({"prepared":false,"reason":"native-draw-owner-or-state","hresult":-2147467259})");
  StartPipelinePrecompile();
  const auto records = JournalRecords(journal_, "native-d3d-pipeline-precompile-start");
  ASSERT_EQ(records.size(), 2u);
  // The record of the first start is still in the journal, so the second start's record is at
  // index 1.
  EXPECT_EQ(records[1]["reason"], "prepare-failed");
  EXPECT_EQ(records[1]["prepare"]["reason"], "native-draw-owner-or-state");
}

// Follows the built-in list from start to completion record, then uses the layouts it built for a
// world prefetch, and last writes the pipeline record to a frame folder.
TEST_F(PipelinePrecompile, TheStandInListIsCreatedPrefetchedAndRecorded) {
  Publish();
  StartPipelinePrecompileOnce();
  StartPipelinePrecompileOnce();  // once per process
  const auto start = StartRecord();
  EXPECT_EQ(start["started"], true);
  EXPECT_EQ(start["list"], 3);
  EXPECT_EQ(start["layouts"], 1);
  EXPECT_EQ(start["worlds"], 8);
  EXPECT_EQ(std::string(start["identity"]).size(), 64u);
  const auto done = Completion();
  EXPECT_EQ(done["created"], 3) << done.dump();
  // Transparency antialiasing is off: the alpha-to-coverage record is
  // compiled with the alpha test, the alpha-tested one as it is.
  EXPECT_EQ(done["alpha_test"], 1) << done.dump();
  EXPECT_EQ(done["alpha_to_coverage"], 0) << done.dump();
  EXPECT_EQ(done["mismatched"], 0);
  EXPECT_EQ(done["unresolved"], 0);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_EQ(done["stopped"], false);
  EXPECT_TRUE(done["first_failure"].is_null());
  // Checked after the completion record, when a second start would have left its own start record.
  EXPECT_EQ(JournalRecords(journal_, "native-d3d-pipeline-precompile-start").size(), 1u);
  EXPECT_TRUE(Contains(script_->Names(),
                       "precompiled 3910c49d29a4fabe vs-000531B5|ps-002C5E01 kind 1/1 modules 11 elements 2 a2c 0"))
      << "record 0 resolves against the Vulkan package";

  const WorldPrefetch world = PrefetchWorldPipelines(0x190DF814u);
  EXPECT_EQ(world.listed, 1u);
  EXPECT_EQ(world.posted, 1u);
  EXPECT_EQ(world.unresolved, 0u);
  // World keys that the list does not hold, zero included, answer with four zero counts and no
  // error.
  for (const std::uint32_t key : {0u, 0x12345678u}) {
    const WorldPrefetch none = PrefetchWorldPipelines(key);
    EXPECT_EQ(none.listed + none.posted + none.present + none.unresolved, 0u) << key;
  }

  // A frame folder whose name holds a quote: the record stays one JSON line.
  const fs::path folder = fs::temp_directory_path() / "quenmark \"frames\"";
  fs::create_directories(folder);
  setenv("VANTOR_NATIVE_FRAME_DIR", folder.c_str(), 1);
  RecordPipelines();
  const auto recorded = AwaitRecord(journal_, "native-d3d-pipelines");
  // No draw has created a pipeline here, so the record is an empty list: the count is 0 and the
  // file holds just "[]", which is still valid JSON.
  EXPECT_EQ(recorded["count"], 0);
  EXPECT_EQ(recorded["file"], (folder / "pipelines.json").string());
  EXPECT_TRUE(recorded["pipelines"].is_array());
  std::ifstream file(folder / "pipelines.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[]");
  EXPECT_FALSE(AwaitRecord(journal_, "native-d3d-pipeline-takes").is_null());
  // An unescaped quote from the folder's name would break the line it stands in, so the whole
  // journal is read again and checked line by line.
  for (const auto& record : JournalRecords(journal_)) EXPECT_NE(record["kind"], "unparsable") << record.dump();
  fs::remove_all(folder);
  // Backslashes become forward slashes, so the path needs no escaping when it is put into JSON.
  EXPECT_EQ(PipelinesFilePath("C:\\dumps"), "C:/dumps/pipelines.json");
}

// Records 4, 1282 and 37 of the title's list with modules of their own, a key
// mismatch and a missing shader.
struct VariantFixture {
  VariantFixture() {
    // One three-byte module serves all shaders and variants; the backend records calls and
    // compiles nothing, so the content does not matter.
    const auto module = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    // The name index points into the entries of this same cache. A copy of the cache would keep
    // pointing at the original's entries, so the fixture is handed on by address.
    const auto add = [&](int stage, std::uint64_t key, const char* name, std::uint32_t mask) {
      ShaderPackageEntry& entry = cache.entries[stage][key];
      entry.name = name;
      entry.variant_mask = mask;
      entry.module = module;
      entry.variants = {{kVariantAlphaTest, module}, {kVariantAlphaToCoverage, module}};
      cache.name_index[name] = &entry;
    };
    add(kShaderStageVertex, 1, "vs-000D8099", 0);
    add(kShaderStageVertex, 2, "vs-00051499", 0);
    add(kShaderStageVertex, 3, "vs-000531B5", 0);
    // The mask 10 is 2 + 8, matching the "+spec2" and "+spec8" suffixes in the records; this is
    // the one shader with a nonzero mask.
    add(kShaderStagePixel, 4, "ps-002FB46D", 10);
    add(kShaderStagePixel, 5, "ps-002C5E01", 0);
    cache.loaded = true;
    cache.backend_kind = kShaderBackendD3d12;
    list.records = records;
    list.elements = elements;
    list.world_records = world_records;
    list.worlds = worlds;
    // The records carry three different layout values, beginning 98f0, 4c75 and 657e.
    list.layouts = 3;
    list.identity = "test";
  }
  static constexpr VertexElement elements[] = {
      {"POSITION", 0, 7, 0, 0}, {"TEXCOORD", 0, 17, 0, 12}, {"POSITION", 0, 17, 0, 0}};
  static constexpr PipelineStateBlock kAlphaTested{1, 15, 1, 0, 6, 0, 0, 1, 4, 1, 3, 1, 0, 7, 7, 255, 255, 0, 1, 0, 0};
  static constexpr PipelineStateBlock kDepthOnly{65537, 0, 0, 0, 6, 0, 0, 1, 1, 1, 3, 0, 1, 135, 135, 63, 63, 1, 0, 0, 0};
  static constexpr PipelineStateBlock kPlain{65537, 15, 0, 0, 3, 0, 0, 1, 1, 0, 3, 0, 0, 7, 7, 255, 255, 0, 1, 0, 0};
  // After the key and the layout value come the first element and the element count: 0, 2 takes
  // POSITION and TEXCOORD, and 2, 1 takes the last POSITION alone. The fourth record's key 0x1 is
  // not its hash. The fifth names a vertex shader the cache lacks; its key 0x2 is wrong too, but
  // it counts as unresolved, so the missing shader is found first.
  static constexpr PipelineRecord records[] = {
      {"vs-000D8099", "ps-002FB46D+spec2", 0x748bac1f824a6464ull, 0x98f0d0b5444dfcddull, 0, 2, kAlphaTested},
      {"vs-000D8099", "ps-002FB46D+spec8", 0xcefb5dfafc0f6eceull, 0x98f0d0b5444dfcddull, 0, 2, kAlphaTested},
      {"vs-00051499", "depth-only", 0x5240386ce55c764dull, 0x4c75dbec21daa340ull, 2, 1, kDepthOnly},
      {"vs-000531B5", "ps-002C5E01", 0x1ull, 0x657e71664cad2e36ull, 0, 2, kPlain},
      {"vs-0000FFFF", "ps-002C5E01", 0x2ull, 0x657e71664cad2e36ull, 0, 2, kPlain},
  };
  // Indices into records. The one world starts at entry 0 and takes 2, so it lists the first
  // record, which resolves, and the fifth, which does not.
  static constexpr std::uint16_t world_records[] = {0, 4};
  static constexpr WorldPipelineList worlds[] = {{0x002C8924u, 0, 2}};
  ShaderCache cache;
  PipelineList list;
};

// Runs the five records once with transparency antialiasing on and once with it off. Both passes
// create three pipelines, reject one key and miss one shader; what changes is the variant the two
// alpha-tested records end up with.
TEST_F(PipelinePrecompile, AlphaTestedVariantsFollowTransparencyAntialiasing) {
  VariantFixture fixture;
  for (const bool antialiasing : {true, false}) {
    SCOPED_TRACE(antialiasing);
    // A fresh journal for each pass, or Completion could find the first pass's record.
    host::CloseJournal();
    fs::remove(journal_);
    ASSERT_TRUE(host::OpenJournal(journal_));
    ResetPipelinePrecompileForTest(&fixture.list, &fixture.cache);
    ShaderCacheServices services;
    // The flag is captured by value because the installed service lives on after this pass of the
    // loop.
    services.transparency_antialiasing = [antialiasing] { return antialiasing; };
    SetShaderCacheServices(std::move(services));
    Publish();
    StartPipelinePrecompile();
    const auto done = Completion();
    EXPECT_EQ(done["list"], 5);
    EXPECT_EQ(done["created"], 3) << done.dump();
    EXPECT_EQ(done["mismatched"], 1);
    EXPECT_EQ(done["unresolved"], 1);
    // Counts the records that were switched to a variant, not those that use it: the record
    // already named for the wanted variant is left as it is, so one of the two is counted.
    EXPECT_EQ(done["alpha_to_coverage"], antialiasing ? 1 : 0);
    EXPECT_EQ(done["alpha_test"], antialiasing ? 0 : 1);
    EXPECT_TRUE(done["first_failure"].contains("reason")) << done.dump();
    const auto names = script_->Names();
    // The key check used the record's own name; the description carries the
    // variant in use: record 4 becomes "+spec8" with anti-aliasing on, record
    // 1282 "+spec2" with it off (both blocks already ask for alpha to coverage).
    const std::string expected = antialiasing ? "cefb5dfafc0f6ece vs-000D8099|ps-002FB46D+spec8"
                                              : "748bac1f824a6464 vs-000D8099|ps-002FB46D+spec2";
    std::size_t renamed = 0;
    bool depth_only = false;
    for (const auto& n : names) {
      renamed += n == "precompiled " + expected + " kind 0/0 modules 11 elements 2 a2c 1" ? 1 : 0;
      depth_only |= n == "precompiled 5240386ce55c764d vs-00051499|depth-only kind 0/0 modules 10 elements 1 a2c 0";
    }
    // After the switch both alpha-tested records describe the same pipeline under the same
    // recomputed key, so the same line shows up twice.
    EXPECT_EQ(renamed, 2u) << ::testing::PrintToString(names);
    EXPECT_TRUE(depth_only) << "no pixel shader lookup, no variant, no rename";
    const WorldPrefetch world = PrefetchWorldPipelines(0x002C8924u);
    EXPECT_EQ(world.listed, 2u);
    EXPECT_EQ(world.posted, 1u);
    EXPECT_EQ(world.unresolved, 1u);
    // Takes the dispatcher down before the next pass resets the precompile and publishes a new
    // one.
    Unpublish();
  }
}

}  // namespace
}  // namespace gpu
