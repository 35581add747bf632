/*
 * Drives a log sink through real spdlog loggers and checks what it holds afterwards: a bounded
 * ring of records, each with text, level and logger name, next to a running total that keeps
 * growing once old records are overwritten. Messages go in through a logger and come back oldest
 * first, as a snapshot or copied into a caller's own vector. The formatter belongs to the sink, so
 * loggers sharing one sink also share the pattern set last.
 */
#include "frame/log_capture_sink.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantor {
namespace {

// A logger writing only to the sink, with the plain message as its format.
std::shared_ptr<spdlog::logger> LoggerOn(const std::shared_ptr<LogCaptureSink>& sink, const std::string& name) {
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_pattern("%v");
  // A new logger starts at info, which would discard the debug message one test expects to read
  // back.
  logger->set_level(spdlog::level::trace);
  return logger;
}

TEST(LogCaptureSink, RingKeepsTheNewest2048Records) {
  auto sink = std::make_shared<LogCaptureSink>();
  auto logger = LoggerOn(sink, "core");
  EXPECT_EQ(sink->Capture().records.size(), 0u);
  for (int i = 0; i < 2049; ++i) logger->info("message {}", i);

  EXPECT_EQ(sink->count(), 2048u);
  EXPECT_EQ(sink->total(), 2049u);
  // The 2049th record wrapped round into slot 0, so the head is 2049 % 2048 = 1, the slot of the
  // oldest record left.
  EXPECT_EQ(sink->head(), 1u);
  LogCaptureSink::Snapshot snapshot = sink->Capture();
  ASSERT_EQ(snapshot.records.size(), 2048u);
  EXPECT_EQ(snapshot.total, 2049u);
  EXPECT_EQ(snapshot.records.front().text, "message 1");  // the first one fell out
  EXPECT_EQ(snapshot.records.back().text, "message 2048");

  // A full second lap keeps order and counts on.
  for (int i = 2049; i < 2049 + 2048; ++i) logger->warn("message {}", i);
  snapshot = sink->Capture();
  // 2049 + 2048 = 4097 written; the oldest kept is number 4097 - 2048 = 2049, the first warning.
  EXPECT_EQ(snapshot.total, 4097u);
  EXPECT_EQ(snapshot.records.front().text, "message 2049");
  EXPECT_EQ(snapshot.records.front().level, spdlog::level::warn);
  EXPECT_EQ(snapshot.records.back().text, "message 4096");
}

TEST(LogCaptureSink, TrailingLineBreaksAreDroppedAndLoggersKept) {
  auto sink = std::make_shared<LogCaptureSink>();
  auto core = LoggerOn(sink, "core");
  auto kernel = LoggerOn(sink, "krnl");
  core->error("one\r\n");
  // The whole mixed run of breaks at the end must go, while the break inside the next message
  // stays.
  kernel->debug("two\n\n\r\n");
  core->info("three\ninside");
  // The default pattern of a sink ends every line with a line feed.
  auto plain = std::make_shared<spdlog::logger>("cpu", sink);
  // Set after the other loggers have written, because it replaces the "%v" they put on the shared
  // sink.
  sink->set_pattern("[%n] %v");
  plain->info("four");

  const LogCaptureSink::Snapshot snapshot = sink->Capture();
  ASSERT_EQ(snapshot.records.size(), 4u);
  EXPECT_EQ(snapshot.records[0].text, "one");
  EXPECT_EQ(snapshot.records[0].logger, "core");
  EXPECT_EQ(snapshot.records[0].level, spdlog::level::err);
  EXPECT_EQ(snapshot.records[1].text, "two");
  EXPECT_EQ(snapshot.records[1].logger, "krnl");
  EXPECT_EQ(snapshot.records[2].text, "three\ninside");
  EXPECT_EQ(snapshot.records[3].text, "[cpu] four");
}

TEST(LogCaptureSink, CopiesRecordsForTheConsole) {
  struct ConsoleLine {
    int level = 0;
    std::string logger;
    std::string text;
  };
  auto sink = std::make_shared<LogCaptureSink>();
  auto logger = LoggerOn(sink, "core");
  logger->warn("first");
  logger->error("second");
  // Larger than the two records on purpose: the copy must shrink the vector, leaving no blank
  // lines at its end.
  std::vector<ConsoleLine> lines(5);
  EXPECT_EQ(sink->CopyRecords(lines), 2u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[0].level, static_cast<int>(spdlog::level::warn));
  EXPECT_EQ(lines[1].logger, "core");
  EXPECT_EQ(lines[1].text, "second");
}

TEST(LogCaptureSink, ConcurrentWritersAndReaders) {
  auto sink = std::make_shared<LogCaptureSink>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([sink, t] {
      auto logger = LoggerOn(sink, "thread" + std::to_string(t));
      for (int i = 0; i < 1000; ++i) logger->info("line {}", i);
    });
  }
  threads.emplace_back([sink] {
    for (int i = 0; i < 200; ++i) {
      const LogCaptureSink::Snapshot snapshot = sink->Capture();
      EXPECT_LE(snapshot.records.size(), LogCaptureSink::kCapacity);
      // Holds only if records and total are taken at the same moment, even while writers are
      // running.
      EXPECT_GE(snapshot.total, snapshot.records.size());
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sink->total(), 4000u);
  EXPECT_EQ(sink->count(), 2048u);
  // 4 x 1000 records leave the head at 4000 - 2048 = 1952, whatever order the threads wrote in.
  EXPECT_EQ(sink->head(), 4000u % 2048u);
}

}  // namespace
}  // namespace vantor
