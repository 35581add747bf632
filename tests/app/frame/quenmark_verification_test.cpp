// The developer verifications through the real program under its supervisor:
// every ending it must classify, and a crash report uploaded with consent.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>

#include "../reporting/loopback_receiver.h"
#include "program_runner.h"

namespace fs = std::filesystem;
using nlohmann::json;
using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;
using quenmark::testing::TestFolder;

namespace {

// Under AddressSanitizer a crash the reporting passes on ends in the
// sanitizer's own report of it (its handler was installed before), exit 1,
// for the signals the sanitizer takes.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Gives the value expected in Outcome::code, where a death by signal is minus the signal number:
// SIGSEGV is 11 on Linux, so a plain build expects -11 and a sanitized one 1. SIGABRT and SIGILL
// are not in the list, so they stay negative in both builds.
int CrashCode(int signal) {
  return kSanitized && (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE) ? 1 : -signal;
}

// Relies on one program run per data folder: with several sessions the last one iterated would
// win, in no fixed order. With no session the result is an empty path, and a missing "incidents"
// folder throws, which fails the test.
fs::path OnlySession(const fs::path& data) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(data / "incidents")) {
    if (entry.path().filename().string().starts_with("session-")) found = entry.path();
  }
  return found;
}

// Runs the text through the shell, so callers must quote paths themselves. Standard error is
// folded into the result, so a tool that is missing or fails explains itself in the assertion
// message.
std::string Command(const std::string& command) {
  std::string output;
  // If popen fails the pointer is null: the loop is skipped, pclose is not called and the result
  // is empty.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
  return output;
}

// What one finished run leaves to check: how the process ended, its parsed manifest, and the
// session folder holding the other evidence files.
struct VerificationRun {
  Outcome outcome;
  json manifest;
  fs::path session;
};

// Runs the program to its end with its data, log and captured output inside `folder`, then reads
// the session it left. The caller keeps `folder` alive while it uses `session`, and gives each run
// a fresh data folder so that OnlySession has one candidate.
VerificationRun RunVerification(const TestFolder& folder, const std::vector<std::string>& settings,
                                quenmark::testing::EnvironmentChanges environment = {},
                                std::chrono::milliseconds time_limit = std::chrono::minutes(2),
                                const std::string& data_name = "data") {
  std::vector<std::string> arguments{QUENMARK_PROGRAM, "--data_root=" + (folder.path / data_name).string(),
                                     "--log_file=" + (folder.path / "quenmark.log").string()};
  arguments.insert(arguments.end(), settings.begin(), settings.end());
  ProgramOptions options;
  options.with_display = false;
  options.time_limit = time_limit;
  options.environment = std::move(environment);
  // Per-user files found through HOME land in the test folder instead of the home of whoever runs
  // the tests.
  options.environment.emplace_back("HOME", folder.path.string());
  // The sanitizer ends a crash it reports with exit 1, as the cases expect,
  // whatever the caller's options ask of it.
  if (kSanitized) {
    // The options already set for the test process are kept and abort_on_error=0 goes last,
    // because the sanitizer lets a later option override an earlier one: "detect_leaks=0" becomes
    // "detect_leaks=0:abort_on_error=0". The null check matters, as a std::string cannot be built
    // from a null pointer.
    const char* given = std::getenv("ASAN_OPTIONS");
    options.environment.emplace_back("ASAN_OPTIONS", std::string(given ? given : "") + ":abort_on_error=0");
  }
  VerificationRun run;
  run.outcome = RunProgram(arguments, folder.path / "output.txt", options);
  run.session = OnlySession(folder.path / data_name);
  // Parsing with exceptions off turns unreadable text into a discarded value here; calling value()
  // on that later throws inside the test, which then fails.
  run.manifest = json::parse(ReadText(run.session / "manifest.json"), nullptr, false);
  return run;
}

TEST(VerificationFixtures, EachEndingIsClassified) {
  struct Case {
    const char* value;
    int code;  // exit code, or minus the ending signal
    const char* classification;
  };
  // The automatic hang keeps the translator lane busy for over two minutes
  // while the UI lane progresses; it runs beside the other cases, under a stall
  // limit of a few seconds, and leaves one automatic snapshot of the live child.
  TestFolder hang_folder;
  // The future is declared after hang_folder and so destroyed first. A future from std::async
  // waits for its task when destroyed, so the folder the thread uses by reference outlives the run
  // even if the test leaves early.
  std::future<VerificationRun> hang = std::async(std::launch::async, [&hang_folder] {
    // The four minutes are needed because this fixture alone lasts longer than the default limit
    // of two.
    return RunVerification(hang_folder, {"--incident_test=automatic-hang"}, {{"VANTOR_INCIDENT_STALL_SECONDS", "3"}},
                           std::chrono::minutes(4));
  });
  // Exit status and classification are checked separately because neither follows from the other.
  // In a plain build "abort" and "fast-fail" both end by SIGABRT, yet only the first counts as a
  // native exception; "remote-failure" and "Normal" both exit with 2 but are classified
  // differently. "Normal" beside "normal" shows that the value is case-sensitive.
  const Case cases[] = {
      {"abort", CrashCode(SIGABRT), "native-exception"},
      {"access-violation", CrashCode(SIGSEGV), "native-exception"},
      {"worker-av", CrashCode(SIGSEGV), "native-exception"},
      {"observer-av", CrashCode(SIGSEGV), "native-exception"},
      {"illegal", CrashCode(SIGILL), "native-exception"},
      {"stack-overflow", CrashCode(SIGSEGV), "native-exception"},
      {"fast-fail", -SIGABRT, "interruption-undetermined"},
      {"exit", 77, "interruption-undetermined"},
      {"stop", 88, "explicit-failure"},
      {"shutdown-blocked", 88, "explicit-failure"},
      {"hang", 0, "normal-exit"},
      {"revoke", 0, "normal-exit"},
      {"revoke-pending", 0, "normal-exit"},
      {"normal", 0, "normal-exit"},
      {"remote-failure", 2, "explicit-failure"},  // no consent: the capture is refused
      {"Normal", 2, "interruption-undetermined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new folder for each case keeps the sessions of earlier cases out of OnlySession's search.
    TestFolder folder;
    const VerificationRun run = RunVerification(folder, {std::string("--incident_test=") + c.value});
    EXPECT_EQ(run.outcome.code, c.code) << ReadText(folder.path / "output.txt");
    EXPECT_EQ(run.manifest.value("classification", ""), c.classification) << run.manifest.dump(2);
    EXPECT_EQ(run.manifest.value("collector", ""), "ready");
    if (std::string(c.value) == "observer-av") {
      EXPECT_TRUE(fs::exists(run.session / "guest-context.json"));
    }
    // The same ending that is left undetermined above must also leave no dump folder, since no
    // handler captured it.
    if (std::string(c.value) == "fast-fail") {
      EXPECT_FALSE(fs::exists(run.session / "native-dumps"));
    }
  }

  SCOPED_TRACE("automatic-hang");
  // Collected after the loop so that the long run overlaps the other cases. get() also rethrows
  // here whatever the thread threw.
  const VerificationRun run = hang.get();
  EXPECT_EQ(run.outcome.code, 0) << ReadText(hang_folder.path / "output.txt");
  EXPECT_EQ(run.manifest.value("classification", ""), "normal-exit") << run.manifest.dump(2);
  // An assertion rather than an expectation, because indexing element 0 of an empty constant array
  // is undefined.
  ASSERT_EQ(run.manifest["snapshots"].size(), 1u) << run.manifest.dump(2);
  const json& snapshot = run.manifest["snapshots"][0];
  EXPECT_EQ(snapshot.value("trigger", ""), "suspected-stall");
  EXPECT_EQ(snapshot.value("present", false), true) << snapshot.dump();
  EXPECT_EQ(snapshot.value("path", ""), "snapshot-1.dmp");
  // "MDMP" is the signature that opens a minidump file, so an empty or foreign file fails here.
  EXPECT_EQ(ReadText(run.session / "snapshot-1.dmp").substr(0, 4), "MDMP");
  // Taken under the short limit: seconds, not two minutes, into the stall.
  std::istringstream events(ReadText(run.session / "events.jsonl"));
  // Zero stands for "no begin event seen" and is ruled out before the comparison, which would
  // otherwise use a bound of 60,000 ms that means nothing.
  std::uint64_t begun = 0;
  for (std::string line; std::getline(events, line);) {
    const json event = json::parse(line, nullptr, false);
    if (event.value("operation", "") == "translator-fixture" && event.value("state", "") == "begin") {
      begun = event.value("time_ms", std::uint64_t{0});
    }
  }
  ASSERT_NE(begun, 0u);
  EXPECT_LT(snapshot.value("time_ms", std::uint64_t{0}), begun + 60'000) << snapshot.dump();
}

TEST(VerificationFixtures, WithoutItsHandlerReportingIsUnavailable) {
  TestFolder folder;
  // The handler is deleted beside the program, so the test works on an installation in its own
  // folder; deleting it beside QUENMARK_PROGRAM would break the other tests. RunVerification is
  // not used because it starts QUENMARK_PROGRAM.
  const fs::path program = quenmark::testing::InstallCopy(QUENMARK_PROGRAM, folder.path / "install");
  std::error_code error;
  fs::remove(program.parent_path() / "crashpad_handler", error);
  ProgramOptions options;
  options.with_display = false;
  options.environment.emplace_back("HOME", folder.path.string());
  const Outcome outcome = RunProgram({program.string(), "--data_root=" + (folder.path / "data").string(),
                                      "--log_file=" + (folder.path / "quenmark.log").string(), "--incident_test=normal"},
                                     folder.path / "output.txt", options);
  // A missing handler costs only the reporting: the run still ends normally, and the manifest says
  // "degraded" where the other cases see "ready".
  EXPECT_EQ(outcome.code, 0);
  EXPECT_NE(ReadText(folder.path / "quenmark.log").find("[sentry] Crashpad handler missing; reporting unavailable"),
            std::string::npos);
  const json manifest = json::parse(ReadText(OnlySession(folder.path / "data") / "manifest.json"), nullptr, false);
  EXPECT_EQ(manifest.value("collector", ""), "degraded");
}

TEST(VerificationFixtures, SentryErrorVerificationNeedsConsent) {
  TestFolder folder;
  // Crash reporting is not switched on here, so the verification must be refused with 2 and leave
  // no trace in the event log.
  const VerificationRun run = RunVerification(folder, {"--sentry_test=error"});
  EXPECT_EQ(run.outcome.code, 2);
  EXPECT_EQ(ReadText(run.session / "events.jsonl").find("sentry-verification"), std::string::npos);
}

// The event items of the envelopes received.
std::vector<json> ReceivedEvents(const std::vector<reporting_tests::ReceivedRequest>& requests) {
  std::vector<json> events;
  for (const auto& request : requests) {
    const std::string& body = request.body;
    // Skips the envelope's own header line. Items follow, each a JSON header line, then a payload
    // of "length" bytes, then a line break.
    std::size_t at = body.find('\n') + 1;
    while (at < body.size()) {
      const std::size_t end = body.find('\n', at);
      const json header = json::parse(body.substr(at, end - at));
      const std::size_t length = header.at("length").get<std::size_t>();
      if (header["type"] == "event") events.push_back(json::parse(body.substr(end + 1, length)));
      // Steps by the stated length, since a payload may itself contain line breaks. With the
      // header's line break at 60 and a length of 100, the payload fills 61 to 160, its line break
      // is at 161 and the next header starts at 162.
      at = end + 1 + length + 1;
    }
  }
  return events;
}

TEST(VerificationFixtures, WithConsentTheVerificationEventsAreSent) {
  // One receiver serves both runs and keeps its requests, so the second block expects two events
  // in total and looks at events[1].
  reporting_tests::LoopbackReceiver receiver;
  const quenmark::testing::EnvironmentChanges dsn{
      {"SENTRY_DSN", "http://0123abcd@127.0.0.1:" + std::to_string(receiver.Port()) + "/7"}};
  {
    TestFolder folder;
    const VerificationRun run = RunVerification(folder, {"--sentry_test=error", "--crash_reporting=true"}, dsn);
    EXPECT_EQ(run.outcome.code, 0) << ReadText(folder.path / "output.txt");
    EXPECT_NE(ReadText(run.session / "events.jsonl").find("sentry-verification"), std::string::npos);
    const std::vector<json> events = ReceivedEvents(receiver.Requests());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["exception"]["values"][0]["type"], "std::runtime_error");
    EXPECT_EQ(events[0]["tags"]["session_id"], run.session.filename().string());
    EXPECT_TRUE(events[0]["release"].get<std::string>().starts_with("quenmark@"));
  }
  {
    TestFolder folder;
    const VerificationRun run = RunVerification(folder, {"--incident_test=remote-failure", "--crash_reporting=true"}, dsn);
    EXPECT_EQ(run.outcome.code, 0);
    const std::vector<json> events = ReceivedEvents(receiver.Requests());
    ASSERT_EQ(events.size(), 2u);
    // The whole object is compared, so any further context sent along would fail the test.
    EXPECT_EQ(events[1]["contexts"], (json{{"renderer_failure", {{"operation", "verification-renderer-failure"},
                                                                 {"evidence", "controlled fixture; no game data"}}}}));
    EXPECT_EQ(events[1]["fingerprint"], json::array({"renderer-failure", "verification-renderer-failure"}));
    std::string id = events[1]["event_id"];
    // Turns the 32 hex digits into the dashed 8-4-4-4-12 form the manifest holds. Working from the
    // back keeps the earlier offsets valid: 0123456789abcdef0123456789abcdef becomes
    // 01234567-89ab-cdef-0123-456789abcdef.
    for (std::size_t at : {20, 16, 12, 8}) id.insert(at, "-");
    EXPECT_EQ(run.manifest["metadata"].value("remote_event_id", ""), id);
  }
}

// A data folder named outside ASCII (a player's home with an accent or in Cyrillic)
// captures, records and uploads the crash as an ASCII one does.
TEST(VerificationFixtures, AccessViolationWithConsentUploadsItsMinidump) {
  // The second name is UTF-8 with two accented letters and also a space, so it exercises quoting
  // as well as encoding.
  for (const char* data_name : {"data", "d\xC3\xA4t\xC3\xA4 root"}) {
    SCOPED_TRACE(data_name);
    reporting_tests::LoopbackReceiver receiver;
    TestFolder folder;
    const std::string dsn = "http://0123abcd@127.0.0.1:" + std::to_string(receiver.Port()) + "/7";
    const VerificationRun run = RunVerification(folder, {"--incident_test=access-violation", "--crash_reporting=true"},
                                                {{"SENTRY_DSN", dsn}}, std::chrono::minutes(2), data_name);
    EXPECT_EQ(run.outcome.code, CrashCode(SIGSEGV));
    EXPECT_EQ(run.manifest.value("classification", ""), "native-exception");
    EXPECT_EQ(run.manifest.value("collector", ""), "ready") << ReadText(folder.path / "quenmark.log");
    // Waits up to 20 seconds for a request, so an upload that arrives only after the program has
    // ended still counts.
    const std::vector<reporting_tests::ReceivedRequest> requests = receiver.WaitFor(1, std::chrono::seconds(20));
    json event;
    std::string minidump;
    for (const auto& request : requests) {
      EXPECT_EQ(request.path, "/api/7/envelope/");
      const std::string& body = request.body;
      // The same walk as in ReceivedEvents, repeated because the minidump attachment, which that
      // function drops, is needed too.
      std::size_t at = body.find('\n') + 1;
      while (at < body.size()) {
        const std::size_t end = body.find('\n', at);
        const json header = json::parse(body.substr(at, end - at));
        const std::string payload = body.substr(end + 1, header.at("length").get<std::size_t>());
        if (header["type"] == "event") event = json::parse(payload);
        if (header.value("attachment_type", "") == "event.minidump") minidump = payload;
        at = end + 1 + payload.size() + 1;
      }
    }
    // `event` stays null unless an event item arrived, so this stops the test before the fields
    // are indexed.
    ASSERT_TRUE(event.is_object()) << requests.size();
    EXPECT_EQ(minidump.substr(0, 4), "MDMP");
    EXPECT_EQ(event["tags"]["thread_role"], "other");
    EXPECT_EQ(event["contexts"]["guest"]["access"], "write");
    EXPECT_EQ(event["contexts"]["guest"]["fault_address"], "0x1");
    EXPECT_EQ(event["level"], "fatal");
    fs::path dump;
    for (const auto& entry : fs::directory_iterator(run.session / "native-dumps")) dump = entry.path();
    // Opens the dump as a core file in batch mode, proving that a debugger can read it and finds
    // the signal. The single quotes keep the space in the second data folder's name from splitting
    // the path.
    const std::string threads = Command("lldb -b -c '" + dump.string() + "' -o 'thread list'");
    EXPECT_NE(threads.find("stop reason = signal SIGSEGV"), std::string::npos) << threads;
    // The key in the DSN must not show up in what is uploaded, logged or printed. Only request
    // bodies are searched, as the protocol itself sends the key outside them.
    for (const auto& request : requests) {
      EXPECT_EQ(request.body.find("0123abcd"), std::string::npos) << "the key went into an envelope";
    }
    EXPECT_EQ(ReadText(folder.path / "quenmark.log").find("0123abcd"), std::string::npos);
    EXPECT_EQ(ReadText(folder.path / "output.txt").find("0123abcd"), std::string::npos);
  }
}

}  // namespace
