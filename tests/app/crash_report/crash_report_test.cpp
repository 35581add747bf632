/*
 * Builds chains of big-endian guest objects in a small buffer and runs the object-update guard
 * over them, checking whether the wrapped update ran, what r3 holds and which line was logged. Log
 * lines gather in one ring-buffer sink shared by the suite, so a test looks for a line added since
 * its own call. Two routine bodies at the end let the hooks be called by their guest names, with
 * wrapped_called and updated recording what got through. A separate test raises exceptions by hand
 * and reads back the record left in the incident channel.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <vector>

#include <vantor/arch/exception_handler.h>
#include <vantor/byte_order.h>
#include <vantor/logging.h>

#include "../diagnostics/test_support.h"
#include "crash_report/guest_crash.h"
#include "crash_report/title_guards.h"
#include "diagnostics/channel.h"

namespace crash_report = quenmark::crash_report;
namespace incidents = quenmark::incidents;

namespace {

constexpr std::uint32_t kGuestStart = 0x40000000;
// Flag that makes the guard follow an object's link: with flags 0, even an object linked to itself
// counts as no cycle.
constexpr std::uint32_t kMember = 0x400000;

// Guest memory of objects: object i at kGuestStart + 64 i, its two link
// records right after it, so that object i's chain link leads to `next[i]`.
class ObjectChain {
 public:
  // The spare 64 bytes keep a link to one past the last object inside the buffer: with 65 objects,
  // Address(65) is 0x40001040 and still readable.
  explicit ObjectChain(std::size_t objects) : memory_(objects * 64 + 64) {}

  // Biased so that adding a guest address gives the host byte: Base() + 0x40000040 is byte 64 of
  // memory_. Guest addresses below kGuestStart land before the buffer.
  std::uint8_t* Base() { return memory_.data() - kGuestStart; }
  static std::uint32_t Address(std::size_t i) { return kGuestStart + static_cast<std::uint32_t>(64 * i); }

  // Writes the three hops that a walk takes to the next object. For object 0, 0x4000001C holds
  // 0x40000020, 0x40000028 holds 0x40000030, and 0x40000034 holds `next`. The offsets must agree
  // with the loads in __imp__sub_8266AE68.
  void Set(std::size_t i, std::uint32_t flags, std::uint32_t next) {
    const std::uint32_t a = Address(i);
    Store(a, flags);
    Store(a + 28, a + 32);  // first link record
    Store(a + 32 + 8, a + 48);  // second link record
    Store(a + 48 + 4, next);
  }

 private:
  void Store(std::uint32_t guest, std::uint32_t value) { vantor::store_and_swap<std::uint32_t>(Base() + guest, value); }
  std::vector<std::uint8_t> memory_;
};

bool wrapped_called = false;
// Returns 7 so that Run can tell a wrapped call from the 0 the guard leaves in r3 when it skips
// the update.
void Wrapped(PPCContext& ctx, std::uint8_t*) {
  wrapped_called = true;
  ctx.r3.u64 = 7;
}

class TitleGuards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Run spots a new line by the growing number of lines held, which works only while the suite
    // stays below these 256.
    lines_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    vantor::LogConfig config = vantor::BuildLogConfig(std::nullopt, "info");
    config.console = false;
    vantor::InitLogging(config);
    vantor::AddSink(lines_);
  }
  void SetUp() override {
    wrapped_called = false;
    // Report numbers and the logging limit outlive a test; without the reset, the next one would
    // not start at #1.
    crash_report::ResetObjectCycleReportsForTesting();
  }

  std::string Run(ObjectChain& chain, std::uint32_t first) {
    PPCContext ctx{};
    // Guest addresses are 32 bits wide, so the high half is filled with ones to show that the
    // guard ignores it. With `first` 0, the register is not zero, yet it must count as no object.
    ctx.r3.u64 = 0xFFFFFFFF00000000ull | first;
    const std::size_t before = lines_->last_formatted().size();
    crash_report::GuardObjectLinks(ctx, chain.Base(), Wrapped);
    EXPECT_EQ(ctx.r3.u64, wrapped_called ? 7u : 0u);
    const auto lines = lines_->last_formatted();
    return lines.size() > before ? lines.back() : "";
  }

  static inline std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines_;
};

TEST_F(TitleGuards, ChainsThatEndRunTheTitlesUpdate) {
  ObjectChain chain(64);
  // Object 62 is the last one set and links to 0, so the walk ends one object short of the 64 the
  // guard is willing to follow.
  for (std::size_t i = 0; i < 63; ++i) chain.Set(i, kMember, i + 1 < 63 ? ObjectChain::Address(i + 1) : 0);
  Run(chain, ObjectChain::Address(0));
  EXPECT_TRUE(wrapped_called) << "63 members ending in a zero link";

  wrapped_called = false;
  // The third object links back to the first, which would be a cycle if its bit 0x1 did not stop
  // the walk there.
  chain.Set(2, kMember | 0x1, ObjectChain::Address(0));
  chain.Set(1, kMember, ObjectChain::Address(2));
  chain.Set(0, kMember, ObjectChain::Address(1));
  Run(chain, ObjectChain::Address(0));
  EXPECT_TRUE(wrapped_called) << "bit 0x1 ends the walk";

  wrapped_called = false;
  chain.Set(0, 0, ObjectChain::Address(0));
  Run(chain, ObjectChain::Address(0));
  EXPECT_TRUE(wrapped_called) << "not a chain member";

  wrapped_called = false;
  Run(chain, 0);
  EXPECT_TRUE(wrapped_called) << "no object";

  wrapped_called = false;
  // The guard must cope with an address it can't read and leave the decision to the wrapped
  // update.
  chain.Set(0, kMember, 0x00000010);  // next object in unmapped memory
  Run(chain, ObjectChain::Address(0));
  EXPECT_TRUE(wrapped_called) << "unreadable memory";
}

TEST_F(TitleGuards, CyclesAndOverlongChainsAreReportedAndSkipped) {
  ObjectChain pair(2);
  pair.Set(0, kMember, ObjectChain::Address(1));
  // The extra bit 0x10 does not end the walk; it shows that the report prints each object's own
  // flags.
  pair.Set(1, kMember | 0x10, ObjectChain::Address(0));
  std::string line = Run(pair, ObjectChain::Address(0));
  EXPECT_FALSE(wrapped_called);
  EXPECT_NE(line.find("update skipped: 40000000(00400000) -> 40000040(00400010) -> 40000000 again"), std::string::npos)
      << line;

  ObjectChain longer(65);
  // No object repeats here, so only the length limit can stop the walk: 40000FC0 is object 63, the
  // 64th visited, and 40001000 is the first one left out, printed without flags.
  for (std::size_t i = 0; i < 65; ++i) longer.Set(i, kMember, ObjectChain::Address(i + 1));
  line = Run(longer, ObjectChain::Address(0));
  EXPECT_FALSE(wrapped_called);
  EXPECT_NE(line.find(" -> 40000FC0(00400000) -> 40001000 ..."), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '('), 65);  // 64 objects and the report number
}

TEST_F(TitleGuards, ReportsBeyondTheSixteenthAreNotLogged) {
  ObjectChain pair(2);
  pair.Set(0, kMember, ObjectChain::Address(1));
  pair.Set(1, kMember, ObjectChain::Address(0));
  for (std::uint32_t i = 1; i <= crash_report::kReportedCycles; ++i) {
    EXPECT_NE(Run(pair, ObjectChain::Address(0)).find("(#" + std::to_string(i) + ")"), std::string::npos);
  }
  const std::uint32_t reports = crash_report::ObjectCycleReports();
  // Past the limit just the log line is dropped: the update is still skipped and the count still
  // rises.
  EXPECT_EQ(Run(pair, ObjectChain::Address(0)), "");
  EXPECT_FALSE(wrapped_called);
  EXPECT_EQ(crash_report::ObjectCycleReports(), reports + 1);
}

TEST_F(TitleGuards, WorldLoadsAreLogged) {
  PPCContext ctx{};
  ctx.r4.u64 = 0x1234567800C0FFEEull;
  ObjectChain none(1);
  crash_report::LogWorldLoad(ctx, none.Base(), Wrapped);
  EXPECT_TRUE(wrapped_called);
  EXPECT_NE(lines_->last_formatted().back().find("[quenmark] Loading world: 0x00C0FFEE"), std::string::npos);
}

// The title's object update as its translated body does it: updates the
// object, then the next object of its chain through the routine's address.
std::vector<std::uint32_t> updated;

TEST_F(TitleGuards, EveryLevelOfTheTitlesUpdateGoesThroughTheHook) {
  struct Case {
    const char* name;
    std::uint32_t last_link;  // where the third object's chain leads
    std::vector<std::uint32_t> updated;
    std::uint64_t r3;
    const char* line;
  };
  // The guard walks the whole chain before the body runs, so a cycle between the second and third
  // objects leaves even the first one not updated, with r3 at 0. In the sound chain each of the
  // three levels sets r3 to 1 on its way out.
  const Case cases[] = {
      {"a chain that ends", 0, {ObjectChain::Address(0), ObjectChain::Address(1), ObjectChain::Address(2)}, 1, ""},
      {"a cycle behind the first object", ObjectChain::Address(1), {}, 0,
       "update skipped: 40000000(00400000) -> 40000040(00400000) -> 40000080(00400000) -> 40000040 again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectChain chain(3);
    chain.Set(0, kMember, ObjectChain::Address(1));
    chain.Set(1, kMember, ObjectChain::Address(2));
    chain.Set(2, kMember, c.last_link);
    updated.clear();
    PPCContext ctx{};
    ctx.r3.u64 = ObjectChain::Address(0);
    const std::size_t before = lines_->last_formatted().size();
    sub_8266AE68(ctx, chain.Base());
    EXPECT_EQ(updated, c.updated);
    EXPECT_EQ(ctx.r3.u64, c.r3);
    const auto lines = lines_->last_formatted();
    const std::string line = lines.size() > before ? lines.back() : "";
    if (*c.line != 0) {
      EXPECT_NE(line.find(c.line), std::string::npos) << line;
    } else {
      EXPECT_EQ(line, "");
    }
  }

  PPCContext ctx{};
  ctx.r4.u64 = 0x00010003;
  ObjectChain none(1);
  sub_8264C358(ctx, none.Base());
  EXPECT_TRUE(wrapped_called);
  EXPECT_NE(lines_->last_formatted().back().find("[quenmark] Loading world: 0x00010003"), std::string::npos);
}

TEST(GuestCrash, IllegalInstructionOffARuntimeThreadWritesTwoZeroRecords) {
  incident_tests::TempFolder folder;
  // Lets go of a channel that may still be attached, so that the records land in this test's
  // folder.
  incidents::DetachChannelForTesting();
  incidents::Channel reader;
  ASSERT_TRUE(reader.Open(folder.Path() / "channel.bin", true));
  ASSERT_TRUE(incidents::AttachChannel(folder.Path()));
  vantor::arch::Exception illegal(vantor::arch::Exception::Code::kIllegalInstruction, 0x401234, 0,
                                  vantor::arch::Exception::AccessViolationOperation::kUnknown, nullptr);
  EXPECT_FALSE(crash_report::OnGuestException(&illegal, nullptr));
  EXPECT_FALSE(crash_report::OnGuestException(nullptr, nullptr));
  vantor::arch::Exception other(vantor::arch::Exception::Code::kInvalidException, 0, 0,
                                vantor::arch::Exception::AccessViolationOperation::kUnknown, nullptr);
  EXPECT_FALSE(crash_report::OnGuestException(&other, nullptr));
  const incidents::SlotCopy slot = incidents::ChannelSlot::Read(reader.GuestContextSlot());
  incidents::DetachChannelForTesting();
  // A record moves the sequence on by two, so 4 also proves that the null exception and the
  // kInvalidException one wrote nothing.
  EXPECT_EQ(slot.sequence, 4u) << "two records";
  char expected[1024];
  const std::uint64_t zeros[32] = {};
  const std::size_t n = incidents::GuestContextWords(expected, 0x401234, 0, 2, 0, 0, zeros, 0, 0, 0);
  EXPECT_EQ(slot.text, std::string(expected, n));
}

}  // namespace

PPC_FUNC_IMPL(__imp__sub_8266AE68) {
  const std::uint32_t object = ctx.r3.u32;
  updated.push_back(object);
  const std::uint32_t next = vantor::load_and_swap<std::uint32_t>(
      base + vantor::load_and_swap<std::uint32_t>(
                 base + vantor::load_and_swap<std::uint32_t>(base + object + 28) + 8) + 4);
  // Recurses through sub_8266AE68 and not through this body, so every level passes the guard
  // again. A zero link ends the recursion.
  if (next != 0) {
    ctx.r3.u64 = next;
    sub_8266AE68(ctx, base);
  }
  ctx.r3.u64 = 1;
}

PPC_FUNC_IMPL(__imp__sub_8264C358) { Wrapped(ctx, base); }
