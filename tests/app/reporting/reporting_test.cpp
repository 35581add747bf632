/*
 * Runs the reporting module against a receiver on this machine and checks what leaves the process,
 * what waits in the cache, and what the session's channel and the log say about it. A fixture test
 * picks a consent mode with Start, causes events through the module or straight through the SDK,
 * and then takes the received bodies apart with EventEnvelopes. Shutdown or a flush comes before a
 * check that nothing was sent, since sending goes on in the background. The last two tests need no
 * session: they check the release and DSN texts and call the crash hook directly with made-up
 * signal data.
 */
#include "reporting/reporting.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <ucontext.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <vantor/logging.h>

#include "diagnostics/channel.h"
#include "internal.h"
#include "diagnostics/report_context.h"
#include "loopback_receiver.h"
#include "../diagnostics/test_support.h"

namespace reporting = quenmark::reporting;
namespace incidents = quenmark::incidents;
namespace fs = std::filesystem;
using incident_tests::TempFolder;
using nlohmann::json;
using reporting_tests::LoopbackReceiver;
using reporting_tests::ReceivedRequest;

namespace {

// Becomes the user part of the DSN. It belongs in the authentication header alone, so TearDown
// looks for it in the log lines and in the request bodies.
constexpr const char* kKey = "a1b2c3d4e5f60718";

// One request body taken apart: the envelope's header and, in their order, each item's header with
// its payload as raw bytes.
struct Envelope {
  json header;
  std::vector<std::pair<json, std::string>> items;
  // The parsed event lives in one static object shared by all envelopes. The next call that finds
  // an event overwrites it, so a result must be used before Event is called again on this or
  // another envelope.
  const json* Event() const {
    static json event;
    for (const auto& [header, payload] : items) {
      if (header.value("type", "") == "event") return &(event = json::parse(payload));
    }
    return nullptr;
  }
  std::vector<std::string> Attachments() const {
    std::vector<std::string> names;
    for (const auto& [header, payload] : items) {
      if (header.value("type", "") == "attachment") names.push_back(header.value("filename", ""));
    }
    return names;
  }
};

// The first line is the envelope's header; then each item is a header line, `length` bytes of
// payload and a line break. The payload is cut by length because an attachment may itself contain
// line breaks. With an item header ending at 50 and a length of 10, the payload is bytes 51 to 60,
// byte 61 must be the break, and the next item starts at 62.
Envelope ParseEnvelope(const std::string& body) {
  Envelope envelope;
  std::size_t at = body.find('\n');
  envelope.header = json::parse(body.substr(0, at));
  ++at;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    json header = json::parse(body.substr(at, end - at));
    const std::size_t length = header.at("length").get<std::size_t>();
    envelope.items.emplace_back(header, body.substr(end + 1, length));
    at = end + 1 + length;
    EXPECT_EQ(body[at], '\n');
    ++at;
  }
  return envelope;
}

// The envelope read by an independent reader (python3): answers the item
// types, or "malformed".
std::string PythonItemTypes(const std::string& body) {
  // Unlike ParseEnvelope, the script accepts a last item without a closing line break, and it also
  // requires event and transaction payloads to be valid JSON.
  TempFolder folder;
  incident_tests::WriteFile(folder.Path() / "body", body);
  incident_tests::WriteFile(folder.Path() / "read.py", R"(import json, sys
data = open(sys.argv[1], 'rb').read()
head, _, rest = data.partition(b'\n')
json.loads(head)
types = []
while rest:
    line, _, rest = rest.partition(b'\n')
    item = json.loads(line)
    n = item['length']
    payload, rest = rest[:n], rest[n:]
    if rest[:1] not in (b'\n', b''):
        print('malformed'); sys.exit(1)
    rest = rest[1:]
    if item['type'] in ('event', 'transaction'):
        json.loads(payload)
    if item.get('attachment_type') == 'event.minidump' and not payload.startswith(b'MDMP'):
        print('malformed'); sys.exit(1)
    types.append(item['type'])
print(','.join(types))
)");
  std::string output;
  incident_tests::RunCommand("python3 " + incident_tests::ShellQuote((folder.Path() / "read.py").string()) + " " +
                                 incident_tests::ShellQuote((folder.Path() / "body").string()),
                             output);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Envelopes without an event, such as transactions, are left out, so that tests can count events
// exactly.
std::vector<Envelope> EventEnvelopes(const std::vector<ReceivedRequest>& requests) {
  std::vector<Envelope> events;
  for (const ReceivedRequest& request : requests) {
    Envelope envelope = ParseEnvelope(request.body);
    if (envelope.Event()) events.push_back(std::move(envelope));
  }
  return events;
}

// Goes straight to the SDK, past the module's own functions and their consent checks, so that a
// test sees what happens to an event from elsewhere in the program.
sentry_uuid_t CaptureMessage(const char* text) {
  sentry_value_t event = sentry_value_new_event();
  sentry_value_set_by_key(event, "message", sentry_value_new_string(text));
  return sentry_capture_event(event);
}

// A supervised session (its channel attached), an executable folder with the
// crash handler, the process's log and a receiver named by SENTRY_DSN.
class Reporting : public ::testing::Test {
 protected:
  // The sink is added once for the whole suite and keeps the newest 4096 messages, so TearDown's
  // search for the key covers lines from earlier tests as well.
  static void SetUpTestSuite() {
    log_lines_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    vantor::AddSink(log_lines_);
  }

  // The channel is process-wide, so one left attached must go before this session's is attached.
  // `reader_` is a second view of the same channel.bin, through which tests read what the module
  // wrote. SENTRY_DSN must be set before a test calls Start.
  void SetUp() override {
    incidents::DetachChannelForTesting();
    session_ = folder_.Path() / "incidents" / "session-1-1";
    fs::create_directories(session_);
    ASSERT_TRUE(reader_.Open(session_ / "channel.bin", true));
    ASSERT_TRUE(incidents::AttachChannel(session_));
    fs::create_directories(executable_folder_);
    fs::copy_file(CRASHPAD_HANDLER, executable_folder_ / reporting::kHandlerName);
    vantor::LogConfig config = vantor::BuildLogConfig((folder_.Path() / "quenmark.log").string(), "info");
    config.console = false;
    vantor::InitLogging(config);
    const std::string dsn = "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(receiver_.Port()) + "/42";
    setenv("SENTRY_DSN", dsn.c_str(), 1);
  }

  // Shutdown comes first so that the checks below see everything that was logged and sent. Tests
  // may have called it already, so a second call must do no harm.
  void TearDown() override {
    reporting::Shutdown();
    unsetenv("SENTRY_DSN");
    incidents::DetachChannelForTesting();
    for (const std::string& line : log_lines_->last_formatted()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    for (const ReceivedRequest& request : receiver_.Requests()) {
      EXPECT_EQ(request.body.find(kKey), std::string::npos) << "the key went into an envelope";
    }
  }

  bool Start(reporting::ConsentMode mode) {
    return reporting::Initialize(executable_folder_, folder_.Path() / "cache", "1.2.3", mode);
  }

  // Skips slots with sequence 0 and copies that are not consistent. The texts come in slot order,
  // which need not be the order of writing.
  std::vector<std::string> ChannelTexts() {
    std::vector<std::string> texts;
    for (std::size_t k = 0; k < incidents::kRingSlots; ++k) {
      incidents::SlotCopy slot = incidents::ChannelSlot::Read(reader_.RingSlot(k));
      if (slot.consistent && slot.sequence != 0) texts.push_back(slot.text);
    }
    return texts;
  }
  bool ChannelHas(const std::string& part) {
    for (const std::string& text : ChannelTexts()) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  static inline std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_lines_;
  TempFolder folder_;
  fs::path session_;
  // Built from `folder_`, so it must stay declared after it.
  fs::path executable_folder_ = folder_.Path() / "bin";
  incidents::Channel reader_;
  LoopbackReceiver receiver_;
};

TEST_F(Reporting, AuthorizedErrorVerificationSendsOneEvent) {
  ASSERT_TRUE(Start(reporting::ConsentMode::kAuthorized));
  EXPECT_TRUE(reporting::IsActive());
  EXPECT_TRUE(reporting::Verify("error"));
  // Ends the sending before the requests are read, so that the count of exactly one event is
  // final.
  reporting::Shutdown();
  EXPECT_FALSE(reporting::IsActive());

  const std::vector<ReceivedRequest> requests = receiver_.Requests();
  const std::vector<Envelope> events = EventEnvelopes(requests);
  ASSERT_EQ(events.size(), 1u);
  // Holds for every request, whether it carries the event or a transaction.
  for (const ReceivedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/42/envelope/");
    EXPECT_TRUE(request.headers.at("x-sentry-auth").starts_with("Sentry sentry_key=" + std::string(kKey) +
                                                              ", sentry_version=7"));
  }
  const json& event = *events[0].Event();
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "Quenmark Sentry verification error");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["tags"]["setup_verification"], "true");
  EXPECT_EQ(event["tags"]["application"], "quenmark");
  EXPECT_EQ(event["tags"]["build_revision"], reporting::BuildRevision());
  EXPECT_EQ(event["tags"]["session_id"], "session-1-1");
  EXPECT_EQ(event["release"], std::string("quenmark@1.2.3+") + reporting::BuildRevision());
  EXPECT_EQ(event["dist"], reporting::BuildRevision());
  EXPECT_EQ(event["environment"], "production");
  // The id stands both in the envelope's header and in the event, and the two must agree.
  EXPECT_EQ(event["event_id"], events[0].header["event_id"]);
  EXPECT_EQ(events[0].Attachments(), (std::vector<std::string>{"channel.bin", "quenmark.log"}));
  std::size_t event_envelopes = 0;
  for (const ReceivedRequest& request : requests) {
    const std::string types = PythonItemTypes(request.body);
    EXPECT_TRUE(types == "event,attachment,attachment" || types == "transaction") << types;
    // Adds 1 for an envelope that starts with an event and 0 for a transaction.
    event_envelopes += types.starts_with("event");
  }
  EXPECT_EQ(event_envelopes, 1u);
  EXPECT_TRUE(ChannelHas(R"("operation":"transport","operation_id":0,"state":"authorized")"));
  EXPECT_TRUE(ChannelHas(R"("detail":"session-1-1","operation":"session_id")"));
  EXPECT_TRUE(fs::exists(session_ / "log-path.txt"));
  EXPECT_TRUE(fs::is_directory(session_ / "capture"));
  EXPECT_TRUE(incidents::IsCollectorReady());
}

TEST_F(Reporting, PendingConsentHoldsEnvelopesUntilGiven) {
  ASSERT_TRUE(Start(reporting::ConsentMode::kPending));
  // Verify refuses while consent is open, but the SDK still accepts an event: the id is not nil,
  // and the envelope waits in the cache folder instead of reaching the receiver.
  EXPECT_FALSE(reporting::Verify("error"));
  const sentry_uuid_t held = CaptureMessage("held");
  EXPECT_FALSE(sentry_uuid_is_nil(&held));
  sentry_flush(1000);
  EXPECT_TRUE(receiver_.Requests().empty());
  EXPECT_FALSE(fs::is_empty(session_ / "capture" / "cache"));

  EXPECT_TRUE(reporting::SetConsent(true));
  std::vector<Envelope> events = EventEnvelopes(receiver_.WaitFor(1, std::chrono::seconds(10)));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ((*events[0].Event())["message"], "held");
  // The cached envelope leaves the cache once its sending has ended.
  EXPECT_EQ(sentry_flush(10'000), 0);
  EXPECT_TRUE(fs::is_empty(session_ / "capture" / "cache"));
  EXPECT_TRUE(reporting::SetConsent(true));  // already given: no second event
  EXPECT_TRUE(ChannelHas("given during the session; uploads from this session only"));
  EXPECT_TRUE(reporting::Verify("error"));
  sentry_flush(2000);
  // The held message and the verification error make two. A repeated sending of the held one would
  // make three.
  EXPECT_EQ(EventEnvelopes(receiver_.Requests()).size(), 2u);
}

// What else lies in the cache when consent comes is not sent: a file that is no
// envelope by name, an envelope over the cache's size limit, and a FIFO named like one
// (which would hold the sender forever) stay where they are.
TEST_F(Reporting, ConsentSendsOnlyTheCachesOwnEnvelopes) {
  ASSERT_TRUE(Start(reporting::ConsentMode::kPending));
  CaptureMessage("held");
  sentry_flush(1000);
  const fs::path cache = session_ / "capture" / "cache";
  std::string body;
  // The held event's envelope is read back to serve as valid content for the planted files.
  for (const auto& entry : fs::directory_iterator(cache)) body = incident_tests::ReadFile(entry.path());
  ASSERT_FALSE(body.empty());
  // The content is a valid envelope, so only the file's name can keep it from being sent.
  incident_tests::WriteFile(cache / "planted.txt", body);
  // The added line breaks alone equal the limit, so the envelope's own bytes take the file over
  // it.
  incident_tests::WriteFile(cache / "zz-big.envelope", body + std::string(reporting::kCacheMaxSize, '\n'));
  ASSERT_EQ(mkfifo((cache / "zz-fifo.envelope").c_str(), 0600), 0);

  EXPECT_TRUE(reporting::SetConsent(true));
  // The flush leaves time for a wrongly chosen file to arrive too. WaitFor alone would return at
  // the first request and could miss a second.
  sentry_flush(2000);
  std::vector<Envelope> events = EventEnvelopes(receiver_.WaitFor(1, std::chrono::seconds(10)));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ((*events[0].Event())["message"], "held");
  for (const char* name : {"planted.txt", "zz-big.envelope", "zz-fifo.envelope"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(cache / name))) << name;
  }
}

TEST_F(Reporting, RevocationIsFinalForTheProcess) {
  ASSERT_TRUE(Start(reporting::ConsentMode::kPending));
  CaptureMessage("cached before the revocation");
  // Revoking also empties the cache, so the held event cannot be sent later. After that, giving
  // consent fails while revoking again still succeeds.
  EXPECT_TRUE(reporting::SetConsent(false));
  EXPECT_TRUE(fs::is_empty(session_ / "capture" / "cache"));
  EXPECT_FALSE(reporting::SetConsent(true));
  EXPECT_TRUE(reporting::SetConsent(false));
  CaptureMessage("after the revocation");
  EXPECT_FALSE(reporting::Verify("error"));
  EXPECT_FALSE(reporting::CaptureRendererFailure("op", "evidence", {}));
  sentry_flush(1000);
  // Whatever might still be queued has had its chance to go out before the receiver is checked.
  reporting::Shutdown();
  EXPECT_TRUE(receiver_.Requests().empty());
  EXPECT_TRUE(ChannelHas(R"("operation":"transport","operation_id":0,"state":"revoked")"));
}

TEST_F(Reporting, LocalOnlySendsAndAttachesNothing) {
  ASSERT_TRUE(Start(reporting::ConsentMode::kLocalOnly));
  // Consent cannot be given in this mode, so neither the refused Verify nor the event captured
  // directly may lead to a request.
  EXPECT_FALSE(reporting::SetConsent(true));
  EXPECT_FALSE(reporting::Verify("error"));
  CaptureMessage("local");
  reporting::Shutdown();
  EXPECT_TRUE(receiver_.Requests().empty());
  EXPECT_TRUE(ChannelHas(R"("state":"local-only")"));
  // The log is still published to the session, only not attached to reports.
  EXPECT_TRUE(fs::exists(session_ / "log-path.txt"));
  bool ready_line = false;
  for (const std::string& line : log_lines_->last_formatted()) {
    ready_line |= line.find("[sentry] Local capture ready; uploads disabled; release quenmark@1.2.3+") !=
                  std::string::npos;
  }
  EXPECT_TRUE(ready_line);
}

TEST_F(Reporting, MissingHandlerLeavesReportingOff) {
  fs::remove(executable_folder_ / reporting::kHandlerName);
  // With a folder under the handler's name, a test for mere existence would pass; the start must
  // still fail, and leave the collector not ready.
  fs::create_directory(executable_folder_ / reporting::kHandlerName);  // a folder is no handler
  EXPECT_FALSE(Start(reporting::ConsentMode::kAuthorized));
  EXPECT_FALSE(reporting::IsActive());
  EXPECT_FALSE(reporting::Verify("error"));
  EXPECT_FALSE(reporting::SetConsent(true));
  EXPECT_FALSE(incidents::IsCollectorReady());
  EXPECT_TRUE(ChannelHas("crashpad-handler-missing"));
  bool warned = false;
  for (const std::string& line : log_lines_->last_formatted()) {
    warned |= line.find("[sentry] Crashpad handler missing; reporting unavailable") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(Reporting, RendererFailureCarriesOnlyItsOwnContext) {
  ASSERT_TRUE(Start(reporting::ConsentMode::kAuthorized));
  // No runtime is set, which is where the "native" tag checked at the end comes from.
  quenmark::report_context::SetRuntime(nullptr);
  reporting::RendererFailure facts;
  facts.address = 0x8200ABCD;
  // The evidence is longer than what is kept: of the 5000 characters, the event must carry the
  // first 4096.
  ASSERT_TRUE(reporting::CaptureRendererFailure("present", std::string(5000, 'e'), facts));
  const std::vector<Envelope> events = EventEnvelopes(receiver_.WaitFor(1, std::chrono::seconds(10)));
  ASSERT_EQ(events.size(), 1u);
  const json& event = *events[0].Event();
  EXPECT_EQ(event["message"], "Native renderer failure: present");
  EXPECT_EQ(event["fingerprint"], json::array({"renderer-failure", "present"}));
  // Exactly one context, holding only the facts that were given. The address is written as "0x"
  // and upper-case digits, and fields left unset do not appear.
  ASSERT_EQ(event["contexts"].size(), 1u);
  const json& failure = event["contexts"]["renderer_failure"];
  EXPECT_EQ(failure, (json{{"operation", "present"}, {"evidence", std::string(4096, 'e')}, {"address", "0x8200ABCD"}}));
  std::string id = event["event_id"];
  // The event holds its id without dashes, the channel with them. Inserting from the back keeps
  // the earlier positions valid, so 20, 16, 12 and 8 all count in the original text and give
  // groups of 8, 4, 4, 4 and 12 digits.
  id.insert(20, "-");
  id.insert(16, "-");
  id.insert(12, "-");
  id.insert(8, "-");
  EXPECT_TRUE(ChannelHas(R"("detail":")" + id + R"(","operation":"remote_event_id")"));
  EXPECT_EQ(event["tags"]["runtime"], "native");  // the stored context reaches every event
}

// Start also returns true when reporting already runs. The pending mode then leaves consent
// ungiven, the authorized mode gives it, and the local-only mode revokes it for good, as the
// refused SetConsent shows.
TEST_F(Reporting, SecondStartOnlyChangesConsent) {
  ASSERT_TRUE(Start(reporting::ConsentMode::kPending));
  EXPECT_TRUE(Start(reporting::ConsentMode::kPending));
  EXPECT_NE(sentry_user_consent_get(), SENTRY_USER_CONSENT_GIVEN);
  EXPECT_TRUE(Start(reporting::ConsentMode::kAuthorized));
  EXPECT_EQ(sentry_user_consent_get(), SENTRY_USER_CONSENT_GIVEN);
  EXPECT_TRUE(Start(reporting::ConsentMode::kLocalOnly));  // revokes
  EXPECT_FALSE(reporting::SetConsent(true));
}

// An empty version reads as "dev". The local-only mode yields no DSN even when the variable is
// set, and the authorized mode yields none once it is unset.
TEST(ReportingRelease, VersionAndModeTexts) {
  EXPECT_EQ(reporting::BuiltRelease(""), std::string("quenmark@dev+") + reporting::BuildRevision());
  EXPECT_EQ(std::string(reporting::BuildRevision()).size(), 12u);
  setenv("SENTRY_DSN", "https://k@example.invalid/1", 1);
  EXPECT_EQ(reporting::DsnForMode(reporting::ConsentMode::kLocalOnly), "");
  EXPECT_EQ(reporting::DsnForMode(reporting::ConsentMode::kPending), "https://k@example.invalid/1");
  unsetenv("SENTRY_DSN");
  EXPECT_EQ(reporting::DsnForMode(reporting::ConsentMode::kAuthorized), "");  // the setting's default
}

// A fault names its access and address; the same signal sent from outside
// (kill -SEGV) names its sender, whose pid sits where a fault's address would.
TEST(ReportingCrashHook, AccessViolationOffARuntimeThread) {
  quenmark::report_context::ClearThreadRoleForTesting();
  quenmark::report_context::SetThreadRole("swap");
  // Both cases use the same number, 0x65D1, which is 26065 in decimal: as an address in the first
  // and as the sender's pid in the second. The sent signal must show neither an access nor a fault
  // address, although the register context is the same.
  const struct {
    int code;
    json guest;
  } cases[] = {
      {SEGV_MAPERR, {{"role", "swap"}, {"host_pc", "0x401000"}, {"access", "write"}, {"fault_address", "0x65D1"}}},
      {SI_USER, {{"role", "swap"}, {"host_pc", "0x401000"}, {"signal", "sent by process 26065"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = c.code;
    // Codes of faults raised by the kernel are positive, while SI_USER is 0. The address and the
    // pid share storage in siginfo_t, so only the one that fits the code is set.
    if (c.code > 0) {
      info.si_addr = reinterpret_cast<void*>(0x65D1);
    } else {
      info.si_pid = 0x65D1;
    }
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = 0x401000;
    // Bit 1 of the page-fault error code marks a write and bit 2 user mode: 2 + 4 = 6. The
    // expected "write" comes from bit 1.
    context.uc_mcontext.gregs[REG_ERR] = 0x6;  // user-mode write
    const sentry_ucontext_t crash{SIGSEGV, &info, &context};
    sentry_value_t event = reporting::OnCrash(&crash, sentry_value_new_event(), nullptr);
    const json& tree = *sentry_standin::Node(event);
    EXPECT_EQ(tree["tags"]["thread_role"], "swap");
    EXPECT_EQ(tree["contexts"]["guest"], c.guest);
    sentry_standin::Take(event);
  }
  // The role set above would otherwise stay with this thread for later tests.
  quenmark::report_context::ClearThreadRoleForTesting();
}

}  // namespace
