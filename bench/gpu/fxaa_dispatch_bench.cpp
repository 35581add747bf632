// The output pass's FXAA dispatch (1280 x 720, 80 x 90 groups of 16 x 8) on
// lavapipe: the shipped fxaa_cs and fxaa_extreme_cs against the filter as
// first shipped (the tests' reference shaders), each recorded through
// State::RunOutputPass, submitted alone and waited for. Rounds interleave the
// two so that the machine's load falls on both; prints the median
// milliseconds of each and their ratio, on a frame like the stand-in title's
// and on the high-contrast chart.
//
// Run by hand: build/bench/bin/gpu_fxaa_dispatch_bench [rounds], and again
// with LP_NUM_THREADS=0 for lavapipe without its worker threads. With
// QUENMARK_FXAA_CANDIDATE=<file.spv> a compiled candidate body is timed in
// place of fxaa_cs (check its pixels with gpu_vulkan_fxaa_test once it is in
// the package).

#include <algorithm>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/host/failure_channel.h"
#include "gpu/vulkan/backend.h"
#include "support/fxaa_pass.h"
#include "support/shader_file.h"

namespace {

using gpu::vulkan::test::FxaaImage;
using gpu::vulkan::test::FxaaPass;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double CpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

struct Time {
  double wall = 0;  // ms from recording to the wait's end
  double cpu = 0;   // ms of CPU time of the whole process (lavapipe's threads too)
};

Time Dispatch(FxaaPass& pass, const char* shader) {
  std::string report;
  const double cpu = CpuMs();
  const auto start = std::chrono::steady_clock::now();
  if (!pass.Record(shader, report) || !pass.Finish(report)) {
    std::fprintf(stderr, "%s: %s\n", shader, report.c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          CpuMs() - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  gpu::vulkan::Backend backend(std::make_shared<gpu::FailureChannel>());
  gpu::RenderMode mode;
  mode.api = 1;
  std::string report;
  if (!backend.Initialize(report, mode)) {
    std::fprintf(stderr, "initialize: %s\n", report.c_str());
    return 1;
  }
  {
    FxaaPass pass(backend.state());
    for (const char* name : {"fxaa_reference_cs", "fxaa_extreme_reference_cs"}) {
      const auto spirv =
          gpu::vulkan::test::ReadShaderFile(QUENMARK_BENCH_SHADERS, (std::string(name) + ".comp.spv").c_str());
      if (spirv->empty() || !pass.AddShader(name, *spirv, report)) {
        std::fprintf(stderr, "%s: %s\n", name, report.c_str());
        return 1;
      }
    }
    // A compiled candidate body (SPIR-V file) timed in place of fxaa_cs.
    if (const char* t = std::getenv("QUENMARK_FXAA_CANDIDATE")) {
      const std::filesystem::path file(t);
      const auto spirv = gpu::vulkan::test::ReadShaderFile(file.parent_path().string(), file.filename().c_str());
      if (!pass.AddShader("candidate", *spirv, report)) return 1;
    }
    const char* threads = std::getenv("LP_NUM_THREADS");
    std::printf("LP_NUM_THREADS=%s, %d interleaved rounds\n", threads ? threads : "(unset)", rounds);
    struct Case {
      const char* image;
      FxaaImage (*make)();
    };
    struct Filter {
      const char* shader;
      const char* reference;
    };
    for (const Case& c : {Case{"stand-in frame", gpu::vulkan::test::StandInFrame},
                          Case{"high-contrast chart", gpu::vulkan::test::HighContrastChart}}) {
      if (!pass.Upload(c.make(), report)) {
        std::fprintf(stderr, "upload: %s\n", report.c_str());
        return 1;
      }
      const char* normal = std::getenv("QUENMARK_FXAA_CANDIDATE") != nullptr ? "candidate" : "fxaa_cs";
      for (const Filter& f : {Filter{normal, "fxaa_reference_cs"}, Filter{"fxaa_extreme_cs", "fxaa_extreme_reference_cs"}}) {
        Dispatch(pass, f.shader);  // compiles both on their first use
        Dispatch(pass, f.reference);
        std::vector<double> wall[2], cpu[2];
        for (int i = 0; i < rounds; ++i) {
          for (int k = 0; k < 2; ++k) {
            const Time t = Dispatch(pass, k == 0 ? f.shader : f.reference);
            wall[k].push_back(t.wall);
            cpu[k].push_back(t.cpu);
          }
        }
        const double a = Median(wall[0]), b = Median(wall[1]), ca = Median(cpu[0]), cb = Median(cpu[1]);
        std::printf("%-20s %-16s wall %7.2f ms, first shipped %7.2f ms, ratio %.3f | cpu %7.2f ms, %7.2f ms, ratio %.3f\n",
                    c.image, f.shader, a, b, a / b, ca, cb, ca / cb);
      }
    }
  }
  backend.Release(report);
  return 0;
}
