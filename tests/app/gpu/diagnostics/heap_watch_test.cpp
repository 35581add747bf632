// The heap watch on a small guest memory of its own: which pages a free
// protects, the write that lands after one event, the lift by a new
// allocation, the journal file, and its place ahead of the guest crash
// capture in the runtime's exception facility.
#include "gpu/diagnostics/heap_watch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>

#include <vantor/byte_order.h>

#include "../../diagnostics/test_support.h"
#include "crash_report/guest_crash.h"
#include "diagnostics/channel.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMemory = 0x40000;

// A guest memory (guest address = offset) with the heap watch installed
// once for the whole binary, writing into its own folder.
class HeapWatch : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (base_) return;  // once per process (also when the tests repeat)
    static incident_tests::TempFolder* folder = new incident_tests::TempFolder;  // outlives the writer thread
    folder_ = folder->Path();
    setenv("VANTOR_NATIVE_HEAP_WATCH", "1", 1);
    setenv("VANTOR_NATIVE_FRAME_DIR", folder_.c_str(), 1);
    gpu::StartHeapWatch();
    unsetenv("VANTOR_NATIVE_FRAME_DIR");
    base_ = static_cast<std::uint8_t*>(
        mmap(nullptr, kMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Before any texture lock of the process (the window stays open for 90 s).
    HeapWatch first;
    first.Block(0x8000, 12 * 1024);
    first.Free(0x8000);
    before_window_ = first.NewEvents();
  }
  void TestBody() override {}
  void SetUp() override { ASSERT_TRUE(gpu::HeapWatchActive()); }

  // A followed block of `size` bytes at `block` (header word 4 bytes before it).
  void Block(std::uint32_t block, std::uint32_t size) { vantor::store_and_swap<std::uint32_t>(base_ + block - 4, size | 1); }
  void Free(std::uint32_t block) {
    PPCContext ctx{};
    ctx.r4.u64 = block;
    ctx.lr = 0x82001234;
    gpu::HeapWatchFree(ctx, base_, [](PPCContext&, std::uint8_t*) { ++title_calls_; });
  }
  void Allocate(std::uint32_t block) {
    PPCContext ctx{};
    ctx.lr = 0x82005678;
    next_allocation_ = block;
    gpu::HeapWatchAllocation(ctx, base_, [](PPCContext& c, std::uint8_t*) { c.r3.u64 = next_allocation_; });
  }
  // The events recorded since the last call.
  nlohmann::json NewEvents() {
    const fs::path path = folder_ / "journal.json";
    gpu::WriteHeapWatchFile(path.c_str());
    nlohmann::json journal = incident_tests::ReadJson(path);
    nlohmann::json fresh = nlohmann::json::array();
    for (const auto& entry : journal["entries"])
      if (entry["n"].get<std::uint32_t>() >= seen_) fresh.push_back(entry);
    seen_ = journal["events"].get<std::uint32_t>();
    return fresh;
  }
  static std::vector<std::uint32_t> Kinds(const nlohmann::json& events) {
    std::vector<std::uint32_t> kinds;
    for (const auto& e : events) kinds.push_back(e["kind"]);
    return kinds;
  }

  static inline fs::path folder_;
  static inline std::uint8_t* base_ = nullptr;
  static inline int title_calls_ = 0;
  static inline std::uint32_t next_allocation_ = 0;
  static inline std::uint32_t seen_ = 0;
  static inline nlohmann::json before_window_;
};

TEST_F(HeapWatch, FreesProtectOnlyWholeInnerPagesAndOnlyInTheWindow) {
  EXPECT_EQ(Kinds(before_window_), std::vector<std::uint32_t>{1}) << "no texture lock yet: nothing protected";
  NewEvents();
  const int calls = title_calls_;

  gpu::RecordHeapWatchEvent(true, 0x1234);
  Block(0x4000, 4096);  // under 8 KiB
  Free(0x4000);
  Block(0x10000, 12 * 1024);
  Free(0x10000);
  EXPECT_EQ(title_calls_, calls + 2) << "the title's free runs every time";
  const nlohmann::json events = NewEvents();
  ASSERT_EQ(Kinds(events), (std::vector<std::uint32_t>{5, 1, 2}));
  EXPECT_EQ(events[0]["guest"], 0x1234);
  EXPECT_EQ(events[1]["guest"], 0x10000);
  EXPECT_EQ(events[1]["size"], 12 * 1024);
  EXPECT_EQ(events[1]["lr"], 0x82001234);
  EXPECT_EQ(events[2]["guest"], 0x11000) << "from +4096";
  EXPECT_EQ(events[2]["size"], 4096) << "to +8192";
  EXPECT_EQ(events[2]["free_seq"], events[1]["free_seq"]);

  base_[0x10010] = 7;  // the first page stays writable
  base_[0x12010] = 7;  // and the last
  EXPECT_EQ(Kinds(NewEvents()), std::vector<std::uint32_t>{});

  volatile std::uint8_t* watched = base_ + 0x11010;
  *watched = 42;
  const nlohmann::json writes = NewEvents();
  ASSERT_EQ(Kinds(writes), std::vector<std::uint32_t>{4});
  EXPECT_EQ(writes[0]["guest"], 0x11010);
  EXPECT_EQ(writes[0]["free_seq"], events[2]["free_seq"]);
  EXPECT_NE(writes[0]["rip"], 0) << "inside the executable";
  EXPECT_EQ(writes[0]["frames"].size(), 14u);
  EXPECT_EQ(writes[0]["frames"][0], writes[0]["rip"]);
  EXPECT_EQ(base_[0x11010], 42) << "the write landed";
  *watched = 43;
  EXPECT_EQ(Kinds(NewEvents()), std::vector<std::uint32_t>{}) << "the page is no longer watched";
  gpu::RecordHeapWatchEvent(false, 0x1234);
  EXPECT_EQ(Kinds(NewEvents()), std::vector<std::uint32_t>{6});
}

TEST_F(HeapWatch, NewAllocationLiftsEveryPageWithItsOwnProtection) {
  NewEvents();
  gpu::RecordHeapWatchEvent(true, 1);
  // A block whose pages were read-only and read-write before the watch.
  Block(0x20000, 20 * 1024);
  ASSERT_EQ(mprotect(base_ + 0x22000, 4096, PROT_READ), 0);
  Free(0x20000);
  const nlohmann::json freed = NewEvents();
  ASSERT_EQ(Kinds(freed), (std::vector<std::uint32_t>{5, 1, 2}));
  EXPECT_EQ(freed[2]["size"], 3 * 4096);
  Allocate(0x20000);
  const nlohmann::json lifted = NewEvents();
  ASSERT_EQ(Kinds(lifted), std::vector<std::uint32_t>{3});
  EXPECT_EQ(lifted[0]["guest"], 0x21000);
  EXPECT_EQ(lifted[0]["size"], 3 * 4096);
  EXPECT_EQ(lifted[0]["lr"], 0x82005678);
  base_[0x21000] = 1;
  base_[0x23000] = 1;
  EXPECT_EQ(Kinds(NewEvents()), std::vector<std::uint32_t>{}) << "writable again, no watched-write event";
  // The page that was read-only before stays so: a write there is no watched
  // write, so the handler declines it.
  EXPECT_DEATH(base_[0x22000] = 1, "");
  ASSERT_EQ(mprotect(base_ + 0x22000, 4096, PROT_READ | PROT_WRITE), 0);
}

TEST_F(HeapWatch, AWatchedWriteNeverReachesTheGuestCrashCapture) {
  incident_tests::TempFolder session;
  quenmark::incidents::DetachChannelForTesting();
  quenmark::incidents::Channel reader;
  ASSERT_TRUE(reader.Open(session.Path() / "channel.bin", true));
  ASSERT_TRUE(quenmark::incidents::AttachChannel(session.Path()));
  quenmark::crash_report::InstallFaultHandler();  // after the heap watch, as the program does
  gpu::RecordHeapWatchEvent(true, 1);
  Block(0x30000, 12 * 1024);
  Free(0x30000);
  NewEvents();
  base_[0x31000] = 5;
  EXPECT_EQ(Kinds(NewEvents()), std::vector<std::uint32_t>{4});
  const quenmark::incidents::SlotCopy slot = quenmark::incidents::ChannelSlot::Read(reader.GuestContextSlot());
  quenmark::incidents::DetachChannelForTesting();
  EXPECT_EQ(slot.sequence, 0u) << "no guest-context record";
}

TEST_F(HeapWatch, ReleaseRecordsTheObjectBeforeAndAfterTheTitlesRoutine) {
  constexpr std::uint32_t kObject = 0x38000;
  auto store = [](std::uint32_t offset, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(base_ + kObject + offset, value);
  };
  store(8, 0x82001111);
  store(12, 2);
  store(16, 0x82002222);
  NewEvents();
  PPCContext ctx{};
  ctx.r3.u64 = kObject;
  gpu::HeapWatchRelease(ctx, base_, [](PPCContext& c, std::uint8_t* b) {
    vantor::store_and_swap<std::uint32_t>(b + c.r3.u32 + 12, 1);  // the title drops a reference
  });
  const nlohmann::json events = NewEvents();
  ASSERT_EQ(Kinds(events), (std::vector<std::uint32_t>{12, 13}));
  for (const auto& [event, references] : {std::pair{events[0], 2}, std::pair{events[1], 1}}) {
    EXPECT_EQ(event["guest"], kObject);
    EXPECT_EQ(event["size"], references);
    EXPECT_EQ(event["lr"], 0x82001111);
    EXPECT_EQ(event["rip"], 0x82002222);
  }
  EXPECT_NE(events[0]["frames"][0], 0) << "the host stack before the call";
  EXPECT_EQ(events[1]["frames"][0], 0) << "none after it";
  ctx.r3.u64 = 0;
  const int calls = title_calls_;
  gpu::HeapWatchRelease(ctx, base_, [](PPCContext&, std::uint8_t*) { ++title_calls_; });
  EXPECT_EQ(title_calls_, calls + 1);
  EXPECT_EQ(Kinds(NewEvents()), std::vector<std::uint32_t>{}) << "no object, no event";
}

TEST_F(HeapWatch, WriterRewritesTheJournalWhenEventsArrived) {
  gpu::RecordHeapWatchEvent(false, 9);
  const fs::path file = folder_ / "heap-watch.json";
  for (int i = 0; i < 80 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string output;
  EXPECT_EQ(incident_tests::RunCommand("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                       "assert d[\"qpc_frequency\"]>0 and d[\"entries\"]' " +
                                           incident_tests::ShellQuote(file.string()) + " 2>&1",
                                       output),
            0)
      << output;
}

}  // namespace
