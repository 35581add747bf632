/*
 * Runs the supervisor on a small test program whose --mode decides what it does and how it ends,
 * then checks the manifest, the event lines and the copied files. Session owns the folder and the
 * channel, and its Run returns when the supervisor is done, so the files are read after that. The
 * StallDecision tests have no child: they fill in the supervisor's state and the channel header by
 * hand and call DecideSnapshot with a fixed time. That call changes the state it is given, so the
 * order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/channel.h"
#include "diagnostics/session.h"
#include "diagnostics/supervisor.h"
#include "diagnostics/supervisor_state.h"
#include "digest/sha256.h"
#include "test_support.h"

namespace incidents = quenmark::incidents;
using incident_tests::ReadFile;
using incident_tests::ReadJson;
using incident_tests::ReadJsonLines;
using incident_tests::TempFolder;
using nlohmann::json;

namespace {

// The order of the members matters: folder is built from root, and channel is destroyed before
// root.
struct Session {
  TempFolder root;
  std::filesystem::path folder = root.Path() / "incidents" / "session-1-1";
  incidents::Channel channel;

  Session() {
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(channel.Open(folder / "channel.bin", true));
  }
  // What the supervisor passed on of the child's output.
  std::string forwarded;

  // Takes the options by value because it puts in its own forward_output, replacing one the caller
  // may have set. The callback holds this, which is fine as the call blocks until the run is over.
  // The name in front of the extra arguments takes the place of the program name.
  std::int32_t Run(std::vector<std::string> extra, incidents::SuperviseOptions options = {}) {
    std::vector<std::string> arguments = {"quenmark"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    options.forward_output = [this](std::string_view bytes) { forwarded.append(bytes); };
    return incidents::Supervise(channel, folder, incident_tests::TestProgram(), arguments, options);
  }
  json Manifest() { return ReadJson(folder / "manifest.json"); }
};

struct ExitCase {
  const char* mode;
  std::uint32_t code;
  const char* hex;
  const char* classification;
};

// GoogleTest finds this function by the argument's type and prints the mode with it; without it a
// failure would show the bytes of the struct.
void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.mode; }

class ChildEnd : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ChildEnd, IsClassifiedByHowTheChildEnded) {
  const ExitCase& c = GetParam();
  Session session;
  // Run returns a signed number, so 0xC0000005 comes back negative. The cast makes it comparable
  // with the code in the table.
  EXPECT_EQ(static_cast<std::uint32_t>(session.Run({std::string("--mode=") + c.mode})), c.code);
  json m = session.Manifest();
  EXPECT_EQ(m["state"], "complete");
  EXPECT_EQ(m["raw_exit_code"], c.code);
  EXPECT_EQ(m["raw_exit_hex"], c.hex);
  EXPECT_EQ(m["classification"], c.classification);
  EXPECT_EQ(m["schema_version"], 1);
  EXPECT_EQ(m["binary"], "incident_test_program");
  EXPECT_EQ(m["executable_sha256"], gpu::Sha256File(incident_tests::TestProgram()));
  EXPECT_EQ(m["session_id"], "session-1-1");
  EXPECT_EQ(m["collector"], "not-confirmed");
  // None of the modes in the table leaves a dump, so each run has to give a reason for that.
  EXPECT_TRUE(m.contains("dump_absent_reason"));
  EXPECT_FALSE(m["exception_dump_present"].get<bool>());
  EXPECT_EQ(m["events_uncollected"], 0u);
  for (const char* lane : {"ui", "guest", "translator", "compiler", "gpu"}) {
    EXPECT_TRUE(m["progress"][lane].contains("count"));
    EXPECT_FALSE(m["progress"][lane].contains("active"));  // the final pass adds no "active"
  }
  // The artifacts carry the digests of the files as they are on disk.
  std::set<std::string> listed;
  for (const json& artifact : m["artifacts"]) {
    listed.insert(artifact["path"]);
    EXPECT_EQ(artifact["sha256"], gpu::Sha256File(session.folder / artifact["path"].get<std::string>()));
    EXPECT_TRUE(artifact["error"].is_null());
  }
  EXPECT_TRUE(listed.count("events.jsonl"));
  EXPECT_TRUE(listed.count("stderr.log"));
  // A manifest cannot list its own digest, since writing the digest in would change the file.
  EXPECT_FALSE(listed.count("manifest.json"));
  EXPECT_FALSE(listed.count("channel.bin"));
  auto lines = ReadJsonLines(session.folder / "events.jsonl");
  ASSERT_GE(lines.size(), 2u);
  // The first line is the supervisor's own. The child's records follow, and their sequence starts
  // at 0.
  EXPECT_EQ(lines[0]["operation"], "bootstrap");
  EXPECT_EQ(lines[0]["state"], "supervised");
  EXPECT_EQ(lines[1]["state"], "child-ready");
  EXPECT_EQ(lines[1]["sequence"], 0u);
}

// The exit code alone does not decide the class. Both exit0 modes end with 0 and both 86 modes
// with 86, but one of each pair counts as a normal exit. In the same way abort and throw share
// 0xC0000409, and throw is an explicit failure because the exception was recorded before the end.
// An end that nothing explains stays undetermined.
INSTANTIATE_TEST_SUITE_P(
    Modes, ChildEnd,
    ::testing::Values(ExitCase{"exit0", 0, "0x00000000", "normal-exit"},
                      ExitCase{"exit0-unrequested", 0, "0x00000000", "interruption-undetermined"},
                      ExitCase{"exit3", 3, "0x00000003", "interruption-undetermined"},
                      ExitCase{"complete86", 86, "0x00000056", "normal-exit"},
                      ExitCase{"complete3", 3, "0x00000003", "interruption-undetermined"},
                      ExitCase{"requested86", 86, "0x00000056", "interruption-undetermined"},
                      ExitCase{"return1", 1, "0x00000001", "explicit-failure"},
                      ExitCase{"segv", 0xC0000005u, "0xC0000005", "interruption-undetermined"},
                      ExitCase{"abort", 0xC0000409u, "0xC0000409", "interruption-undetermined"},
                      ExitCase{"throw", 0xC0000409u, "0xC0000409", "explicit-failure"}),
    [](const auto& info) {
      // GoogleTest wants letters, digits and underscores in these names, so "exit0-unrequested"
      // becomes "exit0_unrequested".
      std::string name = info.param.mode;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

TEST(Supervisor, NormalExitKeepsTimelineMetadataAndOutput) {
  Session session;
  ASSERT_EQ(session.Run({"--mode=exit0"}), 0);
  json m = session.Manifest();
  EXPECT_EQ(m["metadata"], json({{"title", "stand-in"}}));
  EXPECT_TRUE(m["operations_in_progress"].empty());
  EXPECT_EQ(m["last_phase"]["operation"], "process-exit");
  EXPECT_TRUE(m["expected_exit_requested"].get<bool>());
  // This mode names no log file. That is noted in the manifest and does not change how the run is
  // classified.
  EXPECT_EQ(m["log_error"], "session-log-not-published");
  EXPECT_EQ(ReadFile(session.folder / "stderr.log"), "exiting normally\n");
  EXPECT_EQ(session.forwarded, "exiting normally\n") << "the child's output is passed on as well";
}

TEST(Supervisor, OperationsAreKeyedByIdOrByThread) {
  Session session;
  ASSERT_EQ(session.Run({"--mode=keyed"}), 0);
  json m = session.Manifest();
  const json& open = m["operations_in_progress"];
  // An operation with an ID is keyed by it, and one without by thread and name, so two threads can
  // have the same operation open at once. The end of id:1 removes that entry and leaves id:2.
  ASSERT_EQ(open.size(), 3u) << open.dump();  // "scan" of the first thread, "open", "setup-screen"
  EXPECT_TRUE(open.contains("id:2"));
  EXPECT_FALSE(open.contains("id:1"));
  int scans = 0;
  // The thread's number is known only at run time, so the expected key is built from the record's
  // own thread field. One scan may be left, the one with detail "a".
  for (const auto& [key, value] : open.items())
    if (value["operation"] == "scan") {
      ++scans;
      EXPECT_EQ(key, std::to_string(value["thread"].get<std::uint64_t>()) + ":scan");
      EXPECT_EQ(value["detail"], "a");
    }
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(m["transport"]["state"], "connected");
  EXPECT_EQ(m["transport"]["detail"], "loopback");
}

TEST(Supervisor, CrashKeepsTheOperationInProgress) {
  Session session;
  session.Run({"--mode=segv"});
  json m = session.Manifest();
  // The child died before it could end the operation, so the entry stays and tells what it was
  // doing.
  ASSERT_EQ(m["operations_in_progress"].size(), 1u);
  EXPECT_EQ(m["operations_in_progress"]["id:1"]["operation"], "render");
  EXPECT_EQ(m["operations_in_progress"]["id:1"]["detail"], "frame 7");
}

TEST(Supervisor, FastFailStatusWithoutDumpIsNoted) {
  Session session;
  session.Run({"--mode=abort"});
  json m = session.Manifest();
  // This status is one for which a dump is looked for. None was found, so the manifest says so and
  // gives the reason for this case in place of the general one.
  EXPECT_EQ(m["fast_fail_capture"], "not-observed");
  EXPECT_EQ(m["dump_absent_reason"], incidents::kDumpAbsentFastFail);
}

TEST(Supervisor, UnhandledExceptionIsTheFirstFailure) {
  Session session;
  session.Run({"--mode=throw"});
  json m = session.Manifest();
  // The whole object is compared, so an additional field would fail the test as well. The
  // exception's text is kept as the evidence.
  EXPECT_EQ(m["first_failure"]["data"], json({{"operation", "unhandled-cpp-exception"}, {"evidence", "boom in the game"}}));
}

TEST(Supervisor, GuestContextIsDecodedAndWritten) {
  Session session;
  session.Run({"--mode=guest"});
  json context = ReadJson(session.folder / "guest-context.json");
  EXPECT_EQ(context["guest_thread"], 7u);
  EXPECT_EQ(context["lr"], 0x82001234u);
  EXPECT_EQ(context["access_operation"], "write");
  EXPECT_TRUE(context["guest_context_available"].get<bool>());
  // A register without a value is null and not 0, so a reader can tell it from one that held zero.
  EXPECT_TRUE(context["ctr"].is_null());
  // The array keeps its 32 places even when values are missing, so the index is the register's
  // number. The child fills register n with 0x1000 + n, which gives 0x100D for 13, and from 14 on
  // there is none.
  ASSERT_EQ(context["gpr"].size(), 32u);
  EXPECT_EQ(context["gpr"][1], 0x1001u);
  EXPECT_EQ(context["gpr"][13], 0x100Du);
  EXPECT_TRUE(context["gpr"][14].is_null());
  json m = session.Manifest();
  // The manifest carries the same record as the separate file.
  EXPECT_EQ(m["guest_context"]["data"], context);
  EXPECT_EQ(m["classification"], "explicit-failure");
  int captured = 0;
  for (const json& line : ReadJsonLines(session.folder / "events.jsonl"))
    if (line["state"] == "captured") ++captured;
  EXPECT_GE(captured, 2);  // the fatal slot and at least the later guest context
}

TEST(Supervisor, StderrKeepsTheFirstTwoMebibytes) {
  // The limit is 2 MiB, or 2097152 bytes. Output of just that size is kept whole and not marked;
  // one byte more leaves the file at the limit and sets the flag.
  for (std::uint64_t bytes : {2097152ull, 2097153ull}) {
    Session session;
    session.Run({"--mode=output", "--bytes=" + std::to_string(bytes)});
    EXPECT_EQ(std::filesystem::file_size(session.folder / "stderr.log"), 2097152u);
    EXPECT_EQ(session.Manifest()["stderr_truncated"].get<bool>(), bytes > 2097152) << bytes;
    EXPECT_EQ(session.forwarded.size(), bytes) << "the terminal gets all of it";
  }
}

TEST(Supervisor, CopiesTheTailOfTheChildsLog) {
  Session session;
  const auto log = session.root.Path() / "quenmark.log";
  // The log is 5 MiB, or 5242880 bytes, and ends in "tail!", so a copy taken from the front would
  // not match. Unlike stderr.log, which keeps the beginning, the log's copy keeps the last 2097152
  // bytes.
  std::string text(5 * 1024 * 1024, 'a');
  text.replace(text.size() - 5, 5, "tail!");
  incident_tests::WriteFile(log, text);
  session.Run({"--mode=log", "--log=" + log.string()});
  json m = session.Manifest();
  EXPECT_EQ(m["log_original_size"], 5242880);
  EXPECT_TRUE(m["log_truncated"].get<bool>());
  EXPECT_EQ(ReadFile(session.folder / "session.log"), text.substr(text.size() - 2097152));
}

TEST(Supervisor, ChildThatCannotStart) {
  Session session;
  std::vector<std::string> arguments = {"quenmark"};
  // Calls Supervise directly because Run would start the test program. The result 3 is the
  // supervisor's own, as there was no child to give one.
  EXPECT_EQ(incidents::Supervise(session.channel, session.folder, "/nonexistent/quenmark", arguments), 3);
  json m = session.Manifest();
  EXPECT_EQ(m["classification"], "process-start-failed");
  // This is the system's error number ENOENT: there is no such file.
  EXPECT_EQ(m["process_start_error"], 2u);
  EXPECT_EQ(m["state"], "complete");
  EXPECT_FALSE(std::filesystem::exists(session.folder / "events.jsonl"));
}

TEST(Supervisor, FailureAfterTheChildStartedStillWaitsForIt) {
  Session session;
  incidents::SuperviseOptions options;
  // Throws once the child is running. The error must be caught and noted, and the manifest must
  // still be completed.
  options.after_child_started = [] { throw std::runtime_error("disk gone"); };
  // The child ends with 3 in this mode too, so it is supervisor_error below that shows the
  // exception was caught.
  EXPECT_EQ(session.Run({"--mode=exit3"}, options), 3);
  json m = session.Manifest();
  EXPECT_EQ(m["supervisor_error"], "disk gone");
  EXPECT_EQ(m["state"], "complete");
}

TEST(Snapshots, HangingChildGetsOneSnapshotThatLldbOpens) {
  Session session;
  incidents::SuperviseOptions options;
  // The child hangs for 3500 ms, more than four times this threshold, so there is time for further
  // snapshots if the first did not rule them out.
  options.stall_threshold_ms = 800;
  ASSERT_EQ(session.Run({"--mode=hang", "--ms=3500"}, options), 0);
  json m = session.Manifest();
  ASSERT_EQ(m["snapshots"].size(), 1u);  // the latch keeps it to one
  const json& snapshot = m["snapshots"][0];
  EXPECT_EQ(snapshot["trigger"], "suspected-stall");
  EXPECT_EQ(snapshot["kind"], "live-thread-snapshot");
  ASSERT_EQ(snapshot["present"], true) << snapshot.dump();
  EXPECT_EQ(snapshot["path"], "snapshot-1.dmp");
  EXPECT_EQ(snapshot["error"], 0u);
  bool listed = false;
  for (const json& artifact : m["artifacts"])
    if (artifact["path"] == "snapshot-1.dmp") listed = !artifact["exception_dump"].get<bool>();
  EXPECT_TRUE(listed);
  std::string output;
  const auto dump = session.folder / "snapshot-1.dmp";
  // The program is passed along with the dump so that lldb can match the two. On Linux the main
  // thread's ID equals the process ID, so the first thread listed must carry child_pid.
  incident_tests::RunCommand("lldb -b -c " + incident_tests::ShellQuote(dump.string()) + " -o 'thread list' " +
                                 incident_tests::ShellQuote(incident_tests::TestProgram().string()),
                             output);
  EXPECT_NE(output.find("thread #1: tid = " + std::to_string(m["child_pid"].get<std::uint32_t>())), std::string::npos)
      << output;
  // The event line has to carry the same object as the manifest's snapshot entry, not just mention
  // it.
  bool live_line = false;
  for (const json& line : ReadJsonLines(session.folder / "events.jsonl"))
    if (line["operation"] == "live-snapshot") live_line = line["detail"] == snapshot;
  EXPECT_TRUE(live_line);
}

TEST(Snapshots, ManualRequestFromTheChild) {
  Session session;
  session.Run({"--mode=request-snapshot"});
  json m = session.Manifest();
  ASSERT_EQ(m["snapshots"].size(), 1u);
  EXPECT_EQ(m["snapshots"][0]["trigger"], "manual");
  EXPECT_EQ(m["snapshots"][0]["present"], true);
}

// While the snapshot worker runs (here: past its time limit), the supervisor
// keeps draining the child's output, so a child writing a mebibyte is never
// blocked on the full pipe.
TEST(Snapshots, OutputIsDrainedWhileTheWorkerRuns) {
  ::setenv("QUENMARK_TEST_WORKER_DELAY_MS", "5000", 1);
  Session session;
  incidents::SuperviseOptions options;
  // The worker is delayed by 5000 ms and allowed 2500, so it runs out of time. The entry then has
  // a reason and no path.
  options.snapshot_worker_timeout_ms = 2500;
  const std::int32_t code = session.Run({"--mode=flood", "--bytes=1048576"}, options);
  ::unsetenv("QUENMARK_TEST_WORKER_DELAY_MS");
  ASSERT_EQ(code, 0);
  json m = session.Manifest();
  ASSERT_EQ(m["snapshots"].size(), 1u);
  const json& snapshot = m["snapshots"][0];
  EXPECT_EQ(snapshot["reason"], "snapshot-worker-timeout");
  EXPECT_FALSE(snapshot.contains("path"));
  EXPECT_EQ(std::filesystem::file_size(session.folder / "stderr.log"), 1048576u);
  // Starts at 0 so that a missing flood record is noticed below.
  std::uint64_t flood_end = 0;
  for (const json& line : ReadJsonLines(session.folder / "events.jsonl"))
    if (line["operation"] == "flood") flood_end = line["time_ms"];
  ASSERT_NE(flood_end, 0u);
  // The child finished writing before the time of the snapshot entry. A Linux pipe holds 64 KiB by
  // default, far less than the 1048576 bytes written, so the child could not have got there
  // without someone reading.
  EXPECT_LT(flood_end, snapshot["time_ms"].get<std::uint64_t>());
}

// The decision of the stall step, on a channel without a child.
class StallDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(channel_.Open(folder_.Path() / "channel.bin", true));
    state_.channel = &channel_;
    state_.session = folder_.Path();
    state_.manifest = json{{"operations_in_progress", json::object()}, {"progress", json::object()}};
    // Activity one second ago counts as recent, so a snapshot can come about only through what a
    // test adds.
    state_.last_activity_ms = kNow - 1000;
  }
  incidents::ChannelHeader& Header() { return channel_.Header(); }
  // A fixed time, large enough that taking off 600 seconds, the most used here, does not wrap the
  // unsigned value below zero.
  static constexpr std::uint64_t kNow = 10'000'000;
  static constexpr std::uint64_t kSecond = 1000;
  TempFolder folder_;
  incidents::Channel channel_;
  incidents::SupervisorState state_;
};

TEST_F(StallDecision, LanesJudgedByTheirLastProgress) {
  // Index 1 is the guest lane. It has been busy for 200 seconds, but it made progress 10 seconds
  // ago, and that is what counts.
  Header().busy_depth[1] = 1;
  Header().busy_since_ms[1] = kNow - 200 * kSecond;
  Header().progress_ms[1] = kNow - 10 * kSecond;
  EXPECT_FALSE(incidents::DecideSnapshot(state_, kNow).take);
  // The call has also written the lane's state into the manifest, even though it decided against a
  // snapshot.
  EXPECT_EQ(state_.manifest["progress"]["guest"]["active"], 1u);
  Header().progress_ms[1] = kNow - 121 * kSecond;
  EXPECT_TRUE(incidents::DecideSnapshot(state_, kNow).take);
  EXPECT_TRUE(state_.stall_latch);
  // Nothing has changed but the latch, which the call before has set.
  EXPECT_FALSE(incidents::DecideSnapshot(state_, kNow).take);  // at most once per run
}

TEST_F(StallDecision, PrecompileIsAgedByTheCompilerLane) {
  state_.manifest["operations_in_progress"]["id:4"] = json{{"operation", "pipeline-precompile"}, {"time_ms", kNow - 300 * kSecond}};
  // Index 3 is the compiler lane. The precompile began 300 seconds ago, but the lane moved 60
  // seconds ago, so the operation counts as 60 seconds old.
  Header().progress_ms[3] = kNow - 60 * kSecond;
  EXPECT_FALSE(incidents::DecideSnapshot(state_, kNow).take);
  // An ordinary operation has no lane to vouch for it and is aged from its own start, here 121
  // seconds ago.
  state_.manifest["operations_in_progress"]["id:5"] = json{{"operation", "load"}, {"time_ms", kNow - 121 * kSecond}};
  EXPECT_TRUE(incidents::DecideSnapshot(state_, kNow).take);
}

TEST_F(StallDecision, SetupScreenHoldsAutomaticSnapshotsButNotManualOnes) {
  state_.manifest["operations_in_progress"]["id:1"] = json{{"operation", "load"}, {"time_ms", kNow - 600 * kSecond}};
  state_.setup_screen_open = true;
  EXPECT_FALSE(incidents::DecideSnapshot(state_, kNow).take);
  // A request is open when this count is ahead of handled_requests, which is still 0.
  Header().snapshot_requests = 1;
  auto decision = incidents::DecideSnapshot(state_, kNow);
  EXPECT_TRUE(decision.take);
  EXPECT_TRUE(decision.manual);
  // With the setup screen open there is no stall, so the manual snapshot leaves the automatic one
  // available for later.
  EXPECT_FALSE(state_.stall_latch);
  // Closed 10 s ago: the operation is aged from then.
  state_.setup_screen_open = false;
  state_.setup_screen_end_ms = kNow - 10 * kSecond;
  // Marks the request as handled. DecideSnapshot does not do that itself, and an open request
  // would make the next call take a snapshot.
  state_.handled_requests = 1;
  EXPECT_FALSE(incidents::DecideSnapshot(state_, kNow).take);
  // 111 seconds later the screen has been closed for 121 seconds, which is long enough.
  EXPECT_TRUE(incidents::DecideSnapshot(state_, kNow + 111 * kSecond).take);
}

TEST_F(StallDecision, ManualRequestDuringAStallSetsTheLatch) {
  state_.last_activity_ms = kNow - 121 * kSecond;
  // A file in the session folder is the second way to ask, beside the counter in the header.
  incident_tests::WriteFile(folder_.Path() / "snapshot.request", "manual\n");
  auto decision = incidents::DecideSnapshot(state_, kNow);
  EXPECT_TRUE(decision.take);
  EXPECT_TRUE(decision.manual);
  // The manual snapshot already shows this stall, so the latch keeps an automatic one from
  // following it.
  EXPECT_TRUE(state_.stall_latch);
}

TEST(GuestContextDecoding, ShortTextGivesNoRecord) {
  // Two numbers are too few for a record, and the answer is null, not a record with gaps.
  EXPECT_TRUE(incidents::DecodeGuestContext("0000000000000001 0000000000000002").is_null());
  // The text has eight upper-case digits after the prefix, with zeros in front when the number is
  // small.
  EXPECT_EQ(incidents::ExitHex(0xC0000602u), "0xC0000602");
  EXPECT_EQ(incidents::ExitHex(1), "0x00000001");
}

}  // namespace
