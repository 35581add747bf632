// The stand-in title's first frames on a recording backend with diagnostics
// on: the title's own routines make its surfaces, texture, shaders and quad,
// its device holds what the device models write, and its scene routine runs
// one tiled frame per call. The first frame gives one detailed draw of the
// quad (beside the inline corner badge) whose request hashes to the built-in
// list's first pipeline; the second hosts the
// quad's ranges and reuses its layout; the third reuses the texture binding.
// Each case runs in its own child process, so it sees the process's first
// draw.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/stand_in_title.h"
#include "gpu/d3d/draw_guard.h"
#include "gpu/d3d/producer_checkpoint.h"
#include "gpu/host/journal.h"
#include "gpu/host/outside.h"
#include "gpu/host/pipeline_keys.h"
#include "gpu/host/pipeline_list.h"
#include "gpu/resources/fetch_constants.h"
#include "gpu/settings/live_settings.h"
#include "gpu/resources/texture_registry.h"
#include "gpu/shaders/vertex_layout.h"

namespace gpu {
namespace {

namespace scene = scene_data;

// What the test keeps of each drawn request (requests are not copyable).
struct DrawnQuad {
  std::string vertex, pixel;
  std::uint32_t pixel_mask = 0, pixel_variant = 0;
  std::vector<VertexElement> elements;
  std::uint64_t layout = 0;
  std::vector<std::uint8_t> indices;
  std::uint8_t index_format = 0;
  std::uint64_t index_buffer = 0;
  std::uint32_t stride = 0;
  std::uint64_t stream_buffer = 0;
  std::vector<std::uint8_t> stream_bytes;
  std::array<float, 6> viewport{};
  float reciprocal_x = 0, reciprocal_y = 0;
  std::array<std::int32_t, 4> scissor{};
  std::uint32_t colour = 0, depth = 0;
  std::size_t pixel_constant_bytes = 0;
  std::array<float, 4> first_pixel_constant{};
  std::vector<TextureBinding> textures;
  std::uint8_t report = 0;
  PipelineStateBlock block;
  std::uint64_t key = 0;
};

DrawnQuad Keep(const DrawRequest& r) {
  DrawnQuad q;
  q.vertex = r.vertex_shader.name;
  q.pixel = r.pixel_shader.name;
  q.pixel_mask = r.pixel_shader.entry_flags;
  q.pixel_variant = r.pixel_shader.variant;
  if (r.vertex_elements) q.elements = *r.vertex_elements;
  q.layout = r.layout;
  q.indices = r.inline_indices;
  q.index_format = r.index_format;
  q.index_buffer = r.index_buffer_key;
  if (!r.streams.empty()) {
    q.stride = r.streams[0].stride;
    q.stream_buffer = r.streams[0].buffer_key;
    q.stream_bytes = r.streams[0].inline_bytes;
  }
  q.viewport = r.viewport;
  q.reciprocal_x = r.BlockFloat(kBlockViewportReciprocal);
  q.reciprocal_y = r.BlockFloat(kBlockViewportReciprocal + 1);
  q.scissor = r.scissor;
  q.colour = r.color_surface_key;
  q.depth = r.depth_surface_key;
  q.pixel_constant_bytes = r.pixel_constants.size();
  if (r.pixel_constants.size() >= 16) std::memcpy(q.first_pixel_constant.data(), r.pixel_constants.data(), 16);
  q.textures = r.textures;
  q.report = r.report;
  FillPipelineState(r, 1, 0, 1, q.block);
  q.key = HashPipelineDesc(q.vertex, q.pixel, q.layout, q.block);
  return q;
}

class StandInFirstDraw : public ::testing::Test, public testing::StandInTitle {
 protected:
  // Everything is set up inside the child: the parent only forks.
  void Start(bool deferred = false) {
    ::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
    StandInTitle::Start(deferred);
    script_->on_draw = [this](const DrawRequest& request) {
      if (IsBadge(request)) {
        ++badges_;
      } else {
        drawn_.push_back(Keep(request));
      }
    };
  }
  void Finish() {
    Close();
    std::fflush(stderr);
    std::_Exit(failures_.empty() ? 0 : 1);
  }
  template <typename A, typename B>
  void Equal(const A& actual, const B& expected, const std::string& what) {
    if (actual == expected) return;
    std::ostringstream text;
    text << what << ": " << ::testing::PrintToString(actual) << " instead of " << ::testing::PrintToString(expected);
    Require(false, text.str());
  }

  // The corner badge the scene draws inline after its quad: its vertices
  // always travel in the request.
  static bool IsBadge(const DrawRequest& r) {
    if (r.streams.empty() || r.streams[0].inline_bytes.size() != sizeof scene::kBadgeVertices) return false;
    return std::memcmp(r.streams[0].inline_bytes.data(), scene::kBadgeVertices.data(),
                       sizeof scene::kBadgeVertices) == 0;
  }

  std::vector<DrawnQuad> drawn_;  // the quad's draws
  std::size_t badges_ = 0;
};

// The child writes the first draw's pipeline key here for the parent's record.
std::string KeyFile() { return ::testing::TempDir() + "stand_in_first_draw_key"; }

TEST_F(StandInFirstDraw, OneDetailedDrawWhoseRequestIsTheListsFirstPipeline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::remove(KeyFile().c_str());
  EXPECT_EXIT(
      {
        Start();
        Frame();
        Equal(drawn_.size(), 1u, "draws in the first frame");
        Equal(badges_, 1u, "badges in the first frame");
        if (drawn_.size() == 1) {
          const DrawnQuad& q = drawn_[0];
          Equal(q.report, 1, "detailed");
          Equal(q.vertex, "vs-000531B5", "vertex shader");
          Equal(q.pixel, "ps-002C5E01", "pixel shader");
          Equal(q.pixel_mask, 10u, "pixel variant mask");
          Equal(q.pixel_variant, 0u, "pixel variant");
          Equal(q.elements.size(), 2u, "elements");
          if (q.elements.size() == 2) {
            const VertexElement& p = q.elements[0];
            const VertexElement& t = q.elements[1];
            Equal(std::make_tuple(std::string(p.semantic_name), p.semantic_index, p.format, p.stream, p.offset),
                  std::make_tuple(std::string("POSITION"), 0u, 7u, 0u, 0u), "position element");
            Equal(std::make_tuple(std::string(t.semantic_name), t.semantic_index, t.format, t.stream, t.offset),
                  std::make_tuple(std::string("TEXCOORD"), 0u, 17u, 0u, 12u), "texture coordinate element");
          }
          Equal(q.layout, 0x657e71664cad2e36u, "layout");
          Equal(q.index_format, 0, "16-bit indices");
          std::vector<std::uint8_t> indices;
          for (const std::uint16_t index : scene::kIndices) indices.insert(indices.end(), {std::uint8_t(index), 0});
          Equal(q.indices, indices, "carried indices");
          Equal(q.stride, 20u, "stream 0 stride");
          std::vector<std::uint8_t> floats(80);
          std::memcpy(floats.data(), scene::kVertices.data(), 80);
          Equal(q.stream_bytes, floats, "the 80 vertex bytes as host floats");
          Equal(q.viewport, (std::array<float, 6>{0, 0, 1280, 720, 0, 1}), "viewport");
          Equal(std::make_pair(q.reciprocal_x, q.reciprocal_y), std::make_pair(1.0f / 1280.0f, -1.0f / 720.0f),
                "viewport reciprocal");
          Equal(q.scissor, (std::array<std::int32_t, 4>{0, 0, 1280, 720}), "scissor");
          Equal(q.colour, scene::kColourHeader | 1, "colour target: the backing");
          Equal(q.depth, 0u, "depth target");
          Equal(q.pixel_constant_bytes, 4096u, "a whole pixel constant image");
          Equal(q.first_pixel_constant, (std::array<float, 4>{1, 1, 0.5f, 1}), "pixel constant 0");
          Equal(q.textures.size(), 1u, "textures");
          if (q.textures.size() == 1) {
            const TextureBinding& t = q.textures[0];
            Equal(std::make_tuple(t.texture_register, t.key, t.format, t.width, t.height),
                  std::make_tuple(0u, 0x00110000u, 28u, 64u, 64u), "the texture");
          }
          std::lock_guard lock(script_->mutex);
          Equal(script_->texture_uploads.size(), 1u, "texture uploads");
          if (!script_->texture_uploads.empty()) Equal(script_->texture_uploads[0].key, 0x00110000u, "uploaded texture");
        }
        const PipelineRecord& record = BuiltInPipelineList().records[0];
        if (!drawn_.empty()) {
          Equal(drawn_[0].block.Words(), record.block.Words(), "render-state block");
          Equal(drawn_[0].key, record.key, "pipeline key");
          std::ofstream(KeyFile()) << std::hex << drawn_[0].key;
        }
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream key(KeyFile());
  std::string text;
  key >> text;
  EXPECT_EQ(text, "3910c49d29a4fabe");
  RecordProperty("pipeline_key", text);
}

TEST_F(StandInFirstDraw, LaterFramesHostTheRangesAndReuseLayoutAndBinding) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Start();
        Frame();
        const std::uint64_t translations = TextureTotals().binding_translations.load();
        const std::uint64_t reused = VertexLayoutTotals().reused;
        const std::size_t buffers = [&] {
          std::lock_guard lock(script_->mutex);
          return script_->buffer_uploads.size();
        }();
        Frame();
        Equal(drawn_.size(), 2u, "draws after two frames");
        if (drawn_.size() == 2) {
          Require(drawn_[1].stream_buffer != 0 && drawn_[1].stream_bytes.empty(), "the second frame's stream is hosted");
          Require(drawn_[1].index_buffer != 0 && drawn_[1].indices.empty(), "the second frame's indices are hosted");
          Equal(drawn_[1].key, drawn_[0].key, "the same pipeline");
        }
        {
          std::lock_guard lock(script_->mutex);
          Require(script_->buffer_uploads.size() > buffers, "the ranges were uploaded");
          Equal(script_->texture_uploads.size(), 1u, "no second texture upload");
        }
        Require(VertexLayoutTotals().reused > reused, "the layout was reused");
        Equal(TextureTotals().binding_translations.load(), translations + 1,
              "one more binding translation: the frame's resolve raised the lock version");
        const std::uint64_t reuses = TextureTotals().binding_reuses.load();
        Frame();
        Equal(TextureTotals().binding_reuses.load(), reuses + 2, "the third frame's quad and badge reuse the binding");
        {
          std::lock_guard lock(script_->mutex);
          Equal(script_->texture_uploads.size(), 1u, "still one texture upload");
        }
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// Without a pixel shader and with RB_MODECONTROL in depth-only mode the draw
// is a depth-only draw: no pixel stage, no colour target, the depth backing.
TEST_F(StandInFirstDraw, APixelShaderlessDrawInDepthOnlyModeDrawsDepthOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Start();
        Frame();
        // Inside a tiled frame again (flag 1: without the first-tile clear).
        Call(sub_8213A7E0, {device_, 1, static_cast<std::uint32_t>(scene::kRects.size()), scene::kTileRects, 0x70000000 - 0x30});
        Set(0x318C, 0);
        Set(0x2954, 5);                 // RB_MODECONTROL: depth only
        Set(0x2934, 0x00700736);        // depth test and write on
        Set(4 * 2, Get(4 * 2) | 0x80000000u);
        Set(4 * 7, Get(4 * 7) | 0x80000001u);
        DrawQuad();
        Equal(drawn_.size(), 2u, "draws");
        if (drawn_.size() == 2) {
          const DrawnQuad& q = drawn_[1];
          Equal(q.pixel, "depth-only", "pixel stage");
          Equal(q.colour, 0u, "no colour target");
          Equal(q.depth, scene::kDepthHeader | 1, "the depth backing");
          Equal(q.vertex, "vs-000531B5", "vertex shader");
        }
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// A draw skipped at capture (no pixel shader outside depth-only mode) after a
// texture fetch-constant change: the change reaches the fetch shadow, in both
// translation modes, although the skipped draw cleared the dirty bit naming it.
TEST_F(StandInFirstDraw, ADrawSkippedAtCaptureKeepsItsFetchConstantChange) {
  static constexpr std::uint32_t kFetchWord1 = 0x0480 + 4, kMoved = 0x00200086;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "inline");
    EXPECT_EXIT(
        {
          // Without diagnostics a refused draw is skipped, as in a player's run.
          StandInTitle::Start(deferred);
          Frame();
          Set(kFetchWord1, kMoved);
          Set(0x1C, Get(0x1C) | 0x80000000u);  // fetch constant 0 is dirty
          const std::uint32_t pixel = Get(0x318C);
          Set(0x318C, 0);
          DrawQuad();
          Equal(Get(0x1C) & 0x80000000u, 0u, "the skipped draw cleared the dirty bit");
          Equal(FetchConstantShadow(0)[1], kMoved, "the fetch shadow's constant 0, word 1");
          Equal(ChangedFetchConstants(base(), device_) & 1u, 0u, "the capture shadow holds the change");
          Set(0x318C, pixel);
          Finish();
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The transparency antialiasing setting, submitted as the in-game settings do
// and applied by the next swap, is the one the draws' variant choice reads: an
// alpha-tested variant of a multisampled draw without colour blending becomes
// the alpha-to-coverage one while it is on, and stays while it is off.
TEST_F(StandInFirstDraw, TheTransparencyAntialiasingSettingReachesTheVariantChoice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Start();
        Frame();
        for (const bool on : {true, false, true}) {
          LiveSettings settings = PendingSettings();
          settings.transparency_antialiasing = on;
          SubmitSettings(settings);
          Frame();
          Equal(AppliedSettings().transparency_antialiasing, on, "applied by the swap");
          Equal(ApplyTransparencyAntialiasing(2, 10, 4, 0x00010001), on ? 8u : 2u, "the variant in use");
        }
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// A draw-guard record carries the process's texture upload and binding-reuse
// totals, as the frames' draws counted them.
TEST_F(StandInFirstDraw, ADrawGuardRecordCarriesTheTextureTotals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Start();
        for (int i = 0; i < 3; ++i) Frame();
        GuardDraw draw;
        draw.entry = "DrawIndexedVertices";
        const auto body = nlohmann::json::parse("{" + DrawGuardBody(draw, "r", "", "") + "}");
        Require(TextureTotals().uploads.load() > 0 && TextureTotals().binding_reuses.load() > 0,
                "the frames uploaded and reused");
        Equal(body["texture_uploads"].get<std::uint64_t>(), TextureTotals().uploads.load(), "texture_uploads");
        Equal(body["texture_binding_reuses"].get<std::uint64_t>(), TextureTotals().binding_reuses.load(),
              "texture_binding_reuses");
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// A deferred refusal stops translation: the capture queued behind it is
// dropped unrun, queued work still runs, and the next hook carries out the
// filed stop.
TEST_F(StandInFirstDraw, AfterADeferredRefusalACaptureIsDroppedAndWorkStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Start(true);
        Frame();
        Dispatcher* dispatcher = host::ActiveDispatcher();
        testing::Gate gate;
        dispatcher->PostWork([&gate] { gate.Wait(); });  // holds the translation thread
        Set(0x2948, 0x00018008);  // poly_mode 1: refused by name
        Set(4 * 2, Get(4 * 2) | 0x80000000u);
        Set(4 * 7, Get(4 * 7) | 0x80000001u);
        Call(sub_82137E00, {device_, 4, 0, 0, 6});
        Set(0x1780, 0x3F000000);  // a constant change for the second capture
        Set(4 * 7, Get(4 * 7) | 0x80000001u);
        Call(sub_82137E00, {device_, 4, 0, 0, 6});
        bool worked = false;
        dispatcher->PostWork([&worked] { worked = true; });
        gate.Open();
        std::string report;
        dispatcher->Drain(report);
        std::string stats;
        dispatcher->StageStats(stats);
        Require(stats.find("\"discarded\":1") != std::string::npos, "one capture dropped: " + stats);
        Require(worked, "the queued work ran");
        Equal(drawn_.size(), 1u, "only the first frame's draw");
        if (!failures_.empty()) std::_Exit(1);
        Call(sub_82137E00, {device_, 4, 0, 0, 6});
      },
      ::testing::ExitedWithCode(86), "Reason: DrawIndexedVertices-uncovered-PA_SU_SC_MODE_CNTL.poly_mode");
}

// The stack sampler names a thread for what it did first: a guest thread whose
// first renderer work is a draw is the "draw" thread of "samples.bin".
TEST_F(StandInFirstDraw, TheSamplerNamesAThreadThatDrawsFirstTheDrawThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = ::testing::TempDir() + "stand_in_draw_samples";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  EXPECT_EXIT(
      {
        ::setenv("VANTOR_NATIVE_SAMPLE_PERIOD_US", "1000", 1);
        ::setenv("VANTOR_NATIVE_FRAME_DIR", folder.c_str(), 1);
        Start();
        Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past the sampler's next flush
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
  // Records: kind and length (u32 each), then the payload; a thread record
  // (kind 3) holds its index, its id and 16 bytes of name.
  std::ifstream file(folder + "/samples.bin", std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  for (std::size_t at = 0; at + 8 <= data.size();) {
    std::uint32_t kind, length;
    std::memcpy(&kind, data.data() + at, 4);
    std::memcpy(&length, data.data() + at + 4, 4);
    at += 8;
    if (at + length > data.size()) break;
    if (kind == 3 && length == 24) names.emplace_back(data.c_str() + at + 8);
    at += length;
  }
  std::filesystem::remove_all(folder);
  EXPECT_NE(std::find(names.begin(), names.end(), "draw"), names.end()) << ::testing::PrintToString(names);
}

// A draw queued for the translation thread marks its guest thread's producer
// checkpoint as taken by a draw, for the start probe on that thread.
TEST_F(StandInFirstDraw, ADeferredDrawMarksItsThreadsProducerCheckpointTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Start(true);
        CurrentProducerMark().taken_by_this_draw = false;
        Frame();
        Require(CurrentProducerMark().taken_by_this_draw, "the mark is taken");
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// A draw the engine does not take is recorded with the textures it bound,
// by sampler name and binding, before the renderer stops.
TEST_F(StandInFirstDraw, ADrawTheEngineRefusesIsRecordedWithItsTextures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string journal = ::testing::TempDir() + "stand_in_draw_failed.jsonl";
  std::remove(journal.c_str());
  EXPECT_EXIT(
      {
        Start();
        host::OpenJournal(journal);
        script_->Answer("Draw", false, R"({"drawn":false})");
        Frame();
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(88), "");
  std::ifstream lines(journal);
  nlohmann::json failed;
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line);
    if (record["kind"] == "native-d3d-draw-failed") failed = record;
  }
  std::remove(journal.c_str());
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["posted"], false) << "the first draw is detailed: it ran on the engine";
  EXPECT_EQ(failed["engine"], nlohmann::json::parse(R"({"drawn":false})"));
  ASSERT_EQ(failed["textures"].size(), 1u) << failed;
  const auto& texture = failed["textures"][0];
  EXPECT_EQ(texture["name"], "s0") << texture;
  EXPECT_EQ(texture["base"], scene::kTextureFetch[1] & 0x1FFFF000u) << texture;
  EXPECT_EQ(texture["size"], nlohmann::json::parse("[64,64,1]")) << texture;
}

// The first draw loads the shader package between the two events of its
// incident operation, once per process.
TEST_F(StandInFirstDraw, TheShaderPackageLoadIsBracketedByItsIncidentEvents) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::string> events;
        host::OutsideServices services;
        services.record_event = [&events](std::string_view operation, std::string_view state,
                                          std::string_view detail, std::uint64_t) {
          if (operation == "shader-package") events.push_back(std::string(state) + ":" + std::string(detail));
        };
        host::SetOutsideServices(std::move(services));
        Start();
        Frame();
        Frame();
        Equal(events, std::vector<std::string>{"begin:", "end:loaded"}, "the shader-package events");
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace gpu
