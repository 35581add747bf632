// The stand-in title's frame against the bare program's (gpu_bare_frame), on
// one private X server of 1280x720, in interleaved rounds: each round runs the
// bare program and the built quenmark once (the order turning every round),
// both without vsync. The title runs with the settings its first start writes,
// vsync off and frame rate 240 (so the limiter hides nothing) for 300 frames
// of warm-up and then the measured frames; its frame time is the length of
// the journal's periodic "native-d3d-tick" windows (one every 300 iterations)
// after the warm-up over the iterations they span. The bare program's is its
// mean present-to-present interval over as many frames.
//
// Run by hand: build/bench/bin/gpu_frame_ratio_bench [rounds] [frames] [setting...]
// (frames a multiple of 300; settings such as --swap_post_effect=none go to
// the title after the bench's own). Prints each round, the ratio of the
// rounds' medians (title / bare) and the median of the rounds' ratios.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/standins/vantorruntime/xvfb_display.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWarmupFrames = 300;

// The bare program's mean frame in microseconds; negative when it failed.
double BareFrame(int frames) {
  const std::string command = std::string("timeout 300 '") + BARE_PROGRAM + "' " + std::to_string(frames);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long long median = -1, p95 = -1, mean = -1;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::sscanf(line, "bare_frame_us %lld %lld %lld", &median, &p95, &mean);
  }
  return pclose(pipe) == 0 ? static_cast<double>(mean) : -1;
}

// The title's mean frame in microseconds after the warm-up, from a fresh home
// and data folder; negative when the run did not measure.
double TitleFrame(int frames, const fs::path& folder, const std::string& settings) {
  fs::remove_all(folder);
  fs::create_directories(folder / "home");
  const fs::path journal = folder / "journal.jsonl";
  const std::string command =
      "cd '" + folder.string() + "' && env HOME='" + (folder / "home").string() +
      "' VANTOR_NATIVE_DIAGNOSTICS=1 QUENMARK_STANDIN_FRAMES=" + std::to_string(kWarmupFrames + frames) +
      " timeout 600 '" QUENMARK_PROGRAM "' --game_data_root='" GAME_FOLDER
      "' --data_root='" + (folder / "data").string() + "' --log_file='" + (folder / "quenmark.log").string() +
      "' --native_renderer_bootstrap_path='" + journal.string() +
      "' --show_startup_menu=false --crash_reporting=false --check_for_updates=false --vsync=false"
      " --frame_rate=240" + settings + " > '" + (folder / "output.txt").string() + "' 2>&1";
  std::system(command.c_str());
  std::ifstream in(journal);
  std::string line;
  double seconds = 0;
  std::int64_t previous = -1, iterations = 0;
  while (std::getline(in, line)) {
    if (!nlohmann::json::accept(line)) continue;
    const nlohmann::json record = nlohmann::json::parse(line);
    if (record.value("kind", "") != "native-d3d-tick" || record.value("reason", "") != "periodic") continue;
    const std::int64_t iteration = record.value("iteration", std::int64_t{-1});
    if (previous >= kWarmupFrames && iteration > previous) {
      seconds += record.value("window_s", 0.0);
      iterations += iteration - previous;
    }
    previous = iteration;
  }
  return iterations == 0 ? -1 : seconds * 1e6 / static_cast<double>(iterations);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int frames = argc > 2 ? std::max(300, std::atoi(argv[2]) / 300 * 300) : 600;
  vantor::test::XvfbDisplay display("1280x720x24");
  if (!display.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  std::string settings;
  for (int i = 3; i < argc; ++i) settings += std::string(" '") + argv[i] + "'";
  const fs::path folder = fs::temp_directory_path() / ("quenmark-frame-ratio-" + std::to_string(getpid()));
  std::vector<double> bare, title, ratios;
  for (int round = 0; round < rounds; ++round) {
    double b = 0, t = 0;
    if (round % 2 == 0) {
      b = BareFrame(frames);
      t = TitleFrame(frames, folder, settings);
    } else {
      t = TitleFrame(frames, folder, settings);
      b = BareFrame(frames);
    }
    if (b <= 0 || t <= 0) {
      std::fprintf(stderr, "round %d failed (bare %.0f, title %.0f); the title's output is in %s\n", round + 1, b, t,
                   folder.string().c_str());
      return 1;
    }
    bare.push_back(b);
    title.push_back(t);
    ratios.push_back(t / b);
    std::printf("round %d: bare %.2f ms, title %.2f ms, %.2fx\n", round + 1, b / 1000, t / 1000, t / b);
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  const double b = Median(bare), t = Median(title);
  // The median of the rounds' own ratios follows the machine's load from round
  // to round better than the ratio of the medians.
  std::printf("median of %d rounds of %d frames: bare %.2f ms, title %.2f ms, title / bare %.2fx (rounds' ratios %.2fx)\n",
              rounds, frames, b / 1000, t / 1000, t / b, Median(ratios));
  return 0;
}

// Closing note. Measured on the development machine (lavapipe, llvmpipe 256
// bits, bench preset, 15 cores shared with other builds at a load of 20 to
// 75, so single rounds range from 1.7x to 7x), 3 to 5 rounds of 600 frames:
//   written defaults (fxaa, cas)         bare 8.5 to 8.7 ms, title 32.8 to 36.7 ms, 3.75 to 4.34x
//   --swap_post_effect=none              bare 9.1 to 10.5 ms, title 24.3 to 27.5 ms, 2.3 to 3.0x
//   --present_effect=bilinear            bare 12.7 ms, title 33.4 ms, 2.6x
//   both of them                         bare 4.2 ms, title 16.0 ms, 3.8x
