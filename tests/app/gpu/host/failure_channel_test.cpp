/*
 * Checks that a FailureChannel latches its first failure, reports it as fatal and wakes its
 * callbacks once, while later failures are only counted. It also checks that a refusal stays valid
 * JSON whatever evidence it carries, and that one of several racing threads wins. Each test first
 * installs a fatal recorder that writes to a shared log.
 */
#include "gpu/host/failure_channel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "gpu/host/outside.h"

namespace gpu {
namespace {

struct FatalLog {
  std::vector<std::pair<std::string, std::string>> records;
};

// The log is static because the installed callback keeps using it after this function returns.
// Each install empties it, so a test sees only its own records. The callback appends without a
// lock, so calls to it must not overlap.
FatalLog& InstallFatalLog() {
  static FatalLog log;
  log.records.clear();
  host::OutsideServices services;
  services.record_fatal = [](std::string_view operation, std::string_view evidence) {
    log.records.emplace_back(std::string(operation), std::string(evidence));
  };
  host::SetOutsideServices(std::move(services));
  return log;
}

TEST(FailureChannelTest, FirstFailureIsKeptReportedOnceAndWakesCallbacksOnce) {
  FatalLog& log = InstallFatalLog();
  FailureChannel channel;
  int woken = 0;
  channel.OnFailure([&] { ++woken; });
  EXPECT_FALSE(channel.Failed());
  EXPECT_FALSE(channel.Failure().has_value());
  EXPECT_EQ(channel.LaterFailures(), 0u);

  EXPECT_TRUE(channel.Fail({17, "posted-operation", R"({"reason":"engine-missing"})"}));
  EXPECT_FALSE(channel.Fail({18, "vulkan-completion", R"({"reason":"second"})"}));

  ASSERT_TRUE(channel.Failed());
  const auto failure = channel.Failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->sequence, 17u);
  EXPECT_EQ(failure->source, "posted-operation");
  EXPECT_EQ(channel.LaterFailures(), 1u);
  EXPECT_EQ(woken, 1);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].first, "posted-operation");

  EXPECT_EQ(channel.Refusal(),
            R"({"refused":true,"reason":"posted-operation-failed","failed_sequence":17,"failure":{"reason":"engine-missing"}})");

  int late = 0;
  // A callback registered after the latch is called neither on registration nor by the next
  // failure.
  channel.OnFailure([&] { ++late; });
  channel.Fail({19, "x", "{}"});
  EXPECT_EQ(late, 0);
}

TEST(FailureChannelTest, EvidenceIsAlwaysOneJsonValue) {
  InstallFatalLog();
  struct Case {
    std::string evidence;
    std::string failure_member;
  };
  // Empty evidence becomes null, valid JSON is embedded as it is, and text that does not parse
  // becomes an escaped JSON string.
  const std::vector<Case> cases = {
      {"", "null"},
      {R"({"a":1})", R"({"a":1})"},
      {"not json \"quoted\"", R"("not json \"quoted\"")"},
      {"{\"broken\":", R"("{\"broken\":")"},
  };
  for (const auto& c : cases) {
    FailureChannel channel;
    channel.Fail({3, "posted-operation", c.evidence});
    const std::string refusal = channel.Refusal();
    ASSERT_TRUE(nlohmann::json::accept(refusal)) << refusal;
    EXPECT_EQ(nlohmann::json::parse(refusal)["failure"], nlohmann::json::parse(c.failure_member)) << c.evidence;
  }
}

TEST(FailureChannelTest, SessionsCountUpAndConcurrentFailuresLatchOnce) {
  InstallFatalLog();
  FailureChannel first;
  FailureChannel second;
  // Numbers are handed out across channels, so this holds only while no other channel is created
  // between the two.
  EXPECT_EQ(second.Session(), first.Session() + 1);

  FailureChannel channel;
  std::atomic<int> latched{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Which thread wins is not fixed, only the totals are: one true result and seven later
      // failures from eight calls.
      if (channel.Fail({static_cast<std::uint64_t>(i), "posted-operation", "{}"})) ++latched;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(latched.load(), 1);
  EXPECT_EQ(channel.LaterFailures(), 7u);
}

}  // namespace
}  // namespace gpu
