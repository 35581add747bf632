/*
 * Drives the journal against real files in a temporary folder and reads the result back through an
 * independent JSON parser, so layout, numbering, UTF-8 repair and the running digest are checked
 * on the bytes that reached the disk. The fixture closes the process-wide journal before and after
 * each case. Event, module, facts and live-provenance calls are made with JournalMutex held,
 * whereas RecordJournal is called after the lock is released; new cases need to keep to that
 * split.
 */
#include "gpu/host/journal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "digest/sha256.h"
#include "gpu/host/json_text.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/renderer_selection.h"
#include "vantor/ppc_context.h"
#include "vantor/thread_state.h"

namespace gpu::host {
namespace {

namespace fs = std::filesystem;

// The folder name joins the process id and the case name, so test processes running side by side
// do not delete each other's files.
class DiagnosticsJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("quenmark-journal-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; OpenJournal refuses a
    // file that already exists.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    CloseJournal();
  }
  void TearDown() override {
    // The journal, the renderer switch, the capped counters and the frame
    // folder live for the process: the next case starts without them.
    CloseJournal();
    ResetNativeRendererSwitch();
    WaitRecordCounter() = 0;
    LastErrorRecordCounter() = 0;
    unsetenv("VANTOR_NATIVE_FRAME_DIR");
    fs::remove_all(folder_);
  }

  static std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // Hashes the file with the system's sha256sum, a second opinion that shares no code with the
  // journal. The tool prints 64 hex digits before the file name, so reading 64 bytes yields just
  // the digest; if the pipe cannot be opened the result is empty and the comparison fails.
  static std::string ToolDigest(const fs::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[65] = {};
    const std::size_t got = std::fread(buffer, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(buffer, got);
  }

  fs::path folder_;
};

TEST_F(DiagnosticsJournalTest, LinesAreNumberedWithoutGapsParseAndMatchTheRunningDigest) {
  const fs::path path = folder_ / "journal.jsonl";
  ASSERT_TRUE(OpenJournal(path));
  ASSERT_TRUE(JournalOpen());

  PPCContext context{};
  context.lr = 0x82001234;
  context.r3.u64 = 7;
  context.r10.u64 = 10;
  context.r1.u64 = 0x7001000;
  {
    std::lock_guard lock(JournalMutex());
    // Recorded before a guest thread is bound and with a null context, which is why the first line
    // must show guest_thread 0, cpu -1 and zeroed registers.
    RecordEvent("host-setup", "plain-name", nullptr, 1, 2);
    // Thread id 7 is what the second record must report as guest_thread; the binding ends with
    // this block.
    vantor::runtime::ThreadState guest(nullptr, 7);
    vantor::runtime::ThreadState::Scope bound(&guest);
    EXPECT_EQ(CurrentGuestContext(), guest.context());
    RecordEvent("kind \"quoted\"", "name\\with\nbreak", &context, 0xFFFFFFFF, 0);
    RecordModules();
  }
  RecordJournal("native-d3d-settings", R"("backend":"vulkan","scale":[1,1])");
  // This body cannot be spliced in as object members, so it has to come back whole as a string
  // under "body".
  RecordJournal("raw-body", "this is {not json");
  RecordJournal("weird\tkind", R"("ok":true)");

  const auto lines = Lines(path);
  // Two events, at least one module and three journal records make six; the number of modules is
  // not fixed.
  ASSERT_GE(lines.size(), 6u);
  std::uint64_t expected = 1;
  for (const auto& line : lines) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    const auto object = nlohmann::json::parse(line);
    EXPECT_EQ(object["sequence"].get<std::uint64_t>(), expected++) << line;
    // Compares the raw text because the parsed object does not keep the order in which members
    // were written.
    EXPECT_EQ(line.rfind("{\"sequence\":", 0), 0u) << line;
  }
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_FALSE(first["context_present"].get<bool>());
  EXPECT_EQ(first["lr"], 0);
  EXPECT_EQ(first["guest_thread"], 0);
  EXPECT_EQ(first["cpu"], -1);
  EXPECT_EQ(first["args"], nlohmann::json::parse("[0,0,0,0,0,0,0,0]"));
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["kind"], "kind \"quoted\"");
  EXPECT_EQ(second["name"], "name\\with\nbreak");
  EXPECT_TRUE(second["context_present"].get<bool>());
  EXPECT_EQ(second["guest_thread"], 7);
  EXPECT_EQ(second["lr"], 0x82001234u);
  EXPECT_EQ(second["r1"], 0x7001000u);
  // The arguments run from r3 to r10, so args[0] is the 7 put in r3 and args[7] the 10 put in r10.
  EXPECT_EQ(second["args"][0], 7);
  EXPECT_EQ(second["args"][7], 10);
  EXPECT_EQ(second["address"], 0xFFFFFFFFu);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["kind"], "module");

  // Counted from the end, since the module lines in the middle vary in number.
  const auto raw = nlohmann::json::parse(lines[lines.size() - 2]);
  EXPECT_EQ(raw["body"], "this is {not json");
  EXPECT_EQ(nlohmann::json::parse(lines.back())["kind"], "weird\tkind");

  std::string facts_digest;
  std::uint64_t facts_sequence = 0, facts_bytes = 0;
  {
    std::lock_guard lock(JournalMutex());
    const auto facts = CurrentJournalFacts();
    facts_digest = facts.sha256;
    facts_sequence = facts.sequence;
    facts_bytes = facts.bytes;
  }
  // Numbering starts at 1, so the last sequence equals the line count. Size and digest are
  // compared with the file while the journal is still open, so each record must already have been
  // written out.
  EXPECT_EQ(facts_sequence, lines.size());
  EXPECT_EQ(facts_bytes, fs::file_size(path));
  EXPECT_EQ(facts_digest, ToolDigest(path));
  EXPECT_EQ(facts_digest, Sha256File(path));
}

// Settings and names come from the command line and the title: bytes that are
// not UTF-8 are written as U+FFFD, and a body keeps its inline members.
TEST_F(DiagnosticsJournalTest, InvalidUtf8IsReplacedAndKeepsTheLineLayout) {
  const fs::path path = folder_ / "journal.jsonl";
  ASSERT_TRUE(OpenJournal(path));
  const std::string device = "q\"uo\\te\x01\x1f\x7f\xff\xfe\xc3(";
  // \xff and \xfe are each replaced, and \xc3 is a lead byte whose continuation is missing, so it
  // is replaced too while the "(" after it survives: three U+FFFD in all. The control characters
  // are valid UTF-8 and stay.
  const std::string replaced = "q\"uo\\te\x01\x1f\x7f\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD(";
  {
    std::lock_guard lock(JournalMutex());
    RecordEvent("kind\xff", "name\xc3", nullptr, 0, 0);
  }
  RecordJournal("native-d3d-settings", R"("backend":"vulkan","device":)" + JsonString(device));
  // Unlike the line above, which passes through JsonString, this puts the bad bytes straight into
  // the body, so RecordJournal has to repair them before judging whether the members can stay
  // inline.
  RecordJournal("raw-settings", "\"backend\":\"vulkan\",\"device\":\"\xff\xfe\"");
  RecordJournal("raw-body", "not json \xff");
  RecordJournal("bad\xfekind", R"("ok":true)");

  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) ASSERT_TRUE(nlohmann::json::accept(line)) << line;
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["kind"], "kind\xEF\xBF\xBD");
  EXPECT_EQ(event["name"], "name\xEF\xBF\xBD");
  const auto settings = nlohmann::json::parse(lines[1]);
  EXPECT_FALSE(settings.contains("body")) << lines[1];
  EXPECT_EQ(settings["device"], replaced);
  EXPECT_EQ(settings["backend"], "vulkan");
  const auto raw_settings = nlohmann::json::parse(lines[2]);
  EXPECT_FALSE(raw_settings.contains("body")) << lines[2];
  EXPECT_EQ(raw_settings["device"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["body"], "not json \xEF\xBF\xBD");
  EXPECT_EQ(nlohmann::json::parse(lines[4])["kind"], "bad\xEF\xBF\xBDkind");

  setenv("VANTOR_NATIVE_FRAME_DIR", folder_.c_str(), 1);
  // The literal is split because a hex escape takes in every hex digit that follows, and the "a"
  // of "art" would become part of it.
  SetProvenanceDetail("\"stop_point\":\"st\xff" "art\"");
  {
    std::lock_guard lock(JournalMutex());
    WriteLiveProvenance(86);
  }
  // TearDown does not reset the detail, and the live-provenance case below begins by expecting
  // none.
  SetProvenanceDetail("");
  unsetenv("VANTOR_NATIVE_FRAME_DIR");
  std::ifstream in(folder_ / "live-provenance.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_TRUE(nlohmann::json::accept(text.str())) << text.str();
  EXPECT_EQ(nlohmann::json::parse(text.str())["stop_point"], "st\xEF\xBF\xBD" "art");
}

TEST_F(DiagnosticsJournalTest, OpeningAnExistingFileFailsAndLeavesItAlone) {
  const fs::path path = folder_ / "existing.jsonl";
  { std::ofstream(path) << "keep me\n"; }
  // The stream above is a temporary, closed at the end of its statement, so its text is on disk
  // before the journal tries the path.
  EXPECT_FALSE(OpenJournal(path));
  EXPECT_FALSE(JournalOpen());
  RecordJournal("ignored", R"("a":1)");  // no file: nothing happens
  EXPECT_EQ(Lines(path), std::vector<std::string>{"keep me"});
}

TEST_F(DiagnosticsJournalTest, RecordCapStopsAfter4096WhileTheNativeRendererIsOn) {
  std::atomic<std::uint64_t> counter{0};
  for (int i = 0; i < 5000; ++i) EXPECT_TRUE(UnderRecordCap(counter));  // switch off: all allowed
  SwitchNativeRendererOn();
  // Starts the capped count from zero whatever the calls above left in the counter.
  counter = 0;
  int allowed = 0;
  for (int i = 0; i < 4097; ++i) allowed += UnderRecordCap(counter) ? 1 : 0;
  // The 4097th call is refused but still counted, so the counter ends one above the number
  // allowed.
  EXPECT_EQ(allowed, 4096);
  EXPECT_EQ(counter.load(), 4097u);
  WaitRecordCounter() = 4097;
  EXPECT_EQ(WaitStats(), R"({"waits":4097,"last_error":0,"cap_each":4096})");
}

TEST_F(DiagnosticsJournalTest, PathsAreEscapedToPrintableAscii) {
  EXPECT_EQ(EscapeJsonPath("C:\\games\\\"q\""), R"(C:\\games\\\"q\")");
  // Replacement is per byte, not per character: the two bytes of the accented letter give two
  // question marks.
  EXPECT_EQ(EscapeJsonPath("/t\xC3\xA9st"), "/t??st");
}

TEST_F(DiagnosticsJournalTest, LiveProvenanceNamesTheJournalOnlyWhenAsked) {
  setenv("VANTOR_NATIVE_FRAME_DIR", folder_.c_str(), 1);
  unsetenv("VANTOR_NATIVE_SOURCE_IDENTITY");
  const fs::path target = folder_ / "live-provenance.json";
  {
    std::lock_guard lock(JournalMutex());
    WriteLiveProvenance(86);
  }
  EXPECT_FALSE(fs::exists(target));  // no detail yet

  // These members are merged into the top level of the written object, where stop_point is read
  // below.
  SetProvenanceDetail(R"("stop_point":"start","occurrence":1)");
  {
    std::lock_guard lock(JournalMutex());
    WriteLiveProvenance(86);
  }
  ASSERT_TRUE(fs::exists(target));
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_TRUE(nlohmann::json::accept(text.str())) << text.str();
  const auto object = nlohmann::json::parse(text.str());
  EXPECT_EQ(object["exit_code"], 86);
  // No journal is open in this case, so the facts are zero and the digest is an empty string, not
  // the digest of empty input.
  EXPECT_EQ(object["events"]["bytes"], 0);
  EXPECT_EQ(object["events"]["last_sequence"], 0);
  EXPECT_EQ(object["events"]["sha256"], "");
  EXPECT_EQ(object["stop_point"], "start");
  // Only the length is checked, because the digest changes with every build of the test program.
  EXPECT_EQ(object["executable"]["sha256"].get<std::string>().size(), 64u);
}

TEST(Sha256Test, KnownDigestsAndUnreadableFiles) {
  Sha256 empty;
  EXPECT_EQ(empty.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.Update(std::string_view("abc"));
  EXPECT_EQ(abc.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An unreadable file gives an empty string, which cannot be mistaken for the digest of an empty
  // file checked above.
  EXPECT_EQ(Sha256File("/nonexistent/quenmark/file"), "");
}

}  // namespace
}  // namespace gpu::host
