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
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../gpu/host/journal_lines.h"
#include "../../reporting/loopback_receiver.h"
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
  // The view's clock step, the phase and the length its two timed routines
  // found, and the phase and length after them.
  std::array<double, 5> time{};
  bool timed = false;
};

std::vector<View> Views(const std::string& log) {
  std::vector<View> views;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("Title: motion view step ");
    if (at == std::string::npos) continue;
    View view;
    auto& s = view.seen;
    auto& t = view.time;
    const int read = std::sscanf(
        line.c_str() + at,
        "Title: motion view step %u object (%lf,%lf,%lf) matrix (%lf,%lf,%lf) bone (%lf,%lf,%lf) time (%lf,%lf,%lf,%lf,%lf)",
        &view.step, &s[0][0], &s[0][1], &s[0][2], &s[1][0], &s[1][1], &s[1][2], &s[2][0], &s[2][1], &s[2][2], &t[0],
        &t[1], &t[2], &t[3], &t[4]);
    view.timed = read == 15;
    if (read >= 10) views.push_back(view);
  }
  return views;
}

std::string RunScene(const fs::path& folder, const char* name, const std::string& frame_rate, EnvironmentChanges extra,
                     const char* frames = "90") {
  const fs::path home = folder / name / "home";
  fs::create_directories(home);
  quenmark::testing::ProgramOptions options;
  options.environment = {{"HOME", home.string()},
                         {"QUENMARK_STANDIN_SCENE", "interpolation-motion"},
                         {"QUENMARK_STANDIN_FRAMES", frames},
                         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                         {"VK_LOADER_DEBUG", "layer"}};
  options.environment.insert(options.environment.end(), extra.begin(), extra.end());
  const fs::path output = folder / name / "output.txt";
  const quenmark::testing::Outcome outcome = quenmark::testing::RunProgram(
      {QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + (folder / name / "data").string(),
       "--crash_reporting=false", "--show_startup_menu=false", "--check_for_updates=false",
       "--native_renderer_bootstrap_path=" + (folder / name / "journal.jsonl").string(), "--frame_rate=" + frame_rate},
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

// The scene's records, at the addresses the title keeps them: its view owner
// (the camera record), its drawn object and its skinned model.
constexpr std::uint32_t kCamera = 0x820B1000, kObject = 0x820B4100, kModel = 0x820B4500;

// One row of "motion.csv": the seven shared columns, the kind, the id and the
// values x, y, z, a, b, c, d.
struct Row {
  std::uint64_t display = 0;
  int gate = 0;
  double alpha = 0;
  char kind = 0;
  std::string id;
  std::array<double, 7> v{};
};

std::vector<Row> MotionRows(const std::string& text) {
  std::vector<Row> rows;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "display,us,iteration,gate,tick,alpha,cut,kind,id,x,y,z,a,b,c,d,e,f,g");
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::stringstream cut(line);
    for (std::string cell; std::getline(cut, cell, ',');) cells.push_back(cell);
    if (cells.size() != 19) {
      ADD_FAILURE() << "short row: " << line;
      continue;
    }
    Row row;
    row.display = std::stoull(cells[0]);
    row.gate = std::stoi(cells[3]);
    row.alpha = std::stod(cells[5]);
    row.kind = cells[7][0];
    row.id = cells[8];
    for (int i = 0; i < 7; ++i) row.v[i] = std::stod(cells[9 + i]);
    rows.push_back(row);
  }
  return rows;
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// The thread names of the stack sampler's "samples.bin".
std::vector<std::string> SampledThreads(const std::string& bytes) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint32_t type = 0, length = 0;
    std::memcpy(&type, bytes.data() + at, 4);
    std::memcpy(&length, bytes.data() + at + 4, 4);
    if (at + 8 + length > bytes.size()) break;
    if (type == 3 && length >= 24) names.emplace_back(bytes.c_str() + at + 16, strnlen(bytes.c_str() + at + 16, 16));
    at += 8 + length;
  }
  return names;
}

// A 60 Hz run of 240 frames with the motion recorder on: the title's frame
// and its view-only frames each call the display routine once, and inside it
// the camera update, the object listing, the draw-list submission and the
// bone routine with its three bone copies; the effects update runs on its own
// thread, once a display. Each block of "motion.csv", the summaries every 120
// main steps, the close's drawn lists and the stack sampler's threads show
// those calls.
TEST(MotionSceneProgram, TheDisplayCallsTheRecordersHooksAsTheTitleDoes) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  const fs::path frames = folder.path / "recorded" / "frames";
  fs::create_directories(frames);
  constexpr int kFrames = 240;
  const std::string log = RunScene(folder.path, "recorded", "60",
                                   {{"QUENMARK_STANDIN_STEP_FRAMES", "12"},
                                    {"VANTOR_NATIVE_DIAGNOSTICS", "1"},
                                    {"VANTOR_NATIVE_MOTION_RECORD", "1"},
                                    {"VANTOR_NATIVE_FRAME_DIR", frames.string()},
                                    {"VANTOR_NATIVE_SAMPLE_PERIOD_US", "2000"}},
                                   "240");
  ASSERT_EQ(Views(log).size(), static_cast<std::size_t>(kFrames)) << log;

  // One block per display, in order: F, C, O, then the copies of bones 0 and 6.
  const std::vector<Row> rows = MotionRows(ReadText(frames / "motion.csv"));
  ASSERT_EQ(rows.size(), 5u * kFrames);
  const double pi = std::acos(-1.0);
  int blended = 0;
  for (int d = 0; d < kFrames; ++d) {
    SCOPED_TRACE("display " + std::to_string(d + 1));
    const Row* block = &rows[5 * d];
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(block[i].display, static_cast<std::uint64_t>(d + 1));
      ASSERT_EQ(block[i].kind, "FCOBB"[i]);
    }
    const Row &f = block[0], &c = block[1], &o = block[2];
    // One object kept from the display list, recorded and listed in it.
    EXPECT_EQ(std::vector<double>(f.v.begin(), f.v.begin() + 6), (std::vector<double>{1, 1, 1, 0, 0, 0.2}));
    // The camera: x the step, y its own count of updates, z 10, heading 12 degrees a step.
    EXPECT_EQ(c.id, Hex(kCamera));
    const double step = c.v[0];
    EXPECT_EQ(step, std::floor(step));
    EXPECT_EQ(c.v[1], d + 1);
    EXPECT_EQ(c.v[2], 10);
    EXPECT_NEAR(c.v[3], std::cos(12 * step * pi / 180), 1e-5);
    EXPECT_NEAR(c.v[4], std::sin(12 * step * pi / 180), 1e-5);
    // The object at the step, or blended from the step before by the frame's alpha.
    EXPECT_EQ(o.id, Hex(kObject));
    const double factor = o.v[0] - (step - 1);
    EXPECT_GE(factor, -1e-4);
    EXPECT_LE(factor, 1 + 1e-4);
    if (factor > 0.02 && factor < 0.98) {
      ++blended;
      EXPECT_EQ(f.gate, 1);
      EXPECT_NEAR(factor, f.alpha, 1e-3);
    }
    const double from = 20 * (step - 1) * pi / 180, to = 20 * step * pi / 180;
    const double x = std::cos(from) + (std::cos(to) - std::cos(from)) * factor;
    const double y = std::sin(from) + (std::sin(to) - std::sin(from)) * factor;
    EXPECT_NEAR(o.v[3], x / std::hypot(x, y), 1e-4);
    EXPECT_NEAR(o.v[4], y / std::hypot(x, y), 1e-4);
    EXPECT_NEAR(o.v[1], 0, 1e-5);
    EXPECT_NEAR(o.v[2], 0, 1e-5);
    // Bones 0 and 6 of the model, drawn with the object's matrix: their
    // points (0.5, 0.25, 1) (j + 1) in the object's frame, at distance 0.
    for (int j : {0, 2}) {
      const Row& b = block[3 + j / 2];
      EXPECT_EQ(b.id, Hex(kObject) + "/" + Hex(kModel) + "/" + std::to_string(3 * j));
      const double lx = 0.5 * (j + 1), ly = 0.25 * (j + 1), lz = 1.0 * (j + 1);
      EXPECT_NEAR(b.v[3], lx, 1e-5);
      EXPECT_NEAR(b.v[4], ly, 1e-5);
      EXPECT_NEAR(b.v[5], lz, 1e-5);
      EXPECT_NEAR(b.v[0], lx * o.v[3] - ly * o.v[4] + o.v[0], 1e-4);
      EXPECT_NEAR(b.v[1], lx * o.v[4] + ly * o.v[3] + o.v[1], 1e-4);
      EXPECT_NEAR(b.v[2], lz + o.v[2], 1e-4);
      EXPECT_EQ(b.v[6], 0);
    }
  }
  EXPECT_GE(blended, 3);

  // Every 120 main steps: one display, camera update and effects run per
  // step, two updates of the first effect kind and one of the second per
  // run, three bone copies per display, all near the drawn object.
  const auto summaries = gpu::testing::JournalRecords(folder.path / "recorded" / "journal.jsonl", "native-d3d-motion");
  ASSERT_EQ(summaries.size(), 2u) << log;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const nlohmann::json& summary = summaries[i];
    const int n = 120 * static_cast<int>(i + 1);
    SCOPED_TRACE(summary.dump());
    EXPECT_EQ(summary["main_steps"], n);
    EXPECT_EQ(summary["displays"], n);
    EXPECT_EQ(summary["cameras"], n);
    EXPECT_EQ(summary["mounts"], n);
    EXPECT_EQ(summary["effects"]["runs"], n);
    EXPECT_EQ(summary["effects"]["updates"], nlohmann::json::parse("[[\"0E0F0001\"," + std::to_string(2 * n) +
                                                                   "],[\"0E0F0002\"," + std::to_string(n) + "]]"));
    const nlohmann::json& bones = summary["bones"];
    EXPECT_EQ(bones["copies"], 3 * n);
    EXPECT_EQ(bones["copies_near"], 3 * n);
    EXPECT_EQ(bones["copies_moving"], 0);
    EXPECT_EQ(bones["copies_far"], 0);
    EXPECT_EQ(bones["copies_outside_display"], 0);
    EXPECT_EQ(bones["copies_other_call"], 0);
    // The bone routine's poses, counted while the view collects (with the
    // step gate engaged), inside the display.
    EXPECT_GT(bones["poses"].get<int>(), 0);
    EXPECT_LE(bones["poses"].get<int>(), n);
  }

  // The drawn-list generation: one per submission, one submission a display.
  const std::string mark = "[quenmark] Destruction order: ";
  const std::size_t at = log.rfind(mark);
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t from = at + mark.size();
  const nlohmann::json order = nlohmann::json::parse(log.substr(from, log.find('\n', from) - from), nullptr, false);
  ASSERT_TRUE(order.is_object()) << log.substr(at, 400);
  EXPECT_EQ(order["drawn"], kFrames) << order.dump();

  // The effects thread is sampled under its role's name.
  const std::vector<std::string> threads = SampledThreads(ReadText(frames / "samples.bin"));
  EXPECT_NE(std::find(threads.begin(), threads.end(), "effects"), threads.end()) << ::testing::PrintToString(threads);
}

// The view's two timed routines during a display frame between logic steps:
// with the view time continuous (unset), the phase the first finds is raised
// by alpha x the step (0.2 s) x its rate (0.5) x 30 and the length the second
// finds is scaled by the clock's factor (the view's step over 0.2 s); with
// "tick" the phase stays and the length is whole on tick frames and 0 between
// them; with "0" neither changes. After the calls both are back.
TEST(MotionSceneProgram, TheViewTimeRoutinesFindTheirRecordsScaled) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  struct Case {
    const char* name;
    std::optional<std::string> mode;
  };
  for (const Case& c : {Case{"continuous", std::nullopt}, Case{"tick", "tick"}, Case{"off", "0"}}) {
    SCOPED_TRACE(c.name);
    const std::string log = RunScene(folder.path, c.name, "60",
                                     {{"QUENMARK_STANDIN_STEP_FRAMES", "12"},
                                      {"VANTOR_NATIVE_INTERPOLATION_VIEW_TIME", c.mode}});
    const std::vector<View> views = Views(log);
    ASSERT_GE(views.size(), 60u) << log;
    int between = 0, scaled = 0;
    for (const View& view : views) {
      SCOPED_TRACE("step " + std::to_string(view.step));
      ASSERT_TRUE(view.timed);
      const double dt = view.time[0], phase = view.time[1], length = view.time[2];
      EXPECT_NEAR(view.time[3], 2.0, 1e-6) << "the phase is back";
      EXPECT_NEAR(view.time[4], 0.25, 1e-6) << "the length is back";
      const double factor = dt / 0.2;
      EXPECT_NEAR(length, 0.25 * factor, 1e-6);
      if (factor < 0.999 || factor > 1.001) ++scaled;
      const double alpha = view.step >= 1 ? view.seen[0][2] - (view.step - 1.0) : 1.0;
      const bool blended = alpha > 0.02 && alpha < 0.98;
      between += blended;
      if (!c.mode) {
        if (blended) {
          EXPECT_NEAR(phase, 2.0 + alpha * 0.2 * 0.5 * 30, 2e-3);
        }
        EXPECT_GE(phase, 2.0 - 1e-6);
      } else {
        EXPECT_NEAR(phase, 2.0, 1e-6);
      }
      if (c.mode == "tick") {
        EXPECT_TRUE(factor < 1e-6 || std::fabs(factor - 1) < 1e-6) << factor;
      }
      if (c.mode == "0") {
        EXPECT_NEAR(factor, 1.0, 1e-6);
      }
    }
    EXPECT_GE(between, 3) << log;
    // Continuous time scales almost every frame; "tick" only the frames
    // between logic steps, fewer when a loaded machine draws slowly.
    if (!c.mode) {
      EXPECT_GE(scaled, 3) << log;
    }
    if (c.mode == "tick") {
      EXPECT_GE(scaled, 1) << log;
    }
  }
}

// A crash on the effects thread is reported under that thread's role.
TEST(MotionSceneProgram, ACrashOnTheEffectsThreadNamesItsRole) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  reporting_tests::LoopbackReceiver receiver;
  TestFolder folder;
  fs::create_directories(folder.path / "home");
  quenmark::testing::ProgramOptions options;
  options.environment = {{"HOME", (folder.path / "home").string()},
                         {"QUENMARK_STANDIN_SCENE", "interpolation-motion"},
                         {"QUENMARK_STANDIN_FRAMES", "90"},
                         {"VANTOR_NATIVE_SENTRY_FAULT", "effects"},
                         {"SENTRY_DSN", "http://0123abcd@127.0.0.1:" + std::to_string(receiver.Port()) + "/7"},
                         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}};
  const quenmark::testing::Outcome outcome = quenmark::testing::RunProgram(
      {QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + (folder.path / "data").string(),
       "--crash_reporting=true", "--crash_reporting_asked=true", "--show_startup_menu=false",
       "--check_for_updates=false"},
      folder.path / "output.txt", options);
  EXPECT_NE(outcome.code, 0);
  nlohmann::json event;
  for (const auto& request : receiver.WaitFor(1, std::chrono::seconds(60))) {
    const std::string& body = request.body;
    std::size_t at = body.find('\n') + 1;
    while (at > 0 && at < body.size()) {
      const std::size_t end = body.find('\n', at);
      const nlohmann::json header = nlohmann::json::parse(body.substr(at, end - at), nullptr, false);
      if (!header.is_object() || !header.contains("length")) break;
      const std::string payload = body.substr(end + 1, header["length"].get<std::size_t>());
      if (header["type"] == "event") event = nlohmann::json::parse(payload, nullptr, false);
      at = end + 1 + payload.size() + 1;
    }
  }
  ASSERT_TRUE(event.is_object()) << ReadText(folder.path / "output.txt");
  EXPECT_EQ(event["tags"]["thread_role"], "effects") << event.dump();
  EXPECT_EQ(event["level"], "fatal") << event.dump();
}

}  // namespace
