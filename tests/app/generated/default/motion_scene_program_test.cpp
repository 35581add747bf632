// The stand-in title's moving scene through the real program on Vulkan under a
// private X server, the validation layer watching. At 60 frames a second over
// the title's 0.2 s steps (long, so that frames between two steps come even
// on a machine that draws slowly), what the title's view sees of its drawn object, of
// the matrix it hands its matrix routine and of its model's bone is the blend
// of the last two steps by one factor in [0, 1] (the length of each basis row
// kept), and the logic step finds them back at the step it left. At 30 frames
// a second the blending is off, and a swap interval forced to 1 rewrites the
// title's 1/15 s step to 1/60 s.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::EnvironmentChanges;
using quenmark::testing::ReadText;
using quenmark::testing::TestFolder;

// How the scene moves each transform per step: translation and degrees.
struct Motion {
  const char* name;
  double distance;
  double degrees;
};
constexpr Motion kMotions[] = {{"object", 1.0, 20.0}, {"matrix", 2.0, 10.0}, {"bone", 1.5, 15.0}};

struct View {
  unsigned step = 0;
  std::array<std::array<double, 3>, 3> seen{};  // per motion: first basis row x, y and the translation
};

std::vector<View> Views(const std::string& log) {
  std::vector<View> views;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("Title: motion view step ");
    if (at == std::string::npos) continue;
    View view;
    auto& s = view.seen;
    if (std::sscanf(line.c_str() + at,
                    "Title: motion view step %u object (%lf,%lf,%lf) matrix (%lf,%lf,%lf) bone (%lf,%lf,%lf)",
                    &view.step, &s[0][0], &s[0][1], &s[0][2], &s[1][0], &s[1][1], &s[1][2], &s[2][0], &s[2][1],
                    &s[2][2]) == 10) {
      views.push_back(view);
    }
  }
  return views;
}

std::string RunScene(const fs::path& folder, const char* name, const std::string& frame_rate, EnvironmentChanges extra) {
  const fs::path home = folder / name / "home";
  fs::create_directories(home);
  quenmark::testing::ProgramOptions options;
  options.environment = {{"HOME", home.string()},
                         {"QUENMARK_STANDIN_SCENE", "interpolation-motion"},
                         {"QUENMARK_STANDIN_FRAMES", "90"},
                         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                         {"VK_LOADER_DEBUG", "layer"}};
  options.environment.insert(options.environment.end(), extra.begin(), extra.end());
  const fs::path output = folder / name / "output.txt";
  const quenmark::testing::Outcome outcome = quenmark::testing::RunProgram(
      {QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + (folder / name / "data").string(),
       "--crash_reporting=false", "--show_startup_menu=false", "--check_for_updates=false",
       "--frame_rate=" + frame_rate},
      output, options);
  const std::string log = ReadText(output);
  EXPECT_EQ(outcome.code, 0) << log;
  EXPECT_NE(log.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
  EXPECT_NE(log.find("Title: motion logic step 10 found restored"), std::string::npos) << log;
  EXPECT_EQ(log.find("found changed"), std::string::npos) << "a view block left a blended matrix behind\n" << log;
  return log;
}

// The blend factor of one transform seen at step k, after checking that the
// basis row is the length-kept blend of steps k - 1 and k by that factor.
double BlendFactor(const View& view, std::size_t motion) {
  const Motion& m = kMotions[motion];
  const std::array<double, 3>& seen = view.seen[motion];
  const double factor = seen[2] / m.distance - (view.step - 1.0);
  const double pi = std::acos(-1.0);
  const double from = m.degrees * (view.step - 1.0) * pi / 180, to = m.degrees * view.step * pi / 180;
  const double x = std::cos(from) + (std::cos(to) - std::cos(from)) * factor;
  const double y = std::sin(from) + (std::sin(to) - std::sin(from)) * factor;
  const double length = std::hypot(x, y);
  EXPECT_NEAR(seen[0], x / length, 2e-5) << m.name << " at step " << view.step << ", factor " << factor;
  EXPECT_NEAR(seen[1], y / length, 2e-5) << m.name << " at step " << view.step << ", factor " << factor;
  return factor;
}

TEST(MotionSceneProgram, ViewsSeeBlendsAt60HzAndAForcedIntervalRewritesTheStepAt30Hz) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  {
    SCOPED_TRACE("60 frames a second");
    const std::string log = RunScene(folder.path, "blend", "60", {{"QUENMARK_STANDIN_STEP_FRAMES", "12"}});
    const std::vector<View> views = Views(log);
    ASSERT_GE(views.size(), 60u) << log;
    std::array<unsigned, 3> blended{};
    for (const View& view : views) {
      if (view.step < 1) continue;
      std::vector<double> between;
      for (std::size_t m = 0; m < 3; ++m) {
        const double factor = BlendFactor(view, m);
        EXPECT_GE(factor, -1e-4) << kMotions[m].name << " at step " << view.step;
        EXPECT_LE(factor, 1 + 1e-4) << kMotions[m].name << " at step " << view.step;
        if (factor > 0.02 && factor < 0.98) {
          ++blended[m];
          between.push_back(factor);
        }
      }
      // One clock: the transforms blended in a frame share its factor.
      for (double factor : between) EXPECT_NEAR(factor, between.front(), 1e-3) << "at step " << view.step;
    }
    for (std::size_t m = 0; m < 3; ++m) EXPECT_GE(blended[m], 1u) << kMotions[m].name << " was never blended\n" << log;
    EXPECT_EQ(log.find("Title: motion time step 0.0166667"), std::string::npos) << "the title's own step stays";
    EXPECT_NE(log.find("Title: motion time step 0.2000000"), std::string::npos) << log;
  }
  {
    SCOPED_TRACE("30 frames a second, swap interval 1");
    const std::string log = RunScene(folder.path, "forced", "30",
                                {{"QUENMARK_STANDIN_STEP_FRAMES", "4"},
                                 {"VANTOR_NATIVE_SWAP_INTERVAL", "1"},
                                 {"VANTOR_NATIVE_ADAPTIVE_STEP", "0"}});
    const std::vector<View> views = Views(log);
    ASSERT_GE(views.size(), 60u) << log;
    for (const View& view : views) {
      for (std::size_t m = 0; m < 3; ++m) EXPECT_NEAR(BlendFactor(view, m), 1.0, 1e-5) << "blended with the gate off";
    }
    // The forced interval over 60 Hz: 1/60 s, as the title's step at every frame.
    char step[32];
    std::snprintf(step, sizeof step, "%.7f", 1.0 / 60.0);
    std::size_t steps = 0, rewritten = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Title: motion time step ") == std::string::npos) continue;
      ++steps;
      if (line.ends_with(step)) ++rewritten;
    }
    EXPECT_GE(steps, 60u);
    EXPECT_EQ(rewritten, steps) << log;
  }
}

}  // namespace
