/*
 * Reruns five retained start draws against a recording backend and checks the image, the summary
 * and the failure names that come back. The fixture installs the backend script before it builds
 * the dispatcher, then points the frame directory at its own folder. A test sets the scripted
 * readback with Image, builds draws with Members and sends them through Rerun; it then compares
 * the result with the calls the script recorded and the file in the folder. The last test draws
 * nothing and covers how sizes follow the resolution scale.
 */
#include "gpu/diagnostics/start_isolated.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "digest/sha256.h"
#include "gpu/diagnostics/start_request.h"
#include "gpu/host/dispatcher.h"
#include "gpu/settings/live_settings.h"
#include "recording_backend.h"

namespace gpu {
namespace {

namespace fs = std::filesystem;

// Builds one retained draw whose digest matches its request. The digest has to be taken before the
// move, which leaves the local pointer null. The fence is derived from the draw number, so member
// 4 of a run has own draw 14 and fence 114.
StartDraw Member(std::uint64_t own_draw, std::uint8_t fill) {
  auto request = std::make_shared<DrawRequest>();
  request->vertex_shader.name = "vs-00055311";
  request->pixel_shader.name = "ps-002C60A9";
  request->inline_indices.assign(192, fill);
  request->color_surface_key = 0x1235;
  StartDraw member;
  member.own_draw = own_draw;
  member.fence = 100 + own_draw;
  member.request_sha256 = StartRequestDigest(*request);
  member.request = std::move(request);
  return member;
}

std::vector<StartDraw> Members(std::size_t members) {
  std::vector<StartDraw> run;
  for (std::size_t i = 0; i < members; ++i) run.push_back(Member(10 + i, static_cast<std::uint8_t>(i)));
  return run;
}

// The summary is a list of JSON members without the outer braces, so they are added here. A
// summary of "null" cannot be parsed this way.
nlohmann::json Summary(const StartIsolated& result) { return nlohmann::json::parse("{" + result.summary + "}"); }

class StartIsolatedTest : public ::testing::Test {
 public:
  void SetUp() override {
    script_ = testing::InstallRecordingBackends();
    dispatcher_ = std::make_unique<Dispatcher>(true, false);
    RenderMode mode;
    mode.api = 1;
    std::string report;
    ASSERT_TRUE(dispatcher_->Initialize(report, mode)) << report;
    // The process id keeps test processes that run at the same time out of each other's folders.
    folder_ = fs::temp_directory_path() / ("start-isolated-test-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    ::setenv("VANTOR_NATIVE_FRAME_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
    std::string report;
    dispatcher_->Shutdown(report);
    fs::remove_all(folder_);
  }

  // The readback: width x height clear pixels, with one (r, 0, 0, 255) at each of `marks`.
  void Image(std::uint32_t width, std::uint32_t height, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& marks) {
    // The script's mutex guards its readback fields. A clear pixel is (0, 0, 0, 255), so the loop
    // sets each fourth byte, and a mark changes red alone: at width 1920, the mark (10, 20) goes
    // to byte (20 * 1920 + 10) * 4 = 153640.
    std::lock_guard lock(script_->mutex);
    script_->read_back.assign(std::size_t{width} * height * 4, 0);
    for (std::size_t i = 3; i < script_->read_back.size(); i += 4) script_->read_back[i] = 255;
    for (const auto& [x, y] : marks) script_->read_back[(std::size_t{y} * width + x) * 4] = 200;
    script_->read_width = width;
    script_->read_height = height;
  }

  StartIsolated Rerun(const std::vector<StartDraw>& run, float scale = 1.0f) {
    StartIsolatedEnvironment environment;
    environment.dispatcher = dispatcher_.get();
    environment.scale_x = environment.scale_y = scale;
    environment.invalidate_constants = [] { ++invalidations; };
    return RunStartIsolated(run, environment);
  }

  // Static so that the callback in Rerun can count without capturing the fixture. The count
  // carries over between reruns, so a test sets it to zero before checking it.
  static inline int invalidations = 0;
  std::shared_ptr<testing::BackendScript> script_;
  std::unique_ptr<Dispatcher> dispatcher_;
  fs::path folder_;
};

TEST_F(StartIsolatedTest, FiveCopiesDrawOnThePrivateTargetAndTheImageIsWritten) {
  Image(1920, 1080, {{10, 20}});
  script_->Answer("ReadSurface", true, R"({"after_fence":0,"read_fence":77,"row_pitch":7680})");
  const std::vector<StartDraw> run = Members(5);
  invalidations = 0;
  const StartIsolated result = Rerun(run, 1.5f);
  EXPECT_TRUE(result.ok) << result.summary;
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(invalidations, 1);
  EXPECT_EQ(result.width, 1920u);
  EXPECT_EQ(result.height, 1080u);
  EXPECT_EQ(result.rgba_file, "start-isolated-1920x1080.rgba");
  EXPECT_EQ(result.nonclear_pixels, 1u);
  // The right and bottom edges are exclusive: one pixel at (10, 20) gives a box ending at (11,
  // 21).
  EXPECT_EQ(result.bbox, (std::array<std::uint32_t, 4>{10, 20, 11, 21}));
  EXPECT_EQ(result.read_fence, 77u);
  std::ifstream file(folder_ / result.rgba_file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(bytes.size(), 1920u * 1080 * 4);
  EXPECT_EQ(result.rgba_sha256, Sha256Hex(bytes.data(), bytes.size()));

  ASSERT_EQ(script_->ensured_surfaces.size(), 1u);
  EXPECT_EQ(script_->ensured_surfaces[0].key, 0x4200u);
  // The surface is requested at its unscaled width of 1280, while the result above reports 1280 *
  // 1.5 = 1920.
  EXPECT_EQ(script_->ensured_surfaces[0].width, 1280u);
  EXPECT_EQ(script_->ensured_surfaces[0].samples, 1u);
  ASSERT_EQ(script_->clears.size(), 1u);
  EXPECT_EQ(script_->clears[0].color_keys[0], 0x4200u);
  EXPECT_EQ(script_->clears[0].color, (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_EQ(script_->Count("Draw:vs-00055311"), 5u);
  EXPECT_EQ(run[0].request->color_surface_key, 0x1235u) << "the retained request stays as posted";

  const auto summary = Summary(result);
  EXPECT_EQ(summary["target"]["size"], nlohmann::json::array({1920, 1080}));
  EXPECT_EQ(summary["same_requests_same_draw_indexed"], true);
  ASSERT_EQ(summary["draws"].size(), 5u);
  EXPECT_EQ(summary["draws"][4]["target_normal"], 0x1235);
  EXPECT_EQ(summary["draws"][4]["target_isolated"], 0x4200);
  EXPECT_EQ(summary["draws"][4]["fence_normal"], 114);
  EXPECT_EQ(summary["rgba"]["bbox"], nlohmann::json::array({10, 20, 11, 21}));
  EXPECT_EQ(summary["read"]["read_fence"], 77);
  EXPECT_EQ(summary["dispatcher"]["completed"], true);
}

TEST_F(StartIsolatedTest, FailuresNameTheirCause) {
  struct Case {
    const char* what;
    std::size_t members;
    std::function<void(std::vector<StartDraw>&, StartIsolatedTest&)> change;
    std::string failure;
    // How many draws must reach the backend, which shows how far the rerun got before it failed: 0
    // when the run is turned down up front, 1 when the first draw fails, 5 when the fault appears
    // after drawing.
    std::size_t draws;
  };
  const auto none = [](std::vector<StartDraw>&, StartIsolatedTest&) {};
  const std::vector<Case> cases = {
      {"four members", 4, none, "engine-operation", 0},
      {"six members", 6, none, "engine-operation", 0},
      {"a member without its request", 5, [](auto& run, auto&) { run[3].request.reset(); }, "request-not-retained", 0},
      {"a readback of another size", 5, [](auto&, auto& t) { t.Image(1280, 719, {}); }, "readback-shape", 5},
      {"a failing draw", 5, [](auto&, auto& t) { t.script_->Answer("Draw", false, R"({"refused":"x"})"); },
       "engine-operation", 1},
      {"no frame folder", 5, [](auto&, auto&) { ::unsetenv("VANTOR_NATIVE_FRAME_DIR"); }, "rgba-not-written", 5},
      {"copy 2 differs", 5, [](auto& run, auto&) { run[2].request_sha256 = std::string(64, '0'); },
       "request-identity-differs", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image(1280, 720, {});
    {
      // The cases share one script and one environment, so the recorded calls, the scripted
      // answers, the image and the frame directory are all put back before each case changes them.
      std::lock_guard lock(script_->mutex);
      script_->calls.clear();
      script_->answers.clear();
    }
    ::setenv("VANTOR_NATIVE_FRAME_DIR", folder_.c_str(), 1);
    std::vector<StartDraw> run = Members(c.members);
    c.change(run, *this);
    const StartIsolated result = Rerun(run);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(script_->Count("Draw:vs-00055311"), c.draws);
    // No ReadSurface answer is scripted in these cases, so the fence is 0 even where the image is
    // read back.
    EXPECT_EQ(result.read_fence, 0u);
    // Without its request a draw cannot be described, so the whole summary is "null" and the
    // checks below do not apply.
    if (c.failure == "request-not-retained") {
      EXPECT_EQ(result.summary, "null");
      continue;
    }
    const auto summary = Summary(result);
    EXPECT_EQ(summary["failure"], c.failure);
    if (c.failure == "request-identity-differs") {
      // Equality is lost from the first mismatch onward: draws 3 and 4 report false although only
      // the digest of draw 2 was altered.
      const std::vector<bool> equal = {true, true, false, false, false};
      for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(summary["draws"][j]["equal"], equal[j]) << j;
      EXPECT_FALSE(result.rgba_file.empty()) << "the image is still written";
    }
    if (c.failure == "rgba-not-written" || c.failure == "request-identity-differs") {
      // The image here has no marks, and an image without marks gives a box of four zeros.
      EXPECT_EQ(result.nonclear_pixels, 0u);
      EXPECT_EQ(summary["rgba"]["bbox"], nlohmann::json::array({0, 0, 0, 0}));
    }
    if (c.draws == 1) {
      // The backend's own answer to the failed draw is kept under that draw's "engine" entry.
      EXPECT_EQ(summary["draws"][0]["engine"]["refused"], "x");
    }
  }
}

TEST(StartIsolatedSize, FollowsTheAppliedScale) {
  EXPECT_EQ(ScaledSide(1.0f, 1280), 1280u);
  EXPECT_EQ(ScaledSide(1.5f, 720), 1080u);
  EXPECT_EQ(ScaledSide(0.75f, 1280), 960u);
  LiveSettings settings;
  settings.resolution_scale_x = 1.5f;
  settings.resolution_scale_y = 0.5f;
  StoreSettingsSnapshot(settings);
  const StartIsolatedEnvironment environment = CurrentStartIsolatedEnvironment(nullptr);
  // Putting the defaults back before the checks keeps later tests unaffected and also shows that
  // the environment holds its own copy of the scales.
  StoreSettingsSnapshot(LiveSettings{});
  EXPECT_EQ(environment.scale_x, 1.5f);
  EXPECT_EQ(environment.scale_y, 0.5f);
}

}  // namespace
}  // namespace gpu
