// The stack sampler: the period rules, and a real run on two busy threads of
// this process whose "samples.bin" the reader script parses.
#include "gpu/diagnostics/stack_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "../../diagnostics/test_support.h"

namespace {

TEST(StackSampler, PeriodIsALeadingNumberClampedOrOff) {
  struct Case {
    std::optional<std::string> text;
    std::uint32_t period;
  };
  const Case cases[] = {{std::nullopt, 0}, {"", 0},        {"0", 0},           {"-5", 0},     {"abc", 0},
                        {"50", 100},       {"100", 100},   {"250000", 100000}, {"300abc", 300}, {"1000", 1000}};
  for (const Case& c : cases) EXPECT_EQ(gpu::ReadSamplePeriod(c.text), c.period) << c.text.value_or("(unset)");
}

__attribute__((noinline)) double Spin(std::atomic<bool>& stop, double seed) {
  double value = seed;
  while (!stop.load(std::memory_order_relaxed)) value = std::sin(value) + 1.0;
  return value;
}

TEST(StackSampler, SamplesRegisteredThreadsIntoTheFile) {
  static incident_tests::TempFolder* folder = new incident_tests::TempFolder;  // the sampler never stops
  setenv("VANTOR_NATIVE_SAMPLE_PERIOD_US", "1000", 1);
  setenv("VANTOR_NATIVE_FRAME_DIR", folder->Path().c_str(), 1);
  ASSERT_EQ(gpu::SamplePeriodUs(), 1000u);
  std::atomic<bool> stop{false};
  auto busy = [&](const char* name, const char* second_name) {
    gpu::RegisterSampledThread(name);
    gpu::RegisterSampledThread(second_name);  // the first name stays
    Spin(stop, 0.5);
  };
  std::thread engine(busy, "engine", "ignored");
  std::thread swap(busy, "swap-with-a-very-long-name", "ignored");
  // The sampler flushes the file on its own: it is read, a frame marked
  // between reads, until it holds both threads' names, four marks and more
  // than 100 samples; the bound only ends a run that never gets there.
  const auto read = [&](nlohmann::json& summary, std::string& output) {
    output.clear();
    const int code = incident_tests::RunCommand("python3 " + incident_tests::ShellQuote(READ_SAMPLES_SCRIPT) + " " +
                                                    incident_tests::ShellQuote((folder->Path() / "samples.bin").string()),
                                                output);
    summary = code == 0 ? nlohmann::json::parse(output, nullptr, false) : nlohmann::json();
    return summary.is_object() && summary["threads"].size() == 2 && summary["marks"] >= 4 && summary["samples"] > 100;
  };
  nlohmann::json summary;
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::uint64_t frame = 0;
  do {
    gpu::MarkSamplerFrame(frame++);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (!read(summary, output) && std::chrono::steady_clock::now() < deadline);
  stop = true;
  engine.join();
  swap.join();
  ASSERT_TRUE(summary.is_object()) << output;
  EXPECT_EQ(summary["magic"], "PRSAMPL1");
  EXPECT_EQ(summary["period"], 1000);
  EXPECT_FALSE(summary["modules"].empty());
  std::set<std::string> names;
  for (const auto& [index, name] : summary["threads"].items()) names.insert(name.get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"engine", "swap-with-a-ver"}));
  EXPECT_GE(summary["marks"], 4);
  EXPECT_GT(summary["samples"], 100);
  EXPECT_GE(summary["min_count"], 1);
  EXPECT_LE(summary["max_count"], 64);
  EXPECT_GT(summary["max_count"], 2) << "callers unwound from the stack copy";
  EXPECT_GT(summary["inside"].get<double>(), 0.5) << "mostly inside listed modules";
}

}  // namespace
