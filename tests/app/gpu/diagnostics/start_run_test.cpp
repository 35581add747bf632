/*
 * Plays short sequences of draws through the run assembler and checks which ones it accepts,
 * rejects or keeps waiting. A sequence is written as letters with routes, turned into draw records
 * with rising numbers, and fed in one by one. Results come from three places: the returned
 * acceptance, the run state and the rejections written to the journal. The journal therefore has
 * to be open and empty before a sequence is played.
 */
#include "gpu/diagnostics/start_run.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "gpu/host/journal.h"

namespace gpu {
namespace {

// The bits of 1.0, 0.5 and 0.25.
constexpr std::uint32_t kOne = 0x3F800000, kHalf = 0x3F000000, kQuarter = 0x3E800000;

// One draw of a sequence: 'r' a red (0.5), 'q' another red (0.25), 'w' white;
// 'x' fails its signature, '+' skips one producer call before the draw.
struct Draw {
  char kind;
  const char* route;
};

// The guest thread is the same for all records, so a sequence can break by its numbers, colour,
// route or signature but not by its thread.
StartDraw Record(const Draw& d, std::uint64_t own_draw, std::uint64_t thread_call) {
  StartDraw record;
  record.own_draw = own_draw;
  record.thread_call = thread_call;
  record.guest_thread = 7;
  record.vs_route = d.route;
  if (d.kind == 'w') {
    record.c40 = {kOne, kOne, kOne, kOne};
  } else {
    record.c40 = {d.kind == 'q' ? kQuarter : kHalf, 0, 0, kOne};
  }
  return record;
}

struct Outcome {
  std::vector<std::string> reasons;  // the rejections journaled, in order
  std::uint64_t accepted = 0;        // accepted runs
  bool preceded = false;             // of the last accepted run
  std::size_t pending = 0;           // records left in the run
};

constexpr const char* kReuse = "cached-base-fast-reuse";
constexpr const char* kInherited = "inherited";

// Gives a test its own journal file. The table test also calls SetUp and TearDown itself to get an
// empty journal for each row.
class StartRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needed when SetUp runs a second time, because the journal from the first call is then still
    // open.
    host::CloseJournal();
    journal_ = std::filesystem::temp_directory_path() / ("start-run-test-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(journal_);
    ASSERT_TRUE(host::OpenJournal(journal_));
  }
  void TearDown() override {
    host::CloseJournal();
    std::filesystem::remove(journal_);
  }

  // Reads the file while the journal is open, so a rejection must have reached the file by the
  // time the call that made it returns.
  std::vector<nlohmann::json> Rejections() {
    std::vector<nlohmann::json> lines;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);) {
      auto object = nlohmann::json::parse(line);
      if (object["kind"] == "native-d3d-start-run-rejected") lines.push_back(object);
    }
    return lines;
  }

  // Returns the outcome of the whole sequence. The reasons come from the whole journal, so a
  // second call on the same journal would report the earlier rejections again.
  Outcome Play(StartRunState& state, const std::vector<Draw>& draws, std::uint64_t first_own_draw = 1) {
    Outcome outcome;
    std::uint64_t call = 1;
    for (std::size_t i = 0; i < draws.size(); ++i) {
      // The entry produces no record but uses up a position and a call number. In r, r, +, r the
      // records have own draws and calls 1, 2 and 4, and the gap breaks the run.
      if (draws[i].kind == '+') {
        ++call;
        continue;
      }
      StartRunAccepted accepted =
          AssembleStartRun(state, Record(draws[i], first_own_draw + i, call++), draws[i].kind != 'x');
      if (accepted.accepted) {
        outcome.accepted = accepted.occurrence;
        outcome.preceded = accepted.preceded_by_signature_draw;
        EXPECT_EQ(accepted.run.size(), 5u);
      }
    }
    for (const auto& line : Rejections()) outcome.reasons.push_back(line["reason"]);
    outcome.pending = state.run.size();
    return outcome;
  }

  std::filesystem::path journal_;
};

TEST_F(StartRunTest, RunsEndAcceptedOrRejectedByThePattern) {
  const Draw r{'r', kReuse}, ri{'r', kInherited}, qi{'q', kInherited}, w{'w', kInherited}, x{'x', kInherited},
      skip{'+', ""}, rr{'r', "in-place-fetch-patch"};
  struct Case {
    const char* what;
    std::vector<Draw> draws;
    std::vector<std::string> reasons;
    std::uint64_t accepted;
    std::size_t pending;
  };
  // A draw that leaves a gap ends the old run and starts the next, so the five draws after the
  // skip are still accepted. Six reds and a white give one rejection: extra reds do not end the
  // run, the white does. Otherwise the white would stand alone and add a second reason.
  const std::vector<Case> cases = {
      {"four equal reds then white", {r, ri, ri, ri, w}, {}, 1, 0},
      {"white with an empty run", {w}, {"white-before-four-reds"}, 0, 0},
      {"three reds then white", {r, ri, ri, w}, {"white-before-four-reds"}, 0, 0},
      {"six reds then white", {r, ri, ri, ri, ri, ri, w}, {"longer-than-five"}, 0, 0},
      {"the third red differs", {r, ri, qi, ri, w}, {"reds-differ"}, 0, 0},
      {"first route not reuse", {rr, ri, ri, ri, w}, {"vs-route-not-reuse-then-inherited"}, 0, 0},
      {"a producer call between two draws", {r, ri, skip, r, ri, ri, ri, w}, {"not-contiguous"}, 1, 0},
      {"a signature failure inside the run", {r, ri, x, r, ri, ri, ri, w}, {"broken-by-signature"}, 1, 0},
      {"a signature failure with an empty run", {x}, {}, 0, 0},
      {"a run still growing", {r, ri}, {}, 0, 2},
  };
  for (const Case& c : cases) {
    SetUp();
    SCOPED_TRACE(c.what);
    StartRunState state;
    const Outcome outcome = Play(state, c.draws);
    EXPECT_EQ(outcome.reasons, c.reasons);
    EXPECT_EQ(outcome.accepted, c.accepted);
    EXPECT_EQ(outcome.pending, c.pending);
    EXPECT_EQ(state.rejected_runs, c.reasons.size());
    // The framework calls TearDown once more after the test; closing again and removing an absent
    // file are harmless there.
    TearDown();
  }
}

TEST_F(StartRunTest, RejectionRecordsNameTheDrawsAndTheLastRunEnd) {
  StartRunState state;
  Play(state, {{'r', kReuse}, {'r', kInherited}, {'w', kInherited}}, 40);
  // The draws are numbered 40, 41 and 42, and the rejected white at 42 is the end of the run. It
  // is also listed among the draws.
  EXPECT_EQ(state.last_run_end, 42u);
  const auto lines = Rejections();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["rejected"], 1);
  ASSERT_EQ(lines[0]["draws"].size(), 3u);
  EXPECT_EQ(lines[0]["draws"][2]["own_draw"], 42);
  EXPECT_EQ(lines[0]["draws"][0]["c40"], nlohmann::json::array({kHalf, 0, 0, kOne}));
}

TEST_F(StartRunTest, PrecededBySignatureDrawOnlyRightAfterTheLastRunEnd) {
  const Draw r{'r', kReuse}, ri{'r', kInherited}, w{'w', kInherited};
  {
    StartRunState state;
    EXPECT_TRUE(Play(state, {r, ri, ri, ri, w}, 1).preceded) << "first own draw 1 follows run end 0";
  }
  {
    StartRunState state;
    // Own draw 2 does not follow the initial run end 0 directly, so something else lies between.
    EXPECT_FALSE(Play(state, {r, ri, ri, ri, w}, 2).preceded);
  }
  {
    StartRunState state;
    // The first white is rejected at draw 1, then draws 2 to 6 and 7 to 11 are accepted. The
    // second run starts right after the end at 6, and the last end is 11.
    const Outcome outcome = Play(state, {w, r, ri, ri, ri, w, r, ri, ri, ri, w}, 1);
    EXPECT_EQ(outcome.accepted, 2u);
    EXPECT_TRUE(outcome.preceded);
    EXPECT_EQ(state.occurrences, 2u);
    EXPECT_EQ(state.last_run_end, 11u);
  }
}

TEST_F(StartRunTest, RejectionsAfterTheThirtySecondAreCountedNotJournaled) {
  StartRunState state;
  for (std::uint64_t i = 0; i < 33; ++i) {
    // Here the test changes the run and calls the rejection directly, so it holds the lock itself.
    std::lock_guard lock(state.lock);
    state.run.push_back(Record({'r', kReuse}, 100 + i, 1));
    RejectStartRun(state, "test");
  }
  EXPECT_EQ(state.rejected_runs, 33u);
  EXPECT_TRUE(state.run.empty());
  // The 33rd run has own draw 100 + 32 = 132, so the run end moves on even when no line is
  // written.
  EXPECT_EQ(state.last_run_end, 132u);
  const auto lines = Rejections();
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines.back()["rejected"], 32);
  {
    std::lock_guard lock(state.lock);
    RejectStartRun(state, "empty run");
  }
  EXPECT_EQ(state.rejected_runs, 33u) << "an empty run is not a rejection";
}

}  // namespace
}  // namespace gpu
