/*
 * Tests the quoting of command lines, the starting of child processes and the translation of how a
 * child ended into a recorded exit code. The quoting tests are pure text and check that splitting
 * undoes quoting. The others start the real test program with --plain, which makes it skip the
 * incident bootstrap and act out the requested mode, and then wait for it and read its exit code.
 * Signal ends are expected as Windows-style status codes, so both directions of that mapping are
 * covered.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "diagnostics/process_start.h"
#include "platform/process.h"
#include "test_support.h"

namespace platform = quenmark::platform;
namespace incidents = quenmark::incidents;

namespace {

struct QuoteCase {
  std::string input;
  std::string quoted;
};

TEST(QuoteArgument, FollowsTheCommandLineSplittingRules) {
  // Backslashes are doubled only where a quote follows them, be it one from the text or the
  // closing one. So a\"b becomes a\\\"b, two for the backslash and one more to escape the quote,
  // while those inside C:\Program Files stay single.
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"with space", R"("with space")"},
      {R"(ends\)", R"("ends\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(")", R"("\"")"},
      {R"(C:\Program Files\quenmark\quenmark.exe)", R"("C:\Program Files\quenmark\quenmark.exe")"},
      {R"(two\\)", R"("two\\\\")"},
      {R"(\\server\share\")", R"("\\server\share\\\"")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::QuoteArgument(std::string_view(c.input)), c.quoted) << c.input;
    // The same rules in UTF-16, and the splitter gives every text back.
    std::u16string wide(c.input.begin(), c.input.end());
    EXPECT_EQ(incidents::QuoteArgument(wide), std::u16string(c.quoted.begin(), c.quoted.end()));
    // The first item of a command line is the program, so a dummy stands there and the text under
    // test comes back at index 1. The empty text must come back too, as an empty item.
    auto split = platform::SplitCommandLine("\"prog\" " + c.quoted);
    ASSERT_EQ(split.size(), 2u) << c.input;
    EXPECT_EQ(split[1], c.input);
  }
}

TEST(BuildCommandLine, QuotesTheExecutableAndEveryArgument) {
  // The first entry is the program name and gives way to the executable path, hence the loop from
  // 1 below. The data_root value ends in a backslash, which has to be doubled so that it does not
  // escape the closing quote.
  std::vector<std::string> arguments = {"ignored-name", "--data_root=C:\\Games\\", "", "say \"hi\""};
  std::string line = platform::BuildCommandLine("/opt/quenmark/quenmark", arguments);
  EXPECT_EQ(line, R"("/opt/quenmark/quenmark" "--data_root=C:\Games\\" "" "say \"hi\"")");
  auto split = platform::SplitCommandLine(line);
  ASSERT_EQ(split.size(), 4u);
  EXPECT_EQ(split[0], "/opt/quenmark/quenmark");
  for (std::size_t i = 1; i < arguments.size(); ++i) EXPECT_EQ(split[i], arguments[i]);
}

std::string RunDescribe(const std::vector<std::string>& arguments, int extra_open_fd = -1) {
  platform::Pipe pipe;
  EXPECT_TRUE(platform::CreatePipe(pipe));
  platform::Process child;
  EXPECT_TRUE(incidents::StartProcess(incident_tests::TestProgram(), arguments, child, &pipe.write));
  // The child holds its own copy of the write end. With this one still open the pipe would never
  // report its end, and the read loop below would hang.
  pipe.write.Close();
  std::string output;
  char buffer[4096];
  long n;
  while ((n = platform::ReadPipe(pipe.read, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  // Waiting comes after reading: a child that fills the pipe blocks until someone empties it, so
  // the reverse order could deadlock.
  EXPECT_EQ(child.Wait(-1), platform::WaitResult::kExited);
  EXPECT_EQ(child.ExitCode(), 0u);
  (void)extra_open_fd;
  return output;
}

TEST(StartProcess, ChildGetsItsArgumentsAndOnlyTheStandardHandles) {
  // An inheritable descriptor of this process must not reach the child.
  platform::Pipe leaked;
  // Both ends stay open while the child starts; one that got through would show up as an extra fd
  // line.
  ASSERT_TRUE(platform::CreatePipe(leaked));
  std::string output = RunDescribe({"supervisor-name", "--plain", "--mode=describe", "", "two words", "a\\\"b"});
  const std::string exe = incident_tests::TestProgram().string();
  // The executable path has replaced supervisor-name, and the test program has removed --plain
  // itself. The empty argument survives as a bare "arg:", and a read of 0 bytes means that
  // standard input is at its end at once.
  EXPECT_EQ(output, "arg:" + exe + "\narg:--mode=describe\narg:\narg:two words\narg:a\\\"b\nfd:0\nfd:1\nfd:2\nstdin-read:0\n");
}

TEST(StartProcess, WorkerWithoutStandardHandleAndMissingExecutable) {
  platform::Process child;
  ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(), {"x", "--plain", "--mode=describe"}, child));
  EXPECT_EQ(child.Wait(-1), platform::WaitResult::kExited);
  EXPECT_EQ(child.ExitCode(), 0u);

  platform::Process missing;
  // The failure has to surface in the parent as a false result with the system error, not as a
  // child that starts and then exits with some code.
  EXPECT_FALSE(incidents::StartProcess("/nonexistent/quenmark", {"x"}, missing));
  EXPECT_EQ(platform::LastSystemError(), static_cast<std::uint32_t>(ENOENT));
}

struct ExitCase {
  const char* mode;
  std::uint32_t code;
};

TEST(ExitCodes, PosixEndsMapToTheRecordedExitCodes) {
  const std::vector<ExitCase> cases = {
      {"exit0-unrequested", 0u}, {"exit3", 3u}, {"segv", 0xC0000005u}, {"abort", 0xC0000409u}};
  for (const auto& c : cases) {
    platform::Process child;
    ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(), {"x", "--plain", std::string("--mode=") + c.mode}, child));
    ASSERT_EQ(child.Wait(-1), platform::WaitResult::kExited) << c.mode;
    EXPECT_EQ(child.ExitCode(), c.code) << c.mode;
  }
  // True means ended by a signal. SIGBUS shares its code with SIGSEGV, and a signal without a code
  // of its own gets 128 plus its number, so SIGKILL gives 128 + 9 = 137. A normal exit passes
  // through unchanged.
  EXPECT_EQ(platform::ExitCodeFromStatus(true, SIGBUS), 0xC0000005u);
  EXPECT_EQ(platform::ExitCodeFromStatus(true, SIGILL), 0xC000001Du);
  EXPECT_EQ(platform::ExitCodeFromStatus(true, SIGFPE), 0xC0000094u);
  EXPECT_EQ(platform::ExitCodeFromStatus(true, SIGINT), 0xC000013Au);
  EXPECT_EQ(platform::ExitCodeFromStatus(true, SIGKILL), 137u);
  EXPECT_EQ(platform::ExitCodeFromStatus(false, 255), 255u);
}

// The supervisor hands the child's recorded code on to whoever started it.
TEST(ExitCodes, ExitProcessEndsAsTheRecordedCodeSays) {
  // 128 + SIGSEGV and 128 + SIGTSTP are what normal exits record: a SIGSEGV
  // end records 0xC0000005, and a stop signal ends nothing.
  for (std::uint32_t code :
       {0u, 3u, 0xC0000005u, 0xC0000409u, 0xC000001Du, 128u + SIGTERM, 128u + SIGSEGV, 128u + SIGTSTP}) {
    platform::Process child;
    // A POSIX exit status keeps only eight bits, so 0xC0000005 cannot travel as a plain exit: the
    // child has to end by the matching signal for the parent to read the full code back.
    ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(),
                                        {"x", "--plain", "--mode=exit-as", "--code=" + std::to_string(code)}, child));
    ASSERT_EQ(child.Wait(-1), platform::WaitResult::kExited);
    EXPECT_EQ(child.ExitCode(), code);
  }
  EXPECT_EQ(platform::ExecutablePath().filename(), "incidents_test");
  EXPECT_EQ(platform::SignalOfExitCode(0xC0000005u), SIGSEGV);
  EXPECT_EQ(platform::SignalOfExitCode(128u + SIGKILL), SIGKILL);
  // Zero means that no signal belongs to the code. An abort is recorded as 0xC0000409, so 128 +
  // SIGABRT can only come from a normal exit.
  EXPECT_EQ(platform::SignalOfExitCode(128u + SIGABRT), 0);
  EXPECT_EQ(platform::SignalOfExitCode(1u), 0);
}

TEST(Process, WaitTimesOutAndTerminateEndsTheChild) {
  platform::Process child;
  // The child sleeps for a minute, far beyond the 50 ms wait, so the timeout is certain. It must
  // leave the child running, and Terminate then ends it with SIGKILL.
  ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(), {"x", "--plain", "--mode=hang", "--ms=60000"}, child));
  EXPECT_EQ(child.Wait(50), platform::WaitResult::kTimeout);
  EXPECT_TRUE(platform::IsProcessRunning(child.Id()));
  EXPECT_TRUE(child.Terminate());
  EXPECT_EQ(child.Wait(-1), platform::WaitResult::kExited);
  EXPECT_EQ(child.ExitCode(), 128u + SIGKILL);
}

}  // namespace
