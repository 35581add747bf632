/*
 * Tests the channel file through which a running program leaves events, a fatal record, counters
 * and a guest context for its supervisor. In the fixture one process plays both sides: reader_
 * creates the file, AttachChannel makes it the target of the recording functions, and the tests
 * look at the result through reader_. A slot's sequence is odd while a writer fills it and even
 * once its text is complete; event n, counted from 0, gets sequence 2n + 2 in slot n % 256. The
 * attachment is shared by the whole process, so it is dropped before and after use. One test
 * writes from a second process while this one reads.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "diagnostics/channel.h"
#include "diagnostics/process_start.h"
#include "diagnostics/session.h"
#include "test_support.h"

namespace incidents = quenmark::incidents;
using incident_tests::TempFolder;
using nlohmann::json;

namespace {

// A session folder with a created channel, attached as this process's own.
class AttachedChannel : public ::testing::Test {
 protected:
  // The order counts: the file must be created before it can be attached. A failed assertion here
  // keeps the test body from running against a missing channel.
  void SetUp() override {
    incidents::DetachChannelForTesting();
    ASSERT_TRUE(reader_.Open(folder_.Path() / "channel.bin", true));
    ASSERT_TRUE(incidents::AttachChannel(folder_.Path()));
  }
  void TearDown() override { incidents::DetachChannelForTesting(); }

  incidents::SlotCopy Slot(std::size_t k) { return incidents::ChannelSlot::Read(reader_.RingSlot(k)); }
  // This is a reference to the live header, not a copy, so each expectation sees the counters as
  // the calls before it left them.
  const incidents::ChannelHeader& Header() { return reader_.Header(); }

  TempFolder folder_;
  // Declared after folder_, so it is destroyed, and the channel closed, before the folder is
  // removed.
  incidents::Channel reader_;
};

// Attaching records an event by itself: event 0, with sequence 2, in slot 0. Tests that use this
// fixture therefore find their own first event in slot 1.
TEST_F(AttachedChannel, AttachRecordsChildReadyAndChildPid) {
  EXPECT_EQ(Header().version, 1u);
  EXPECT_EQ(Header().child_pid, quenmark::platform::CurrentProcessId());
  auto first = Slot(0);
  ASSERT_TRUE(first.consistent);
  EXPECT_EQ(first.sequence, 2u);
  EXPECT_EQ(first.text, R"({"detail":"","operation":"bootstrap","operation_id":0,"state":"child-ready"})");
  EXPECT_EQ(incidents::SessionDirectory(), folder_.Path());
  EXPECT_EQ(incidents::IncidentsDirectory(), folder_.Path().parent_path());
  EXPECT_EQ(incidents::SessionId(), folder_.Path().filename().string());
}

TEST_F(AttachedChannel, RingWrapsAfter256Events) {
  // Event 0 is the attach event; 255 more fill the ring, the next lands in slot 0.
  for (int i = 1; i <= 256; ++i) incidents::RecordEvent("op", "tick", std::to_string(i), 0);
  // The attach event and 256 ticks make 257. Event 256 goes to slot 256 % 256 = 0 with sequence 2
  // * 256 + 2 = 514, while slot 1 still holds event 1 with sequence 4.
  EXPECT_EQ(Header().event_count, 257u);
  auto wrapped = Slot(0);
  ASSERT_TRUE(wrapped.consistent);
  EXPECT_EQ(wrapped.sequence, 514u);  // event 256 replaced event 0
  EXPECT_EQ(json::parse(wrapped.text)["detail"], "256");
  EXPECT_EQ(Slot(1).sequence, 4u);
}

// A long detail is shortened to 1100 characters before the JSON is built, so the record stays
// whole and the cut is not counted. A long operation makes the finished text too big for the slot:
// it is cut at 2047 bytes, counted, and no longer valid JSON, which ParseRecord marks for the
// reader.
TEST_F(AttachedChannel, LongTextsAreCutAndCounted) {
  incidents::RecordEvent("op", "s", std::string(5000, 'd'), 0);
  auto detail = Slot(1);
  EXPECT_EQ(json::parse(detail.text)["detail"].get<std::string>().size(), 1100u);
  EXPECT_EQ(Header().events_truncated, 0u);

  incidents::RecordEvent(std::string(3000, 'o'), "s", "", 0);
  auto cut = Slot(2);
  EXPECT_EQ(cut.text.size(), 2047u);
  EXPECT_EQ(Header().events_truncated, 1u);
  EXPECT_TRUE(incidents::ParseRecord(cut.text).contains("incomplete_or_invalid"));

  // Invalid UTF-8 in a detail is replaced, so the text stays valid JSON.
  incidents::RecordEvent("op", "s", "bad \xff byte", 0);
  EXPECT_EQ(json::parse(Slot(3).text)["detail"], "bad \xEF\xBF\xBD byte");
}

// The first fatal record is closest to the cause, so a later one must not replace it. The sequence
// stays at 2 because the second call publishes nothing, and a refused record does not count as
// truncated.
TEST_F(AttachedChannel, OnlyTheFirstFatalRecordIsKept) {
  incidents::RecordFatal("render \"stop\"", "line\n");
  incidents::RecordFatal("second", "ignored");
  auto fatal = incidents::ChannelSlot::Read(reader_.FatalSlot());
  ASSERT_TRUE(fatal.consistent);
  EXPECT_EQ(fatal.sequence, 2u);
  EXPECT_EQ(fatal.text, R"({"operation":"render \"stop\"","evidence":"line\n"})");
  EXPECT_EQ(Header().events_truncated, 0u);
  EXPECT_EQ(json::parse(fatal.text)["evidence"], "line\n");
}

TEST(FatalText, FieldsAreCutAtTheirEscapedLimits) {
  incidents::DetachChannelForTesting();
  TempFolder folder;
  incidents::Channel reader;
  ASSERT_TRUE(reader.Open(folder.Path() / "channel.bin", true));
  ASSERT_TRUE(incidents::AttachChannel(folder.Path()));
  // The limits apply to the escaped text. The operation needs no escapes and keeps 250 characters;
  // a tab takes two, so 800 of the 1000 tabs fill 1600. Each cut field counts once, which makes 2.
  incidents::RecordFatal(std::string(300, 'o'), std::string(1000, '\t'));
  auto fatal = incidents::ChannelSlot::Read(reader.FatalSlot());
  json parsed = json::parse(fatal.text);
  EXPECT_EQ(parsed["operation"].get<std::string>().size(), 250u);
  EXPECT_EQ(parsed["evidence"].get<std::string>().size(), 800u);  // "\t" counts 2
  EXPECT_EQ(reader.Header().events_truncated, 2u);
  incidents::DetachChannelForTesting();

  char longest[2048];
  bool cut = false;
  // A quote also takes two characters when escaped, so 800 of them fill the limit of 1600 exactly
  // and no backslash is left without its quote.
  EXPECT_EQ(incidents::AppendEscaped(longest, std::string(2000, '"'), 1600, cut), 1600u);
  EXPECT_TRUE(cut);
}

// Evidence often carries outside text (exception messages, paths): the fatal
// text stays valid JSON and valid UTF-8 whatever bytes it holds and wherever
// a field is cut.
TEST(FatalText, InvalidUtf8IsReplacedAndCutsNeverSplitACharacter) {
  // The limit counts bytes of escaped output, while expected is the value after the JSON has been
  // parsed again.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
    bool cut;
  };
  // Each invalid byte becomes one three-byte replacement character, and the "(" after a lone lead
  // byte is kept. In the cuts, "ab" plus a two-byte character needs 4 of 3 bytes, "a" plus a
  // six-character escape needs 7 of 6, and two three-byte characters need 6 of 5, so the last
  // character is dropped whole each time.
  const Case cases[] = {
      {"bad \xff\xfe byte", 100, "bad \xEF\xBF\xBD\xEF\xBF\xBD byte", false},
      {"\xC3(", 100, "\xEF\xBF\xBD(", false},
      {"ab\xC3\xA9", 3, "ab", true},                // the two bytes of é stay together
      {"a\x01", 6, "a", true},                       // \u0001 is never split
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC", true},
  };
  for (const Case& c : cases) {
    char out[256];
    bool cut = false;
    const std::size_t n = incidents::AppendEscaped(out, c.text, c.limit, cut);
    const std::string field(out, n);
    EXPECT_EQ(cut, c.cut) << c.text;
    // Checked before parsing, because json::parse would throw on a bad field and end the test
    // without naming the case.
    ASSERT_TRUE(json::accept("\"" + field + "\"")) << c.text;
    EXPECT_EQ(json::parse("\"" + field + "\"").get<std::string>(), c.expected) << c.text;
  }
}

// Lane numbers outside the range are ignored and do not spill into neighbouring counters. Busy
// marks nest: lane 3 is set twice and released once, so its depth is 1 and its start time is still
// there.
TEST_F(AttachedChannel, HeaderCountersAndLanes) {
  incidents::MarkProgress(1);
  incidents::MarkProgress(5);  // not a lane
  incidents::SetLaneBusy(3, true);
  incidents::SetLaneBusy(3, true);
  incidents::SetLaneBusy(7, true);
  incidents::SetLaneBusy(3, false);
  EXPECT_EQ(Header().progress_count[1], 1u);
  EXPECT_GT(Header().progress_ms[1], 0u);
  EXPECT_EQ(Header().busy_depth[3], 1);
  EXPECT_GT(Header().busy_since_ms[3], 0u);
  for (int lane : {0, 2, 4}) EXPECT_EQ(Header().progress_count[lane], 0u);

  incidents::SetCollectorState(false, "handler missing");
  EXPECT_EQ(Header().collector_state, 2u);
  EXPECT_FALSE(incidents::IsCollectorReady());
  incidents::SetCollectorState(true, "");
  EXPECT_TRUE(incidents::IsCollectorReady());
  incidents::RequestSnapshot();
  EXPECT_EQ(Header().snapshot_requests, 1u);
  incidents::RecordRequestedExit("menu");
  EXPECT_EQ(Header().exit_requested, 1u);
  // Operation numbers start at 1 after a detach, which is why the test without a channel can
  // expect 1 as well.
  EXPECT_EQ(incidents::BeginOperation("a", ""), 1u);
  EXPECT_EQ(incidents::BeginOperation("b", ""), 2u);
}

TEST_F(AttachedChannel, GuestContextRecordsReplaceEachOther) {
  std::uint64_t regs[32] = {};
  regs[1] = 0x7001;
  // A null register array is accepted. The next call replaces this record in the same slot, so the
  // sequence goes from 2 to 4.
  incidents::WriteGuestContext(1, 2, 1, 0, 0, nullptr, 0, 0, 1);
  incidents::WriteGuestContext(0x10, 0x20, 2, 9, 0x100000000ull, regs, 0x82000000, 0, 2);
  auto slot = incidents::ChannelSlot::Read(reader_.GuestContextSlot());
  ASSERT_TRUE(slot.consistent);
  EXPECT_EQ(slot.sequence, 4u);
  // The record has 40 fields of 16 hex digits and a space, 40 * 17 = 680. Register 1 is field 8,
  // counted from 0, so the 32 registers fill fields 7 to 38 and the last argument is field 39. A
  // reader finds a value by its position alone, so the order and the width must not change.
  ASSERT_EQ(slot.text.size(), 680u);
  EXPECT_EQ(slot.text.substr(0, 34), "0000000000000010 0000000000000020 ");
  EXPECT_EQ(slot.text.substr(17 * 8, 17), "0000000000007001 ");  // r1
  EXPECT_EQ(slot.text.substr(17 * 39), "0000000000000002 ");
}

// The recording functions can be called in a program that runs without a supervisor: they return
// without effect, and the queries give false or empty values. Operation numbers are still handed
// out, so callers need no special case.
TEST(ChannelWithoutAttach, RecordingDoesNothing) {
  incidents::DetachChannelForTesting();
  incidents::RecordEvent("x", "y", "z", 0);
  incidents::RecordFatal("x", "y");
  incidents::MarkProgress(0);
  EXPECT_EQ(incidents::BeginOperation("x", ""), 1u);
  EXPECT_EQ(incidents::BeginOperation("x", ""), 2u);
  EXPECT_EQ(incidents::BeginOperation("x", ""), 3u);
  EXPECT_FALSE(incidents::IsCollectorReady());
  EXPECT_TRUE(incidents::SessionDirectory().empty());
  EXPECT_TRUE(incidents::IncidentsDirectory().empty());
  EXPECT_TRUE(incidents::SessionId().empty());
}

TEST(ChannelFile, OpenChecksSizeAndCreateNeverReplaces) {
  TempFolder folder;
  const auto path = folder.Path() / "channel.bin";
  {
    incidents::Channel created;
    ASSERT_TRUE(created.Open(path, true));
    // The size is part of the format shared by both processes: a file only one byte shorter is
    // refused below. A change to the layout has to change this number too.
    EXPECT_EQ(std::filesystem::file_size(path), 534768u);
    EXPECT_EQ(created.Header().supervisor_pid, quenmark::platform::CurrentProcessId());
    incidents::Channel again;
    // Creating fails on a file that exists, so a second supervisor can't wipe a channel in use;
    // opening the same file without creating it works.
    EXPECT_FALSE(again.Open(path, true));
    incidents::Channel opened;
    EXPECT_TRUE(opened.Open(path, false));
  }
  std::filesystem::resize_file(path, 534767);
  incidents::Channel short_file;
  EXPECT_FALSE(short_file.Open(path, false));
  EXPECT_FALSE(short_file.Open(folder.Path() / "missing.bin", false));
}

// A slot takes a record only if it is not being filled and the new sequence is higher than its
// own. So 4 over 4 and 2 over 4 are refused, and so is 6 over 5, because 5 is odd. Back at 4 the
// text is still "a", which shows that the refused calls wrote nothing.
TEST(ChannelSlotProtocol, PublishRefusesBusyOrNewerSlots) {
  incidents::ChannelSlot slot{};
  EXPECT_TRUE(incidents::ChannelSlot::Publish(slot, 4, "a"));
  EXPECT_FALSE(incidents::ChannelSlot::Publish(slot, 4, "b"));
  EXPECT_FALSE(incidents::ChannelSlot::Publish(slot, 2, "c"));
  slot.sequence = 5;  // a writer is filling it
  EXPECT_FALSE(incidents::ChannelSlot::Publish(slot, 6, "d"));
  EXPECT_FALSE(incidents::ChannelSlot::Read(slot).consistent);
  slot.sequence = 4;
  auto copy = incidents::ChannelSlot::Read(slot);
  EXPECT_TRUE(copy.consistent);
  EXPECT_EQ(copy.text, "a");
}

TEST(MonotonicClock, CounterConversions) {
  // The arguments are ticks and ticks per second, and the result is rounded down: at 24 MHz,
  // 23,999 ticks give 0 and 24,000 give 1.
  EXPECT_EQ(incidents::CounterToMilliseconds(24'000'000, 24'000'000), 1000u);
  EXPECT_EQ(incidents::CounterToMilliseconds(23'999, 24'000'000), 0u);
  EXPECT_EQ(incidents::CounterToMilliseconds(24'000, 24'000'000), 1u);
  // A hundred years at 10 MHz is about 3.15e16 ticks. Multiplying that by 1000 before dividing
  // would exceed 64 bits, so the conversion must not work that way.
  EXPECT_EQ(incidents::CounterToMilliseconds(10'000'000ull * 86400 * 365 * 100, 10'000'000), 3'153'600'000'000u);
  EXPECT_EQ(incidents::CounterToMilliseconds(3'000'000'000ull * 1000000, 3'000'000'000ull), 1'000'000'000u);
  EXPECT_EQ(incidents::CounterToMilliseconds(1'500'000, 3'000'000), 500u);
  std::uint64_t a = incidents::MonotonicMilliseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Only a lower bound is checked, since a sleep may last longer on a busy machine.
  EXPECT_GE(incidents::MonotonicMilliseconds() - a, 19u);
}

// Eight threads of a child process record while this process reads the ring:
// every copy the reader takes as consistent holds exactly the event its
// sequence names, never a mix of two.
TEST(ChannelAcrossProcesses, EightWritersNeverShowATornSlot) {
  TempFolder folder;
  incidents::Channel channel;
  ASSERT_TRUE(channel.Open(folder.Path() / "channel.bin", true));
  quenmark::platform::Process child;
  ASSERT_TRUE(incidents::StartProcess(incident_tests::TestProgram(),
                                      {"x", "--mode=stress", "--events=10000",
                                       "--incident-child=" + folder.Path().string()},
                                      child));
  std::size_t consistent = 0;
  std::set<std::string> seen_threads;
  bool done = false;
  while (!done) {
    // The child's state is polled without waiting, and before the ring is read. When it has
    // exited, the ring is therefore read once more, with no writer left to disturb the slots.
    done = child.Wait(0) == quenmark::platform::WaitResult::kExited;
    for (std::size_t k = 0; k < incidents::kRingSlots; ++k) {
      auto copy = incidents::ChannelSlot::Read(channel.RingSlot(k));
      if (!copy.consistent) continue;
      // Turns the sequence back into the event number: 514 / 2 - 1 = 256, which belongs in slot 0.
      // A text read under the wrong sequence would fail here.
      ASSERT_EQ((copy.sequence / 2 - 1) % incidents::kRingSlots, k);
      json event = json::parse(copy.text);  // a torn text would not parse or not match below
      if (event["operation"] != "stress") continue;
      const std::string detail = event["detail"];
      // A stress detail is one unit, ending in ";", repeated and possibly cut at the end. Building
      // it again from the first unit shows whether the whole text comes from one event.
      const std::string unit = detail.substr(0, detail.find(';') + 1);
      std::string expected;
      while (expected.size() < detail.size()) expected += unit;
      ASSERT_EQ(detail, expected.substr(0, detail.size()));
      seen_threads.insert(unit.substr(0, unit.find('i')));
      ++consistent;
    }
  }
  EXPECT_EQ(child.ExitCode(), 0u);
  // The ring keeps only the latest 256 events, but the counter includes those overwritten, so a
  // lost event would show here even if its slot was long reused.
  EXPECT_EQ(channel.Header().event_count, 2u + 8 * 10000);  // attach and requested exit
  // At least the final look at the ring finds whole events (how many earlier
  // looks do depends on scheduling).
  EXPECT_GT(consistent, 0u);
  EXPECT_GE(seen_threads.size(), 1u);
}

}  // namespace
