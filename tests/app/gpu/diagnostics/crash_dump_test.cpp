// The legacy crash dump, crashed for real in child processes: the frees file,
// the dump the worker (the program itself) writes and lldb reads, the line on
// the standard error stream, and the switch and collector rules.
#include "gpu/diagnostics/crash_dump.h"

#include "gpu/diagnostics/heap_watch.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../diagnostics/test_support.h"
#include "diagnostics/channel.h"
#include "gpu/host/outside.h"
#include "platform/faults.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using incident_tests::TempFolder;

fs::path Program() { return quenmark::platform::ExecutablePath().parent_path() / "quenmark"; }

// In the child: switch on, record `frees` frees, crash by a write to a null page.
[[noreturn]] void CrashAfterFrees(const fs::path& folder, std::uint32_t frees) {
  setenv("VANTOR_NATIVE_CRASH_DUMP", "1", 1);
  setenv("VANTOR_NATIVE_FRAME_DIR", folder.c_str(), 1);
  gpu::SetCrashDumpWorkerForTesting(Program());
  gpu::InstallCrashDump();
  if (!gpu::CrashDumpInstalled()) std::_Exit(3);
  for (std::uint32_t n = 0; n < frees; ++n) gpu::RecordGuestFree(n % 7, 0x40000000 + n, 2, 3, 0x82000000 + n, 5);
  quenmark::platform::FaultByWrite(0x10);
}

// The fault ends the process by its signal once the filter has run; a
// sanitizer's own fault handler, the action the filter puts back, ends it by
// abort instead.
bool EndedByTheFault(int status) {
  return WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGABRT);
}

TEST(CrashDumpDeathTest, FatalFaultLeavesTheNewestFreesAndAFullDump) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's folder
  struct Case {
    std::uint32_t frees;
    std::uint32_t first;
  };
  for (const Case c : {Case{3, 0}, Case{1500, 476}}) {
    SCOPED_TRACE(c.frees);
    TempFolder folder;
    incident_tests::WriteFile(folder.Path() / "crash.dmp", "an old dump");
    EXPECT_EXIT(CrashAfterFrees(folder.Path(), c.frees), EndedByTheFault,
                "native crash dump: code 0xC0000005 address 0x[0-9a-f]+ written=1 path=.*crash.dmp");
    const nlohmann::json frees = incident_tests::ReadJson(folder.Path() / "crash-frees.json");
    ASSERT_TRUE(frees.is_object());
    EXPECT_EQ(frees["frees"], c.frees);
    const nlohmann::json& entries = frees["entries"];
    ASSERT_EQ(entries.size(), c.frees - c.first);
    EXPECT_EQ(entries.front()["n"], c.first);
    EXPECT_EQ(entries.back()["n"], c.frees - 1);
    const std::uint32_t last = c.frees - 1;
    EXPECT_EQ(entries.back(), (nlohmann::json{{"n", last}, {"kind", last % 7}, {"pointer", 0x40000000 + last},
                                               {"heap", 2}, {"arg4", 3}, {"lr", 0x82000000 + last},
                                               {"guest_thread", 5}, {"qpc", entries.back()["qpc"]}}));
    EXPECT_EQ(fs::exists(folder.Path() / "crash-heap-watch.json"), gpu::HeapWatchActive());
    const std::string dump = incident_tests::ReadFile(folder.Path() / "crash.dmp");
    ASSERT_GT(dump.size(), 32u);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    EXPECT_EQ(static_cast<unsigned char>(dump[0x18]) | static_cast<unsigned char>(dump[0x19]) << 8, 0x1806);
  }
}

TEST(CrashDumpDeathTest, LldbShowsTheFaultingThreadStoppedBySigsegv) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's folder
  TempFolder folder;
  EXPECT_EXIT(CrashAfterFrees(folder.Path(), 1), EndedByTheFault, "written=1");
  std::string output;
  incident_tests::RunCommand("lldb -b -c " + incident_tests::ShellQuote((folder.Path() / "crash.dmp").string()) +
                                 " -o 'thread list' 2>&1",
                             output);
  EXPECT_NE(output.find("stop reason = signal SIGSEGV"), std::string::npos) << output;
}

TEST(CrashDump, SwitchOtherThanExactlyOneInstallsNothing) {
  for (const char* value : {"1 ", "11", "", "0", "true"}) {
    setenv("VANTOR_NATIVE_CRASH_DUMP", value, 1);
    gpu::InstallCrashDump();
    EXPECT_FALSE(gpu::CrashDumpInstalled()) << '"' << value << '"';
  }
  unsetenv("VANTOR_NATIVE_CRASH_DUMP");
}

TEST(CrashDump, ReadyCollectorOwnsTheFilter) {
  TempFolder folder;
  quenmark::incidents::DetachChannelForTesting();
  quenmark::incidents::Channel reader;
  ASSERT_TRUE(reader.Open(folder.Path() / "channel.bin", true));
  ASSERT_TRUE(quenmark::incidents::AttachChannel(folder.Path()));
  quenmark::incidents::SetCollectorState(true, "");
  std::vector<std::string> events;
  gpu::host::OutsideServices services;
  services.record_event = [&](std::string_view operation, std::string_view state, std::string_view detail,
                              std::uint64_t id) {
    events.push_back(std::string(operation) + "|" + std::string(state) + "|" + std::string(detail) + "|" +
                     std::to_string(id));
  };
  gpu::host::SetOutsideServices(services);
  setenv("VANTOR_NATIVE_CRASH_DUMP", "1", 1);
  gpu::InstallCrashDump();
  unsetenv("VANTOR_NATIVE_CRASH_DUMP");
  gpu::host::SetOutsideServices({});
  quenmark::incidents::DetachChannelForTesting();
  EXPECT_FALSE(gpu::CrashDumpInstalled());
  EXPECT_EQ(events, std::vector<std::string>{"legacy-full-dump|skipped|Crashpad owns the fatal exception filter|0"});
  gpu::RecordGuestFree(1, 2, 3, 4, 5, 6);  // the ring stays off: nothing to see, nothing to break
}

}  // namespace
