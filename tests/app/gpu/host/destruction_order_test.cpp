// The destruction order: waits for drawing, their time limit, the held list
// lock, the switch, and what is counted for which kind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "gpu/host/destruction_order.h"
#include "vantor/logging.h"

namespace gpu::destruction_order {
namespace {

// Passes destroy callbacks through Destruction and checks whether the call waits for delivered
// lists to be drawn, for how long, and what it counts per kind. It waits when lists are undrawn,
// waiting is on and the calling thread does not hold the list lock, and goes ahead once they are
// drawn or after 100 ms. The counters belong to the module and not to the fixture, so ResetForTest
// must separate the tests. Counts reads them by putting braces around the fragment that Report
// writes.
nlohmann::json Counts() {
  std::string text;
  Report(text);
  return nlohmann::json::parse("{" + text + "}");
}

// A destroy that destroys twice and frees once.
void DestroyThreeThings(Kind kind, const TitleFacts& facts = {}) {
  Destruction(kind, facts, [] {
    NoteDestroy();
    NoteDestroy();
    NoteFree();
  });
}

// The cast drops fractions, so 99.9 ms reads as 99 and a result of 100 means that the full limit
// has passed.
std::int64_t MillisecondsOf(const std::function<void()>& step) {
  const auto began = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
}

class DestructionOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest(true);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    vantor::AddSink(sink_);
  }
  void TearDown() override {
    // The sink writes into log_, a member of this fixture, so it has to leave the logger before
    // the fixture is destroyed.
    vantor::RemoveSink(sink_);
    ResetForTest(true);
  }
  std::ostringstream log_;
  spdlog::sink_ptr sink_;
};

TEST_F(DestructionOrder, EachSituationWaitsOrGoesAheadAsItShould) {
  struct Case {
    const char* what;
    bool waiting;
    int undrawn;          // lists delivered beyond the drawn ones
    bool drawn_meanwhile;  // the render side draws 20 ms into the wait
    bool holds_lock;
    bool waits;
    bool timeout;
    bool exposed;
    bool held_lock;
  };
  // A destroy is exposed when it runs with lists still undrawn: after a timeout, under the held
  // lock, or with waiting off. Its two destroys and one free then count as 3.
  const Case cases[] = {
      {"drawn equals delivered", true, 0, false, false, false, false, false, false},
      {"render side stalled", true, 1, false, false, true, true, true, false},
      {"drawn during the wait", true, 1, true, false, true, false, false, false},
      {"this thread holds the list lock", true, 1, false, true, false, false, true, true},
      {"waiting switched off", false, 1, false, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lists delivered in an earlier row would otherwise still count as undrawn here.
    ResetForTest(c.waiting);
    for (int i = 0; i < c.undrawn; ++i) NoteDelivered();
    TitleFacts facts;
    facts.list_lock = true;
    // The calling thread is 7, so owner 7 means it holds the lock itself and owner 8 means another
    // thread does.
    facts.list_lock_owner = c.holds_lock ? 7 : 8;
    facts.thread_identity = 7;
    std::thread drawer;
    if (c.drawn_meanwhile) {
      drawer = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        NoteDrawn();
      });
    }
    const std::int64_t ms = MillisecondsOf([&] { DestroyThreeThings(kDisplay, facts); });
    // Joined before the counters are read, and so that a late NoteDrawn cannot fall into the next
    // row.
    if (drawer.joinable()) drawer.join();
    const auto display = Counts()["display"];
    EXPECT_EQ(display["calls"], 1);
    // The number is taken on entry: in the row drawn during the wait it stays 1, although nothing
    // is exposed.
    EXPECT_EQ(display["undrawn"], c.undrawn);
    EXPECT_EQ(display["waits"], c.waits ? 1 : 0);
    EXPECT_EQ(display["timeouts"], c.timeout ? 1 : 0);
    EXPECT_EQ(display["held_lock"], c.held_lock ? 1 : 0);
    EXPECT_EQ(display["destroys"], 2);
    EXPECT_EQ(display["frees"], 1);
    EXPECT_EQ(display["exposed"], c.exposed ? 3 : 0);
    if (c.timeout) {
      EXPECT_GE(ms, 100);
    }
    if (!c.waits) {
      EXPECT_LT(ms, 100);
    }
    EXPECT_EQ(Counts()["deferred"]["calls"], 0) << "other kinds count nothing";
  }
}

TEST_F(DestructionOrder, OnlyTheFirstTenTimeoutsOfAKindAreLogged) {
  // One list is never drawn, so each of the 11 calls waits out its 100 ms, about 1.1 s in total.
  NoteDelivered();
  for (int i = 0; i < 11; ++i) DestroyThreeThings(kDeferred);
  EXPECT_EQ(Counts()["deferred"]["timeouts"], 11);
  EXPECT_NE(log_.str().find("[quenmark] deferred: the lists were not drawn within 100 ms (timeout 10)"),
            std::string::npos)
      << log_.str();
  EXPECT_EQ(log_.str().find("(timeout 11)"), std::string::npos);
}

TEST_F(DestructionOrder, NestedDestroysCountForTheirOwnKindAndOutsideNothingCounts) {
  // These two calls happen outside any Destruction and must leave no trace in the counts below.
  NoteFree();
  NoteDestroy();
  Destruction(kDeferred, {}, [] {
    NoteFree();
    DestroyThreeThings(kSectorSwitch);
    NoteFree();  // the outer record is back
  });
  const auto counts = Counts();
  // The outer kind keeps its two frees, one from each side of the nested call, while the inner 2
  // destroys and 1 free go to the sector switch.
  EXPECT_EQ(counts["deferred"]["frees"], 2);
  EXPECT_EQ(counts["deferred"]["destroys"], 0);
  EXPECT_EQ(counts["sector_switch"]["destroys"], 2);
  EXPECT_EQ(counts["sector_switch"]["frees"], 1);
  // At the top level "waits" is the state of the waiting switch, unlike the number of the same
  // name inside a kind.
  EXPECT_EQ(counts["waits"], true);
}

TEST_F(DestructionOrder, TheReportIsLoggedAtEvery3600thSectorSwitch) {
  // Nothing has been delivered, so none of these calls waits; the report must appear at call 3600
  // and not before.
  for (int i = 0; i < 3599; ++i) Destruction(kSectorSwitch, {}, [] {});
  EXPECT_EQ(log_.str().find("Destruction order:"), std::string::npos);
  Destruction(kSectorSwitch, {}, [] {});
  EXPECT_NE(log_.str().find(R"([quenmark] Destruction order: {"waits":true,"delivered":0,"drawn":0,)"),
            std::string::npos)
      << log_.str();
}

}  // namespace
}  // namespace gpu::destruction_order
