/*
 * Checks that text tables are translated while the title loads them. Load() enters through
 * sub_8264E3A8 like the title would, and the two __imp__ functions at the end act as the title's
 * own read and load routines. They share the global title, where a test sets what the read answers
 * and afterwards finds what the load received. Guest memory and the demo mod are set up once for
 * the suite; tables and the log capture are new for each test.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vantor/byte_order.h>
#include <vantor/cvar.h>
#include <vantor/memory.h>
#include <vantor/thread_state.h>

#include "core_log_capture.h"
#include "mods/translation_mod/translation.h"
#include "mods/translation_mod/txu.h"
#include "txu_builder.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::BuildTable;

constexpr uint32_t kStartTable = 0xAB00018Au;
constexpr uint32_t kQuitTable = 0x5400047Au;

// The title's side: where its read routine finds the table, what it answers,
// and what its load routine received and copied.
struct Title {
  vantor::memory::Memory* memory = nullptr;
  // Guest address of the placed table; 0 means there is none to free.
  uint32_t table = 0;
  uint32_t table_size = 0;
  // Guest address of the four bytes where the read routine stores the table's size.
  uint32_t size_word = 0;
  uint32_t answered_size = 0;  // the size the read routine writes; table_size unless set
  bool answer_null = false;
  int reads = 1;  // reads per load
  // Copied while the load still runs, because a rebuilt table is released when it returns.
  std::vector<uint8_t> received;
  // Equal to the table's address when the read was passed through, different when a rebuilt table
  // was handed out.
  uint32_t received_address = 0;
};
// Global because the title's routines are free functions that get only a context and a base.
Title title;

uint8_t* Host(uint32_t address) { return title.memory->TranslateVirtual(address); }

class TextHooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::unique_ptr<vantor::memory::Memory> memory;
    static std::unique_ptr<vantor::runtime::ThreadState> state;
    // With repeated runs this is called again in the same process; memory, thread state and mod
    // are then kept.
    if (memory) return;
    memory = std::make_unique<vantor::memory::Memory>();
    ASSERT_TRUE(memory->Initialize());
    state = std::make_unique<vantor::runtime::ThreadState>(memory.get(), 3);
    vantor::runtime::ThreadState::Bind(state.get());
    title.memory = memory.get();
    const fs::path mods = fs::temp_directory_path() / ("quenmark_hooks_" + std::to_string(::getpid()));
    fs::create_directories(mods / "demo");
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // Initialize() reads it.
    std::ofstream(mods / "demo" / "mod.toml") << "[mod]\ntype = \"translation\"\nbase_language = \"en\"\nname = \"Demo\"\n";
    // 101 lacks the tag of the original "Options <x>", which makes it the text to be rejected.
    std::ofstream(mods / "demo" / "textos.json") << R"({"100": "Beginnen", "101": "Optionen", "200": "Weiter €"})";
    vantor::cvar::SetFlagByName("translation_mod", "demo");
    quenmark::translation::Initialize(mods);
    // The texts are in memory by now; SetUp() checks that the translation is active.
    fs::remove_all(mods);
  }
  void SetUp() override {
    ASSERT_TRUE(quenmark::translation::TranslationActive());
    title.table = 0;
    title.answered_size = 0;
    title.answer_null = false;
    title.reads = 1;
    title.received.clear();
    title.size_word = title.memory->SystemHeapAlloc(4);
  }
  void TearDown() override {
    if (title.table) title.memory->SystemHeapFree(title.table);
    title.memory->SystemHeapFree(title.size_word);
  }
  // Overwrites the old address without freeing it, so a test that places several tables frees each
  // one itself.
  void PlaceTable(const std::vector<uint8_t>& bytes) {
    title.table = title.memory->SystemHeapAlloc(static_cast<uint32_t>(bytes.size()));
    title.table_size = static_cast<uint32_t>(bytes.size());
    std::memcpy(Host(title.table), bytes.data(), bytes.size());
  }
  static void Load(uint32_t resource) {
    PPCContext ctx{};
    ctx.r3.u64 = resource;
    sub_8264E3A8(ctx, title.memory->virtual_membase());
  }
  quenmark::testing::CoreLogCapture log_;
};

// One entry for each outcome: 100 is replaced, 101 is rejected for its tag, and 102 has no
// translation.
std::vector<uint8_t> StartTable() {
  return BuildTable({{100, false, u"Start"}, {101, false, u"Options <x>"}, {102, true, u"Score: %1"}});
}

TEST_F(TextHooks, HandsTheTitleARebuiltTableAndReleasesItOnReturn) {
  PlaceTable(StartTable());
  Load(kStartTable);
  ASSERT_NE(title.received_address, title.table);
  std::vector<quenmark::translation::TxuEntry> entries;
  std::string error;
  ASSERT_TRUE(quenmark::translation::ParseTxu(title.received, entries, error)) << error;
  EXPECT_EQ(entries[0].text, "Beginnen");
  EXPECT_EQ(entries[1].text, "Options <x>");
  EXPECT_EQ(log_.Matching("[translation] original text retained: resource=AB00018A id=101: Engine tags changed").size(),
            1u);
  // 102 appears in neither count, having no translation. The byte count is that of the title's
  // table, not of the rebuilt one.
  EXPECT_EQ(log_.Matching("[translation] table rebuilt: resource=AB00018A replaced=1 rejected=1 original_bytes=" +
                          std::to_string(title.table_size))
                .size(),
            1u);
  const auto released = log_.Matching("[translation] temporary released: resource=AB00018A address=");
  ASSERT_EQ(released.size(), 1u);
  // The released address must be the very one the title received.
  EXPECT_EQ(released[0], fmt::format("[translation] temporary released: resource=AB00018A address={:08X}",
                                     title.received_address));
}

TEST_F(TextHooks, RebuildsOncePerLoad) {
  PlaceTable(StartTable());
  title.reads = 2;
  Load(kStartTable);
  EXPECT_EQ(title.received_address, title.table);  // the second read is passed through
  EXPECT_EQ(log_.Matching("table rebuilt").size(), 1u);
  EXPECT_EQ(log_.Matching("temporary released").size(), 1u);
}

TEST_F(TextHooks, PassesThroughWhatItMustNotTouch) {
  struct Case {
    const char* what;
    uint32_t resource;
    uint32_t answered_size;
    bool answer_null;
  };
  // An answered size of 0 here means the table's true size, so the first and last rows differ from
  // a normal load only in the resource or the null answer.
  const Case cases[] = {
      {"another resource", 0x12345678u, 0, false},
      {"size word 3", kStartTable, 3, false},
      {"size word 0x1000001", kStartTable, 0x1000001u, false},
      {"r3 of 0", kStartTable, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlaceTable(StartTable());
    title.answered_size = c.answered_size;
    title.answer_null = c.answer_null;
    log_.Clear();
    Load(c.resource);
    EXPECT_EQ(title.received_address, c.answer_null ? 0u : title.table);
    // Passing through is silent: no line may be logged, not even a refusal.
    EXPECT_TRUE(log_.Lines().empty());
    title.memory->SystemHeapFree(title.table);
    // Reset so that TearDown() does not free the last table a second time.
    title.table = 0;
  }
}

TEST_F(TextHooks, KeepsTheTitlesTableWhenItIsMalformed) {
  std::vector<uint8_t> table = BuildTable({{200, false, u"Continue"}});
  // One byte after the last text is enough to make the table malformed.
  table.push_back(0);
  PlaceTable(table);
  Load(kQuitTable);
  EXPECT_EQ(title.received_address, title.table);
  EXPECT_EQ(log_.Matching("[translation] original table retained: resource=5400047A: Unaccounted bytes after TXU texts")
                .size(),
            1u);
  // No temporary was handed out, so none may be released.
  EXPECT_TRUE(log_.Matching("temporary released").empty());
}

}  // namespace

PPC_FUNC_IMPL(__imp__sub_82687C98) {
  (void)base;
  const uint32_t size = title.answered_size ? title.answered_size : title.table_size;
  // The title reads its memory as big-endian, so the size is stored with its bytes swapped.
  vantor::store_and_swap<uint32_t>(Host(ctx.r5.u32), size);
  ctx.r3.u64 = title.answer_null ? 0 : title.table;
}

PPC_FUNC_IMPL(__imp__sub_8264E3A8) {
  // Saved first because each read puts its result into r3, over the resource.
  const uint32_t resource = ctx.r3.u32;
  for (int i = 0; i < title.reads; ++i) {
    ctx.r4.u64 = resource;
    ctx.r5.u64 = title.size_word;
    quenmark::translation::ReplaceRead(ctx, base);
  }
  // The title copies what it received before the load returns.
  title.received_address = ctx.r3.u32;
  const uint32_t size = vantor::load_and_swap<uint32_t>(Host(title.size_word));
  title.received.clear();
  // The limit keeps the test with the false size of 0x1000001 from copying far beyond the small
  // table.
  if (ctx.r3.u32 != 0 && size <= 0x10000) title.received.assign(Host(ctx.r3.u32), Host(ctx.r3.u32) + size);
}
