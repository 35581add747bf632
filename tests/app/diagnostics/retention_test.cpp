/*
 * Checks how old session folders are pruned and how an earlier session is found and described. A
 * test fills a temporary incidents folder with made-up sessions of a chosen size, age and
 * manifest, runs the real pruning or lookup over it, and then looks at the result and at what is
 * left on disk. The Notices tests also attach a channel in a session folder of their own, so the
 * lookup runs beside a session that belongs to the test process.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "diagnostics/channel.h"
#include "diagnostics/process_start.h"
#include "diagnostics/retention.h"
#include "diagnostics/session.h"
#include "test_support.h"

namespace incidents = quenmark::incidents;
namespace fs = std::filesystem;
using incident_tests::ReadJson;
using incident_tests::TempFolder;
using incident_tests::WriteFile;
using nlohmann::json;

namespace {

class Retention : public ::testing::Test {
 protected:
  fs::path Incidents() const { return root_.Path() / "incidents"; }

  // A session folder of the given total size whose last write lies age in the past.
  fs::path AddSession(const std::string& name, std::uint64_t bytes, std::chrono::seconds age, json manifest = {}) {
    const fs::path folder = Incidents() / name;
    fs::create_directories(folder);
    // The default argument is a null value, not an empty object, so null stands for a plain
    // finished session.
    if (manifest.is_null())
      manifest = json{{"schema_version", 1}, {"state", "complete"}, {"supervisor_pid", 0}, {"classification", "normal-exit"}};
    WriteFile(folder / "manifest.json", incidents::SerializeManifest(manifest));
    // The manifest counts towards the total: with bytes at 1000 and a manifest of 120, stderr.log
    // gets 880. A manifest larger than bytes leaves the log empty and the folder bigger than asked
    // for.
    const std::uint64_t manifest_size = fs::file_size(folder / "manifest.json");
    WriteFile(folder / "stderr.log", "");
    // Growing the file by its size spares the test from writing the bytes, which matters for
    // sessions of 100 MiB.
    if (bytes > manifest_size) fs::resize_file(folder / "stderr.log", bytes - manifest_size);
    // Has to come last, because creating files in the folder renews its write time and the session
    // would look new.
    fs::last_write_time(folder, fs::file_time_type::clock::now() - age);
    return folder;
  }

  // Counts folders alone, so a plain file beside the sessions does not change the number.
  std::size_t Remaining() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(Incidents())) n += e.is_directory() ? 1 : 0;
    return n;
  }

  TempFolder root_;
};

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr auto kDay = std::chrono::hours(24);

TEST_F(Retention, KeepsAtMost32Sessions) {
  // The ages fall from one day and 100 seconds for session-1000-1 to one day and 68 seconds for
  // session-1032-1. At 33 MiB in all and about a day old, the sessions stay under the size and age
  // limits, so the count alone can cause the deletion.
  for (int i = 0; i < 33; ++i)
    AddSession("session-" + std::to_string(1000 + i) + "-1", kMiB, kDay + std::chrono::seconds(100 - i));
  incidents::PruneSessions(Incidents());
  EXPECT_EQ(Remaining(), 32u);
  EXPECT_FALSE(fs::exists(Incidents() / "session-1000-1"));  // the oldest
}

TEST_F(Retention, KeepsAtMost256MiB) {
  // Three sessions make 300 MiB. Without the oldest, 200 MiB are left, which fits, so pruning has
  // to stop there.
  for (int i = 0; i < 3; ++i)
    AddSession("session-" + std::to_string(1000 + i) + "-1", 100 * kMiB, std::chrono::hours(1) + std::chrono::seconds(10 - i));
  incidents::PruneSessions(Incidents());
  EXPECT_EQ(Remaining(), 2u);
  EXPECT_FALSE(fs::exists(Incidents() / "session-1000-1"));
}

TEST_F(Retention, DeletesSessionsOlderThan14Days) {
  AddSession("session-1-1", 1000, 15 * kDay);
  AddSession("session-2-1", 1000, 13 * kDay);
  // Older than the limit as well, but its name is not that of a session, so pruning must leave it
  // alone.
  AddSession("unrelated", 1000, 30 * kDay);
  // A session whose supervisor still runs is never touched.
  AddSession("session-3-1", 1000, 30 * kDay,
             json{{"schema_version", 1}, {"state", "running"}, {"supervisor_pid", quenmark::platform::CurrentProcessId()}});
  incidents::PruneSessions(Incidents());
  EXPECT_FALSE(fs::exists(Incidents() / "session-1-1"));
  EXPECT_TRUE(fs::exists(Incidents() / "session-2-1"));
  EXPECT_TRUE(fs::exists(Incidents() / "unrelated"));
  // The manifest still says "running", so the session was neither deleted nor completed.
  EXPECT_EQ(ReadJson(Incidents() / "session-3-1" / "manifest.json")["state"], "running");
}

// Gives the ID of a real process that has ended. The wait has no time limit, so the process is
// gone by the time the ID goes into a manifest.
std::uint32_t DeadProcessId() {
  quenmark::platform::Process process;
  EXPECT_TRUE(incidents::StartProcess(incident_tests::TestProgram(), {"x", "--plain", "--mode=exit3"}, process));
  process.Wait(-1);
  return process.Id();
}

TEST_F(Retention, CompletesSessionsOfDeadSupervisors) {
  const fs::path folder = AddSession("session-5-1", 100, std::chrono::hours(1),
                                     json{{"schema_version", 1}, {"state", "running"}, {"supervisor_pid", DeadProcessId()}});
  incidents::PruneSessions(Incidents());
  // The session is an hour old and small, so it stays and its manifest is completed in place. The
  // inventory lists the log but not the manifest itself.
  json m = ReadJson(folder / "manifest.json");
  EXPECT_EQ(m["state"], "complete");
  EXPECT_EQ(m["classification"], "interruption-undetermined");
  EXPECT_EQ(m["supervisor_observation"], "previous supervisor is no longer alive; final exit status unavailable");
  ASSERT_EQ(m["artifacts"].size(), 1u);
  EXPECT_EQ(m["artifacts"][0]["path"], "stderr.log");
}

// One malformed manifest is skipped (and reported); the rest are still pruned.
TEST_F(Retention, MalformedManifestDoesNotStopPruning) {
  // The first two manifests are valid JSON with a field of the wrong type, while that of
  // session-4-1 does not parse at all.
  AddSession("session-1-1", 100, std::chrono::hours(1), json{{"schema_version", 1}, {"state", 5}});
  AddSession("session-2-1", 100, std::chrono::hours(1), json{{"schema_version", 1}, {"supervisor_pid", "me"}});
  AddSession("session-3-1", 100, 20 * kDay);
  WriteFile(Incidents() / "session-4-1" / "manifest.json", "{");
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(incidents::PruneSessions(Incidents()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("session-1-1"), std::string::npos);
  EXPECT_NE(log.find("session-2-1"), std::string::npos);
  EXPECT_TRUE(fs::exists(Incidents() / "session-1-1"));
  // At 20 days this one is due, and its absence shows that pruning went on in spite of the bad
  // manifests.
  EXPECT_FALSE(fs::exists(Incidents() / "session-3-1"));
  EXPECT_TRUE(fs::exists(Incidents() / "session-4-1"));
}

class Notices : public Retention {
 protected:
  void SetUp() override {
    incidents::DetachChannelForTesting();
    own_ = Incidents() / "session-9-1";
    fs::create_directories(own_);
    ASSERT_TRUE(channel_.Open(own_ / "channel.bin", true));
    ASSERT_TRUE(incidents::AttachChannel(own_));
  }
  // Runs before the members are destroyed, so the process lets go of the channel while its folder
  // still exists.
  void TearDown() override { incidents::DetachChannelForTesting(); }
  fs::path own_;
  incidents::Channel channel_;
};

TEST_F(Notices, FindsTheNewestEarlierSession) {
  auto complete = [](const char* classification) {
    return json{{"schema_version", 1}, {"state", "complete"}, {"classification", classification}};
  };
  const auto a = AddSession("session-1-1", 10, kDay, complete("native-exception"));
  const auto b = AddSession("session-2-1", 10, kDay, complete("interruption-undetermined"));
  const auto c = AddSession("session-3-1", 10, kDay, complete("normal-exit"));
  AddSession("session-4-1", 10, kDay, json{{"schema_version", 1}, {"state", "running"}});
  // With the first flag set the normal exit c is passed over and b is found; without it c is the
  // newest. The running session-4-1 is not returned in either case.
  EXPECT_EQ(incidents::FindRecoveredSession(true, false), b);
  EXPECT_EQ(incidents::FindRecoveredSession(false, false), c);
  EXPECT_EQ(incidents::FindRecoveredSession(true, true), b);
  incidents::AcknowledgeSession(b);
  EXPECT_EQ(incident_tests::ReadFile(Incidents() / "acknowledged.txt"), "session-2-1");
  // The older crash a is not offered now either: acknowledging b covers the sessions before it.
  // The newer c is still found below.
  EXPECT_TRUE(incidents::FindRecoveredSession(true, true).empty());
  EXPECT_EQ(incidents::FindRecoveredSession(false, true), c);
  (void)a;
}

TEST_F(Notices, DescribesASession) {
  const auto crashed = AddSession("session-1-1", 10, kDay,
                                  json{{"schema_version", 1}, {"state", "complete"}, {"classification", "native-exception"},
                                       {"raw_exit_hex", "0xC0000602"}, {"exception_dump_present", true}});
  EXPECT_EQ(incidents::DescribeSession(crashed), "session-1-1: native-exception, exit 0xC0000602, exception dump captured");
  const auto failed = AddSession("session-2-1", 10, kDay,
                                 json{{"schema_version", 1}, {"first_failure", {{"data", {{"operation", "x"}}}}}});
  EXPECT_EQ(incidents::DescribeSession(failed),
            "session-2-1: unclassified, exit unknown, no exception dump, first failure {\"data\":{\"operation\":\"x\"}}");
  EXPECT_EQ(incidents::DescribeSession(Incidents() / "session-7-1"), "session-7-1: manifest unreadable");
  const auto wrong = AddSession("session-3-1", 10, kDay, json{{"classification", 5}});
  // A field of the wrong type gives the same answer as a missing manifest, not an exception.
  EXPECT_EQ(incidents::DescribeSession(wrong), "session-3-1: manifest unreadable");
}

}  // namespace
