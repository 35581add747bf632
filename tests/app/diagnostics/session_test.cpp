/*
 * Checks the parts from which a session's record is made: the inventory that copies dumps and
 * lists artifacts, the text form of the manifest, the helpers for small files, and the worker that
 * writes a dump of another process. The first three work on files in a temporary folder. The
 * worker tests start real processes and give a target time to settle, or poll its state, before
 * they go on. A hanging target would run for a minute, so the test that started it also ends it
 * and waits for it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "diagnostics/process_start.h"
#include "diagnostics/session.h"
#include "digest/sha256.h"
#include "platform/minidump.h"
#include "test_support.h"

namespace incidents = quenmark::incidents;
namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::TempFolder;
using incident_tests::WriteFile;
using nlohmann::json;

namespace {

TEST(Inventory, CopiesCollectorDumpsAndListsArtifacts) {
  TempFolder folder;
  const fs::path s = folder.Path();
  WriteFile(s / "capture" / "reports" / "a.dmp", "dump a");
  WriteFile(s / "capture" / "b.dmp", "dump b");
  WriteFile(s / "capture" / "notes.txt", "not a dump");
  WriteFile(s / "snapshot-1.dmp", "live");
  WriteFile(s / "sub" / "x.dmp", "x");
  WriteFile(s / "stderr.log", "err");
  for (const char* never : {"manifest.json", "channel.bin", "log-path.txt", "snapshot.request", "other.txt"})
    WriteFile(s / never, "n");
  // The link has a dump's name but must not be listed, although the file it points to is listed
  // under its own name.
  fs::create_symlink(s / "stderr.log", s / "linked.dmp");

  json manifest = {{"collector", "degraded"}};
  incidents::InventoryArtifacts(s, manifest);
  EXPECT_EQ(ReadFile(s / "native-dumps" / "a.dmp"), "dump a");
  EXPECT_EQ(ReadFile(s / "native-dumps" / "b.dmp"), "dump b");
  std::map<std::string, json> by_path;
  // Keyed by path, so the checks do not depend on the order of the list.
  for (const json& a : manifest["artifacts"]) by_path[a["path"]] = a;
  // The five are the two copies in native-dumps, snapshot-1.dmp, sub/x.dmp and stderr.log. The
  // files under capture are not listed themselves; their dumps appear as the copies.
  EXPECT_EQ(by_path.size(), 5u) << manifest.dump(1);
  // A snapshot shows a process that was still alive, so it does not count as an exception dump.
  // The collector's dumps do, and they set exception_dump_present below.
  EXPECT_FALSE(by_path["snapshot-1.dmp"]["exception_dump"].get<bool>());
  EXPECT_TRUE(by_path["native-dumps/a.dmp"]["exception_dump"].get<bool>());
  EXPECT_TRUE(by_path.count("sub/x.dmp"));
  EXPECT_EQ(by_path["stderr.log"]["sha256"], gpu::Sha256File(s / "stderr.log"));
  EXPECT_EQ(by_path["stderr.log"]["size"], 3u);
  EXPECT_TRUE(manifest["exception_dump_present"].get<bool>());
  EXPECT_FALSE(manifest.contains("dump_absent_reason"));

  // A second inventory copies nothing again; a stale ".partial" of a new dump is reported.
  WriteFile(s / "native-dumps" / "c.dmp.partial", "stale");
  WriteFile(s / "capture" / "c.dmp", "dump c");
  // Moves the copy's time back an hour, so that copying it again would show. The time is read back
  // afterwards because the file system may round it.
  fs::last_write_time(s / "native-dumps" / "a.dmp", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(s / "native-dumps" / "a.dmp");
  incidents::InventoryArtifacts(s, manifest);
  EXPECT_EQ(fs::last_write_time(s / "native-dumps" / "a.dmp"), before);
  EXPECT_TRUE(manifest.contains("dump_copy_error"));
  // The failed copy must not leave anything under the final name, where it would pass for a whole
  // dump.
  EXPECT_FALSE(fs::exists(s / "native-dumps" / "c.dmp"));
}

TEST(Inventory, DumpAbsentReasonFollowsTheCollector) {
  TempFolder folder;
  WriteFile(folder.Path() / "events.jsonl", "");
  for (const char* collector : {"ready", "degraded"}) {
    json manifest = {{"collector", collector}};
    incidents::InventoryArtifacts(folder.Path(), manifest);
    EXPECT_FALSE(manifest["exception_dump_present"].get<bool>());
    // No dump exists in either round, so the reason depends on the collector alone: a ready one
    // gets a different text from a degraded one.
    EXPECT_EQ(manifest["dump_absent_reason"],
              std::string(collector) == "ready" ? incidents::kDumpAbsentReady : incidents::kDumpAbsentNotReady);
  }
}

TEST(ManifestText, SortedKeysTwoSpacesNoLineEnd) {
  json manifest = {{"transport", {{"state", "x"}}}, {"schema_version", 1}, {"raw_exit_hex", "0x00000000"},
                   {"artifacts", json::array()}, {"binary", "bad \xff"}};
  const std::string text = incidents::SerializeManifest(manifest);
  // Searching backwards from position 0 can match at the start alone, so this tests how the text
  // begins.
  EXPECT_EQ(text.rfind("{\n  \"artifacts\": [],", 0), 0u);
  EXPECT_LT(text.find("raw_exit_hex"), text.find("schema_version"));
  EXPECT_GT(text.find("transport"), text.find("schema_version"));
  EXPECT_EQ(text.back(), '}');
  // The byte 0xFF is not valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD; the JSON
  // library would throw on it by default.
  EXPECT_NE(text.find("bad \xEF\xBF\xBD"), std::string::npos);
}

TEST(SmallFiles, WriteTextFileReplacesAndParseRecordNeverThrows) {
  TempFolder folder;
  const fs::path target = folder.Path() / "manifest.json";
  ASSERT_TRUE(incidents::WriteTextFile(target, "one"));
  ASSERT_TRUE(incidents::WriteTextFile(target, "two"));
  EXPECT_EQ(ReadFile(target), "two");
  // The temporary file beside the target must be gone after a successful write.
  EXPECT_FALSE(fs::exists(folder.Path() / "manifest.json.tmp"));
  EXPECT_FALSE(incidents::WriteTextFile(folder.Path() / "missing" / "x", "y"));
  // Text that does not parse is kept under "raw" and marked, so a damaged line is still there to
  // read.
  EXPECT_EQ(incidents::ParseRecord("{"), json({{"incomplete_or_invalid", true}, {"raw", "{"}}));
  EXPECT_EQ(incidents::ParseRecord(R"({"a":1})"), json({{"a", 1}}));
  WriteFile(folder.Path() / "prefix", "abcdef");
  EXPECT_EQ(incidents::ReadFilePrefix(folder.Path() / "prefix", 4), "abcd");
  EXPECT_EQ(incidents::ReadFilePrefix(folder.Path() / "none", 4), "");
  // What another process can put in place is read as nothing, never waited on; a link to
  // a regular file is followed.
  ASSERT_EQ(::mkfifo((folder.Path() / "fifo").c_str(), 0600), 0);
  // Opening a pipe like this for reading normally blocks until a writer comes, and here none ever
  // does.
  EXPECT_EQ(incidents::ReadFilePrefix(folder.Path() / "fifo", 4), "");
  EXPECT_EQ(incidents::ReadFilePrefix("/dev/zero", 4), "");
  EXPECT_EQ(incidents::ReadFilePrefix(folder.Path(), 4), "");
  fs::create_symlink(folder.Path() / "prefix", folder.Path() / "link");
  EXPECT_EQ(incidents::ReadFilePrefix(folder.Path() / "link", 4), "abcd");
}

// Reads the state letter from the process's stat file. The program name before it stands in
// parentheses and may contain some itself, so the search is for the last one: in "12 (a) b) S 1"
// it finds S. Text without a parenthesis, or cut short after it, gives '?'.
char ProcessState(std::uint32_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A worker killed while it holds the child's threads stopped leaves them
// running: the system detaches them, nothing stays stopped.
TEST(SnapshotWorker, KilledMidDumpLeavesTheTargetRunning) {
  TempFolder folder;
  quenmark::platform::Process target;
  ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(), {"x", "--plain", "--mode=hang", "--ms=60000"}, target));
  // Gives the target time to reach its hanging mode before the worker stops it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::setenv("QUENMARK_TEST_KILL_WORKER_AFTER_STOP", "1", 1);
  quenmark::platform::Process worker;
  // The worker takes the variable from the environment it is started with. The target was started
  // before it was set, and it is removed again so that later processes do not get it.
  ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(),
                                      {"x", "--incident-dump", std::to_string(target.Id()),
                                       (folder.Path() / "d.dmp").string()},
                                      worker));
  ::unsetenv("QUENMARK_TEST_KILL_WORKER_AFTER_STOP");
  ASSERT_EQ(worker.Wait(-1), quenmark::platform::WaitResult::kExited);
  // An end by signal is given as 128 plus the signal's number: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(worker.ExitCode(), 128u + SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const char state = ProcessState(target.Id());
  // S is sleeping and R is running. A target still held by a tracer would show t.
  EXPECT_TRUE(state == 'S' || state == 'R') << state;
  target.Terminate();
  target.Wait(-1);
}

// When the system refuses to let the worker read the target (here because
// another worker holds it), the worker says so with the system's code.
TEST(SnapshotWorker, RefusedTracingIsReported) {
  TempFolder folder;
  quenmark::platform::Process target;
  ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(), {"x", "--plain", "--mode=hang", "--ms=60000"}, target));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::setenv("QUENMARK_TEST_WORKER_HOLD_MS", "3000", 1);
  quenmark::platform::Process holder;
  ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(),
                                      {"x", "--incident-dump", std::to_string(target.Id()), (folder.Path() / "a.dmp").string()},
                                      holder));
  ::unsetenv("QUENMARK_TEST_WORKER_HOLD_MS");
  // Wait until the holder has stopped the target.
  for (int i = 0; i < 200 && ProcessState(target.Id()) != 't'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Linux allows one tracer for a process, so from here on a second one is refused. The polling
  // takes about two seconds at most, less than the 3000 ms for which the holder keeps the target.
  ASSERT_EQ(ProcessState(target.Id()), 't');
  EXPECT_EQ(quenmark::platform::WriteMinidump(target.Id(), folder.Path() / "b.dmp"), static_cast<std::uint32_t>(EPERM));
  EXPECT_FALSE(fs::exists(folder.Path() / "b.dmp")) << "a refused process leaves no dump file";
  // The refused attempt must not disturb the holder, which still finishes its own dump with code
  // 0.
  EXPECT_EQ(holder.Wait(-1), quenmark::platform::WaitResult::kExited);
  EXPECT_EQ(holder.ExitCode(), 0u);
  target.Terminate();
  target.Wait(-1);
}

TEST(SnapshotWorker, ReportsTheFailedStep) {
  TempFolder folder;
  const fs::path dump = folder.Path() / "d.dmp";
  quenmark::platform::Process target;
  ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(), {"x", "--plain", "--mode=exit3"}, target));
  // The process has to be gone before the dump is tried, otherwise the result would depend on
  // which of the two is faster.
  target.Wait(-1);
  EXPECT_EQ(quenmark::platform::WriteMinidump(target.Id(), dump), static_cast<std::uint32_t>(ESRCH));
  EXPECT_FALSE(fs::exists(dump)) << "a process that is gone leaves no file";
  // The file is created once the process is held: one that is there already is kept.
  quenmark::platform::Process running;
  ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(), {"x", "--plain", "--mode=hang", "--ms=60000"},
                                      running));
  WriteFile(dump, "already here");
  // The target is alive this time, so the error comes from the file and not from the process.
  EXPECT_EQ(quenmark::platform::WriteMinidump(running.Id(), dump), static_cast<std::uint32_t>(EEXIST));
  EXPECT_EQ(ReadFile(dump), "already here");
  running.Terminate();
  running.Wait(-1);
}

}  // namespace
