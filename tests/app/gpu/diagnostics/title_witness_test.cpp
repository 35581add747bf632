// The title witness's rules, with the expectations filled here as the
// harness would, and its ending paths in child processes.
#include "gpu/diagnostics/title_witness.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace {

using gpu::TitleWitness;

// Destroys the shared record and builds a default one at the same address, so references taken
// earlier, such as w in the tests, see the new record. No thread may hold its lock or use it
// meanwhile.
TitleWitness& Fresh() {
  TitleWitness& w = gpu::WitnessRecord();
  w.~TitleWitness();
  new (&w) TitleWitness;
  return w;
}

std::uint8_t Violation() {
  std::lock_guard lock(gpu::WitnessRecord().lock);
  return gpu::WitnessRecord().violation;
}

TEST(TitleWitness, ArmTakesModeOneWithValuesTenToOneHundredTwentyEightOnce) {
  Fresh();
  struct Case {
    std::int32_t mode;
    std::uint32_t value;
    std::uint8_t armed;
  };
  // All cases share one record, so their order matters: 9 and 129 lie just outside the range, mode
  // 2 is refused, 128 arms, and 50 is then refused only because the record is already armed.
  for (const Case c : {Case{1, 9, 0}, Case{1, 129, 0}, Case{2, 50, 0}, Case{1, 128, 1}, Case{1, 50, 0}}) {
    EXPECT_EQ(NativeTitleWitnessArm(c.mode, c.value), c.armed) << c.mode << " " << c.value;
  }
  EXPECT_EQ(gpu::WitnessRecord().armed_value, 128u);
  EXPECT_EQ(Violation(), 0) << "refusals are no violations";
  Fresh();
  EXPECT_EQ(NativeTitleWitnessArm(1, 10), 1);
}

TEST(TitleWitness, WaitsLatchViolationsOnUnknownSlotsDoubleBeginsAndStrictEnds) {
  TitleWitness& w = Fresh();
  // The fresh record has no wait entry starting with 3, so the violation is latched and the call
  // is not counted.
  EXPECT_EQ(NativeTitleWitnessWait(3, 1, 2, 3, 1), 1) << "no fail-fast: the call returns";
  EXPECT_EQ(Violation(), 1);
  EXPECT_EQ(w.calls, 0u);

  // Fresh rebuilds in place, so w still names this record. The call finds the entry by its first
  // value, 7, though it sits in slot 1; the last argument is 1 to begin and 0 to end.
  Fresh().waits[1] = {7, 0, 0, 0, 1, 0};
  EXPECT_EQ(NativeTitleWitnessWait(7, 1, 2, 3, 1), 1);
  EXPECT_EQ(Violation(), 0);
  NativeTitleWitnessWait(7, 1, 2, 3, 0);
  EXPECT_EQ(Violation(), 0) << "ending outside the strict phase";
  NativeTitleWitnessWait(7, 1, 2, 3, 1);
  NativeTitleWitnessWait(7, 1, 2, 3, 1);
  EXPECT_EQ(Violation(), 1) << "begun twice";
  EXPECT_EQ(w.calls, 4u);

  Fresh().waits[0] = {7, 0, 0, 0, 1, 0};
  gpu::WitnessRecord().strict = 1;
  NativeTitleWitnessWait(7, 1, 2, 3, 1);
  NativeTitleWitnessWait(7, 1, 2, 3, 0);
  EXPECT_EQ(Violation(), 1) << "ending in the strict phase";
}

TEST(TitleWitness, MutationsArePermittedByTypeAndAddress) {
  constexpr std::uint64_t kHost = 0x100000000ull;
  struct Case {
    const char* what;
    std::uint32_t type;
    std::uint64_t address, length;
    std::uint64_t host_base;
    std::uint32_t guarded_page;
    bool permitted;
  };
  // Types 5 and 6 check guest ranges for overlap: 0x82001000 - 8 with length 16 ends at 0x82001008
  // and is refused, while a start at 0x82001000 passes. The overflowing range wraps round to 0xB
  // and must not pass as a low one. A guarded page of 0 refuses the zero-length range at 0 but not
  // 16 bytes there.
  const Case cases[] = {
      {"guest range into the image page", 5, 0x82001000 - 8, 16, 0, 0, false},
      {"guest range above it", 5, 0x82001000, 16, 0, 0, true},
      {"zero-length guest at 0 equals the unset guarded page", 5, 0, 0, 0, 0, false},
      {"guest range into the guarded page", 6, 0x40000FF8, 16, 0, 0x40000000, false},
      {"guest range at 0", 6, 0, 16, 0, 0, true},
      {"overflowing guest range", 5, ~0ull - 4, 16, 0, 0, false},
      {"host range over the page at the base", 7, kHost + 8, 16, kHost, 0, false},
      {"host range elsewhere", 9, kHost + 0x10000, 16, kHost, 0, true},
      {"host without a base", 7, 8, 16, 0, 0, true},
      {"host base itself", 7, kHost, 0, kHost, 0, false},
      {"release at a target", 3, 0x5000, 0, 0, 0, true},
      {"release elsewhere", 3, 0x6000, 0, 0, 0, false},
      {"release with a length", 3, 0x5000, 4, 0, 0, false},
      {"free of a waited address", 4, 0x7000, 4, 0, 0, false},
      {"free of a protected address", 4, 0x8000, 4, 0, 0, false},
      {"zero-length free target, even protected", 4, 0x8000, 0, 0, 0, true},
      {"type 8 at 0", 8, 0, 0, 0, 0, false},
      {"type 8 elsewhere", 8, 0x9000, 0, 0, 0, true},
      {"type 1", 1, 0x9000, 4, 0, 0, false},
  };
  for (const Case& c : cases) {
    TitleWitness& w = Fresh();
    w.strict = 1;
    w.host_base = c.host_base;
    w.guarded_page = c.guarded_page;
    w.release_targets[0] = 0x5000;
    w.waits[2].third = 0x7000;
    w.protected_targets[9] = 0x8000;
    // 0x8000 is both protected and a free target, so the table can show that length 4 is refused
    // and length 0 allowed.
    w.free_targets[1] = 0x8000;
    EXPECT_EQ(NativeTitleWitnessMutation(c.type, c.address, c.length, 1), 1);
    EXPECT_EQ(Violation(), c.permitted ? 0 : 1) << c.what;
    // A refused mutation still opens one level, so its matching end has something to close.
    EXPECT_EQ(w.mutation_depth, 1u);
  }
  TitleWitness& w = Fresh();
  NativeTitleWitnessMutation(1, 0, 0, 1);
  EXPECT_EQ(Violation(), 0) << "outside the strict phase nothing is refused";
  NativeTitleWitnessMutation(0, 0, 0, 1);
  EXPECT_EQ(Violation(), 1) << "type 0 always";
  EXPECT_EQ(w.null_mutations, 1u);
  Fresh();
  NativeTitleWitnessMutation(5, 0x90000000, 4, 0);
  EXPECT_EQ(Violation(), 1) << "an end with nothing open";
}

TEST(TitleWitness, DiagnosticEndsAreCounted) {
  // Compared as a difference, because earlier code in the process may already have counted ends.
  const std::uint32_t before = gpu::WitnessDiagnosticEnds();
  NativeTitleWitnessDiagnosticEnd();
  NativeTitleWitnessDiagnosticEnd();
  EXPECT_EQ(gpu::WitnessDiagnosticEnds(), before + 2);
}

// Every expectation met: two secondary threads and this one exit as expected.
[[noreturn]] void CompleteRun(std::int64_t elapsed_budgets_over) {
  TitleWitness& w = Fresh();
  NativeTitleWitnessArm(1, 64);
  const auto self = static_cast<std::uint32_t>(quenmark::platform::CurrentThreadId());
  const auto* exit_routine = reinterpret_cast<const void*>(quenmark::platform::ThreadExitRoutine());
  {
    std::lock_guard lock(w.lock);
    w.strict = 1;
    w.exits_expected = 1;
    w.completion_token = 0xC0FFEE;
    w.primary_expected = 1;
    w.primary_thread_id = self;
    quenmark::platform::CurrentThreadCreationTime(w.primary_creation_time);
    w.budget_unit = static_cast<std::uint64_t>(quenmark::platform::CounterFrequency());
    // The argument is in counter ticks and moves the start into the past: 0 starts now, while
    // eleven times the frequency puts the start eleven budget units back.
    w.start_counter = quenmark::platform::QueryCounter() - elapsed_budgets_over;
  }
  for (int i = 0; i < 2; ++i) {
    // Each thread records its own id before it reports its exit, and releases the lock before the
    // export call. Joining at once makes the exits happen one after the other.
    std::thread([&, i] {
      const auto id = static_cast<std::uint32_t>(quenmark::platform::CurrentThreadId());
      {
        std::lock_guard lock(w.lock);
        w.exit_thread_ids[i] = id;
      }
      NativeTitleWitnessSelfExit(id, exit_routine, 0, 1);
    }).join();
  }
  NativeTitleWitnessSelfExit(self, exit_routine, 0, 1);
  {
    std::lock_guard lock(w.lock);
    // Set only after the three exits are reported; the completion call then ends the process with
    // its argument, 86, if the expectations hold.
    w.primary_confirmed = 1;
    w.fail_fast = 1;
  }
  NativeTitleWitnessComplete(86);
}

TEST(TitleWitnessDeathTest, EndingPaths) {
  // In this style each child starts the program again and reruns the test body up to its own
  // statement, so self and ten_budgets are computed afresh there and self matches the child's
  // thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using testing::ExitedWithCode;
  EXPECT_EXIT(CompleteRun(0), ExitedWithCode(86), "");
  const std::int64_t ten_budgets = 10 * quenmark::platform::CounterFrequency();
  EXPECT_EXIT(CompleteRun(ten_budgets + quenmark::platform::CounterFrequency()), ExitedWithCode(88), "")
      << "past ten budgets";
  EXPECT_EXIT(NativeTitleWitnessFault(), ExitedWithCode(88), "");
  EXPECT_EXIT(NativeTitleWitnessComplete(0), ExitedWithCode(88), "");
  EXPECT_EXIT((Fresh(), NativeTitleWitnessComplete(86)), ExitedWithCode(88), "") << "a zero record";
  EXPECT_EXIT((Fresh().fail_fast = 1, NativeTitleWitnessHostWorker(1, &ten_budgets, 1)), ExitedWithCode(88), "")
      << "no runtime thread";
  // An unknown wait returned 1 in the earlier test; with fail_fast set it ends the process
  // instead.
  EXPECT_EXIT((Fresh().fail_fast = 1, NativeTitleWitnessWait(5, 1, 1, 1, 1)), ExitedWithCode(88), "");
  const auto self = static_cast<std::uint32_t>(quenmark::platform::CurrentThreadId());
  // The address of ten_budgets merely serves as a pointer that is not the exit routine.
  EXPECT_EXIT((Fresh(), NativeTitleWitnessSelfExit(self, &ten_budgets, 0, 1)), ExitedWithCode(88), "")
      << "another exit routine, even outside the strict phase";
  EXPECT_EXIT((Fresh(), NativeTitleWitnessSelfExit(self + 1,
                                                   reinterpret_cast<const void*>(quenmark::platform::ThreadExitRoutine()),
                                                   0, 1)),
              ExitedWithCode(88), "")
      << "another thread's id";
  Fresh();
  EXPECT_EQ(NativeTitleWitnessSelfExit(self, reinterpret_cast<const void*>(quenmark::platform::ThreadExitRoutine()), 0, 1),
            1)
      << "outside the strict phase no rule applies";
}

}  // namespace
