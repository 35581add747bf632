// The skip policy's table and the guard census: counting, overflow, the
// readback schedule and the report.
#include "gpu/d3d/skip_policy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "gpu/host/journal.h"

namespace gpu {
namespace {

// Pins down the skip policy and the guard census without a renderer, by letting two file-scope
// counters stand in for the live swap and draw counts. A census gets Swaps and OwnDraws as
// function pointers and reads them while counting, so changing a counter between calls plays the
// passing of time. The counters outlive each test, so a test whose expected numbers depend on them
// sets them first. Results are then checked through return values, the parsed report or the
// journal file.
std::uint64_t swaps = 0;
std::uint64_t own_draws = 0;
std::uint64_t Swaps() { return swaps; }
std::uint64_t OwnDraws() { return own_draws; }

// The census reports bare members to be placed inside a larger object, so braces are added before
// parsing. Malformed text throws and fails the test.
nlohmann::json Report(const GuardCensus& census) { return nlohmann::json::parse("{" + census.Report() + "}"); }

TEST(SkipPolicy, ModeAndPolicyFollowTheDiagnosticsSwitchAndTheCensusVariable) {
  struct Case {
    bool diagnostics;
    const char* value;
    int mode;
    bool skips;
  };
  // Mode 0 occurs with skips both allowed and refused, so the mode alone does not decide: skips
  // need diagnostics off or mode 1. With diagnostics on, the whole value must be "1"; "11" gives
  // -1.
  const Case cases[] = {
      {false, "1", 0, true},   {false, nullptr, 0, true}, {true, nullptr, 0, false}, {true, "", 0, false},
      {true, "1", 1, true},    {true, "11", -1, false},   {true, "2", -1, false},    {true, "0", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "unset") + (c.diagnostics ? " on" : " off"));
    const int mode = CensusModeFor(c.diagnostics, c.value);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(SkipsAllowedFor(mode, c.diagnostics), c.skips);
  }
}

TEST(GuardCensus, TheFirstSkippedDrawStartsTheReadbackScheduleOfTwelveSwaps) {
  swaps = 9;  // the swap in progress is 10
  GuardCensus census(&Swaps, &OwnDraws);
  EXPECT_FALSE(census.Due(160, 1)) << "nothing skipped yet";
  EXPECT_EQ(census.CountDraw("uncovered-a"), 1u);
  swaps = 40;
  EXPECT_EQ(census.CountDraw("uncovered-a"), 2u);
  EXPECT_EQ(census.first_skip_swap(), 10u) << "set once";
  std::vector<std::uint64_t> due;
  // Due takes the swap as its argument, so the scan works while the counter stays at 40.
  for (std::uint64_t swap = 0; swap < 4000; ++swap) {
    if (census.Due(swap, 1)) due.push_back(swap);
  }
  std::vector<std::uint64_t> expected;
  // The first skip fell in swap 10, so the readbacks are at 10 + 150 = 160 up to 10 + 12 * 150 =
  // 1810, twelve in all.
  for (std::uint64_t swap = 160; swap <= 1810; swap += 150) expected.push_back(swap);
  EXPECT_EQ(due, expected) << "not at 10, not at 1960";
  EXPECT_FALSE(census.Due(160, 0)) << "outside a census run";
  EXPECT_FALSE(census.Due(160, -1));
}

TEST(GuardCensus, ANewReasonBeyondSixtyFourIsCountedAsOverflowWithoutAnEntry) {
  GuardCensus census(&Swaps, &OwnDraws);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(census.CountOperation("op-" + std::to_string(100 + i)), 1u);
  EXPECT_EQ(census.CountOperation("op-165"), 0u);
  EXPECT_EQ(census.CountOperation("op-100"), 2u) << "known reasons still count";
  // Draw reasons have their own 64 entries, so the full operation table takes no room from them.
  for (int i = 0; i < 64; ++i) census.CountDraw("draw-" + std::to_string(100 + i));
  EXPECT_EQ(census.CountDraw("draw-165"), 0u);
  const auto report = Report(census);
  // One refused operation reason and one refused draw reason share this counter. Overflowing calls
  // still enter the totals: 64 + 1 + 1 operations and 64 + 1 draws.
  EXPECT_EQ(report["overflow"], 2);
  EXPECT_EQ(report["skipped_operations"], 66);
  EXPECT_EQ(report["skipped_draws"], 65);
  EXPECT_EQ(report["distinct"], 64);
  EXPECT_EQ(report["operations"].size(), 64u);
}

TEST(GuardCensus, TheReportListsReasonsInByteOrderWithTheirFirstSwapAndOwnDraw) {
  swaps = 4;
  own_draws = 7;
  GuardCensus census(&Swaps, &OwnDraws);
  EXPECT_EQ(Report(census),
            nlohmann::json::parse(R"({"skipped_draws":0,"distinct":0,"overflow":0,"first_skip_swap":0,"swaps":4,)"
                                  R"("reasons":[],"skipped_operations":0,"operations":[]})"));
  census.CountOperation("d3d-entry-guard-sub_8212E310");
  EXPECT_FALSE(census.Due(200, 1)) << "operations alone never start the schedule";
  census.CountDraw("uncovered-rb_colorcontrol.alpha_test");
  // The first reason must keep the 7 it was first counted with, while the next one records 9.
  own_draws = 9;
  census.CountDraw("Draw-\"quoted\"");
  census.CountDraw("Draw-\"quoted\"");
  const auto report = Report(census);
  EXPECT_EQ(report["first_skip_swap"], 5);
  ASSERT_EQ(report["reasons"].size(), 2u);
  // Counted second but listed first, since "D" sorts before "u" in byte order. The quotes in the
  // name also show that the report escapes reasons.
  EXPECT_EQ(report["reasons"][0],
            nlohmann::json::parse(R"({"reason":"Draw-\"quoted\"","count":2,"first_swap":5,"first_own_draw":9})"));
  EXPECT_EQ(report["reasons"][1]["reason"], "uncovered-rb_colorcontrol.alpha_test");
  EXPECT_EQ(report["reasons"][1]["first_own_draw"], 7);
  EXPECT_EQ(report["operations"][0]["reason"], "d3d-entry-guard-sub_8212E310");
}

TEST(GuardCensus, AnOperationRefusedWithoutSkipsChangesNothing) {
  GuardCensus census(&Swaps, &OwnDraws);
  const std::string before = census.Report();
  EXPECT_FALSE(TrySkipOperation(census, false, "d3d-entry-guard-sub_8212D208", 0x82000010));
  EXPECT_EQ(census.Report(), before);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(TrySkipOperation(census, true, "d3d-entry-guard-sub_8212D208", 0x10));
  EXPECT_EQ(Report(census)["operations"][0]["count"], 5);
}

TEST(GuardCensus, OnlyTheFirstThreeOccurrencesOfAnOperationReasonAreJournalled) {
  // The process id keeps test processes running side by side out of each other's journal.
  const auto path = std::filesystem::temp_directory_path() /
                    ("quenmark-operation-skip-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(path);
  host::CloseJournal();
  ASSERT_TRUE(host::OpenJournal(path));
  swaps = 11;
  own_draws = 3;
  GuardCensus census(&Swaps, &OwnDraws);
  for (int i = 0; i < 5; ++i) TrySkipOperation(census, true, "BeginTiling-uncovered", 0x82001234);
  // Calling CountOperation directly writes no journal record, so these first occurrences do not
  // add to the three expected. With the reason above, fillers 100 to 162 fill the 64 entries.
  for (int i = 0; i < 64; ++i) census.CountOperation("filler-" + std::to_string(100 + i));
  TrySkipOperation(census, true, "the-65th-reason", 1);  // overflows: skipped, not journalled
  host::CloseJournal();
  std::ifstream in(path);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  std::filesystem::remove(path);
  // Stops here on a wrong size, because the loop below indexes three records.
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i]["kind"], "native-d3d-operation-skip");
    EXPECT_EQ(records[i]["reason"], "BeginTiling-uncovered");
    EXPECT_EQ(records[i]["occurrence"], i + 1);
    EXPECT_EQ(records[i]["swap"], 12);
    EXPECT_EQ(records[i]["own_draws"], 3);
    EXPECT_EQ(records[i]["lr"], 0x82001234u);
  }
  // 5 + 64 + 1 calls: neither the journal's limit nor a full table holds back the total.
  EXPECT_EQ(Report(census)["skipped_operations"], 70);
}

}  // namespace
}  // namespace gpu
