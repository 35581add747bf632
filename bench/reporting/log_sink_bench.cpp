// The cost of an info line with the report log sink installed, against the
// same logger without it. Run by hand:
//   cmake --preset bench && cmake --build --preset bench && build/bench/bin/reporting_bench
// Both loggers write into a null sink; the sink under test looks only at the
// level of an info line while it is not armed.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "diagnostics/log_sink.h"

namespace {

std::shared_ptr<spdlog::logger> MakeLogger(bool with_report_sink) {
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::null_sink_mt>()};
  if (with_report_sink) sinks.push_back(std::make_shared<quenmark::report_context::LogSink>());
  auto logger = std::make_shared<spdlog::logger>("bench", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  return logger;
}

void InfoLine(benchmark::State& state) {
  const auto logger = MakeLogger(state.range(0) != 0);
  std::uint64_t n = 0;
  for (auto _ : state) logger->info("[quenmark] Loading world: 0x{:08X}", static_cast<std::uint32_t>(++n));
}
BENCHMARK(InfoLine)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
