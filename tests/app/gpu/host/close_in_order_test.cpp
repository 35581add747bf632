// The ordered close, each case in a child process: a render thread that takes
// stop requests at its hooks, guest threads of a test kernel, and a recording
// backend behind the published dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "../../../standins/vantorruntime/kernel_test_support.h"
#include "gpu/host/close_in_order.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/journal.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/host/stop.h"
#include "gpu/resources/resource_registry.h"
#include "journal_lines.h"
#include "recording_backend.h"
#include "vantor/ppc_context.h"

namespace gpu::close_tests {
namespace {

namespace fs = std::filesystem;
using gpu::testing::JournalKinds;
using gpu::testing::JournalRecords;

// Most tests run the close in a death-test child and then judge it from the parent by the exit
// code and the journal, since the file is what survives the child. Prepare must run before Close:
// it opens the journal, turns the renderer on and publishes the owner and dispatcher that the
// close takes down. Between the two a test starts the render and guest threads the close is to
// meet, or scripts the backend's answers. Record and Position then read the journal back, so both
// processes must arrive at the same path. The last test stays in the test process because the
// renderer is off there.
class CloseInOrder : public vantor::test::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    // This style runs the test binary afresh for the child instead of just forking, so the child
    // starts without the parent's threads and goes through SetUp before its statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child runs SetUp again: the run's tag, inherited through
    // the environment, gives parent and child one journal that no other run of
    // these tests on the machine shares.
    if (!std::getenv("QUENMARK_CLOSE_TEST_RUN")) {
      setenv("QUENMARK_CLOSE_TEST_RUN", std::to_string(::getpid()).c_str(), 1);
    }
    journal_ = fs::temp_directory_path() /
               (std::string("quenmark-close-") + std::getenv("QUENMARK_CLOSE_TEST_RUN") + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    // Parent and child both remove the file, but the child does so before Prepare opens it, so no
    // record of the run being judged is lost.
    fs::remove(journal_);
  }
  void TearDown() override {
    // This runs in the parent, as a child leaves through std::_Exit. The retained kernel pointer
    // is dropped before the base fixture's own teardown, and the journal is closed before its file
    // is removed.
    host::RetainKernelStateForTest(nullptr);
    host::CloseJournal();
    fs::remove(journal_);
    KernelFixture::TearDown();
  }

  // In the child: the journal, the switch, a published device owner and a
  // dispatcher on a recording backend.
  std::shared_ptr<gpu::testing::BackendScript> Prepare() {
    // Codes 3 and 4 differ from the codes the tests expect, so a failed preparation shows up as a
    // wrong exit code that names the step.
    if (!host::OpenJournal(journal_)) std::_Exit(3);
    host::SwitchNativeRendererOn();
    // Static because the published raw pointer is still used after Prepare returns; std::_Exit
    // runs no static destructors, so the owner stays valid until the process is gone.
    static DeviceOwner owner(host::Reviewed());
    owner.PublishForTest();
    PublishDeviceOwner(&owner);
    auto script = gpu::testing::InstallRecordingBackends();
    auto dispatcher = std::make_unique<Dispatcher>(true, false);
    std::string report;
    RenderMode mode;
    mode.api = 1;
    if (!dispatcher->Initialize(report, mode)) std::_Exit(4);
    // Initialisation is finished before the lock is taken, so the registration lock covers just
    // the moment of publication.
    std::lock_guard lock(host::RegistrationLock());
    host::PublishDispatcher(std::move(dispatcher));
    return script;
  }
  // The title's render thread: passes a stop-taking point every millisecond.
  static void StartRenderThread() {
    // Detached because the loop has no end of its own: the thread either parks inside
    // TakeStopRequest or dies with the process. Its context lives on its own stack.
    std::thread([] {
      PPCContext ctx{};
      ctx.lr = 0x82010000u;
      for (;;) {
        TakeStopRequest(&ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }).detach();
  }
  // A guest thread of the test kernel that ends at its next kernel call.
  void StartGuestThread(int slot, const std::string& name) {
    const std::uint32_t start = Bind(slot, [](PPCContext&) {
      // The repeated 5 ms delay gives the kernel frequent points at which to end the thread; a
      // loop without kernel calls would become a straggler.
      for (;;) vantor::system::XThread::GetCurrentThread()->Delay(0, 0, vantor::test::RelativeMs(5));
    });
    auto thread = StartThread(start);
    thread->set_name(name);
  }
  // Exit code 0 means the close returned true and 9 that it returned false; any other code comes
  // from an exit elsewhere, such as 88 from within the close.
  [[noreturn]] static void Close() { std::_Exit(gpu::CloseInOrder() ? 0 : 9); }

  // Gives the newest record of the kind, or a null value when there is none, which lets a test
  // check that a record was never written.
  nlohmann::json Record(const std::string& kind) {
    const auto records = JournalRecords(journal_, kind);
    return records.empty() ? nlohmann::json() : records.back();
  }
  // An absent kind yields the number of records, one past the last position: with 5 records in the
  // journal it returns 5.
  std::ptrdiff_t Position(const std::string& kind) {
    const auto kinds = JournalKinds(journal_);
    return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin();
  }

  fs::path journal_;
};

TEST_F(CloseInOrder, TheRenderThreadParksAndEverythingIsReleased) {
  EXPECT_EXIT(
      {
        Prepare();
        host::RetainKernelStateForTest(kernel_.get());
        StartGuestThread(1, "worker \"one\"\\\x01");
        StartRenderThread();
        Close();
      },
      ::testing::ExitedWithCode(0), "");
  // The parking must be on record before the render step's summary, which shows that the close
  // waited for the thread and did not merely find it later.
  EXPECT_LT(Position("native-close-render-parked"), Position("native-close-render"));
  const auto request = Record("native-d3d-stop-request-taken");
  EXPECT_EQ(request["reason"], "window-close");
  EXPECT_EQ(request["close"], true);
  const auto guests = Record("native-close-guest-threads");
  EXPECT_EQ(guests["terminated"], true);
  // The render thread is a plain std::thread unknown to the test kernel, so the guest thread is
  // the one thread joined.
  EXPECT_EQ(guests["joined"], 1) << guests.dump();
  // Both quotes, the backslash and the control character each turn into one underscore, which
  // makes three of them after "one".
  EXPECT_EQ(guests["joined_threads"][0]["name"], "worker _one___");
  const auto resources = Record("native-close-resources");
  EXPECT_EQ(resources["owner_released"], true);
  EXPECT_EQ(resources["remaining_released"], true);
  EXPECT_EQ(resources["failures"], 0);
  const auto complete = Record("native-close-complete");
  EXPECT_EQ(complete["render_parked"], true) << complete.dump();
  EXPECT_EQ(complete["fallback"], false);
  EXPECT_EQ(complete["engine_released"], true);
  EXPECT_EQ(complete["detached"], true);
  EXPECT_EQ(complete["then"], "VantorApp::OnClosing: TerminateTitle, std::_Exit(0)");
  // The awkward thread name went through this journal, so the check also shows that it broke no
  // line.
  for (const auto& record : JournalRecords(journal_)) EXPECT_NE(record["kind"], "unparsable") << record.dump();
}

TEST_F(CloseInOrder, RegisteredSurfacesAndTexturesAreReleasedFirst) {
  EXPECT_EXIT(
      {
        auto script = Prepare();
        Resources().Add(0x82080A00, 0, true, {});
        Resources().Add(0x82080C00, 1, false, {});
        StartRenderThread();
        Close();
      },
      ::testing::ExitedWithCode(0), "");
  // Two entries are live before the close, one of them a host surface; one surface and one texture
  // are released, and the registry ends at 0.
  const auto resources = Record("native-close-resources");
  EXPECT_EQ(resources["surfaces_released"], 1) << resources.dump();
  EXPECT_EQ(resources["textures_released"], 1);
  EXPECT_EQ(resources["failures"], 0);
  EXPECT_EQ(resources["registry_before"]["live"], 2);
  EXPECT_EQ(resources["registry_before"]["live_host_surfaces"], 1);
  EXPECT_EQ(resources["registry_after"]["live"], 0);
}

TEST_F(CloseInOrder, TheTestFallbackClaimsTheStopAndALateRenderThreadParksBehindIt) {
  EXPECT_EXIT(
      {
        setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
        setenv("VANTOR_NATIVE_CLOSE_TEST", "fallback", 1);
        Prepare();
        StartRenderThread();
        Close();
      },
      ::testing::ExitedWithCode(0), "");
  const auto fallback = Record("native-close-fallback");
  EXPECT_EQ(fallback["claimed"], true) << fallback.dump();
  // The fallback claims the stop after at least 10 seconds of real time, so this test is slow by
  // design.
  EXPECT_GE(fallback["after_ms"], 10000);
  // A position equal to the number of records means that no such record exists: the render thread
  // did not park in time.
  EXPECT_EQ(Position("native-close-render-parked"), static_cast<std::ptrdiff_t>(JournalKinds(journal_).size()));
  const auto render = Record("native-close-render");
  EXPECT_EQ(render["fallback"], true);
  EXPECT_EQ(render["parked_stops"], 1) << "the render thread took the request at 12 s";
  EXPECT_EQ(Record("native-close-complete")["render_parked"], false);
}

TEST_F(CloseInOrder, AStopInProgressKeepsTheProcess) {
  EXPECT_EXIT(
      {
        Prepare();
        std::thread([] { host::IsStopOwner(); }).join();  // a renderer failure owns the stop
        Close();
      },
      ::testing::ExitedWithCode(0), "");
  // The close lost the claim, yet the exit code is 0: CloseInOrder returned true without writing
  // its render record.
  EXPECT_EQ(Record("native-close-fallback")["claimed"], false);
  EXPECT_TRUE(Record("native-close-render").is_null()) << "the stop that owns the process ends it";
}

TEST_F(CloseInOrder, AGuestThreadBlockedBeyondTheBudgetIsAStraggler) {
  EXPECT_EXIT(
      {
        Prepare();
        host::RetainKernelStateForTest(kernel_.get());
        static std::atomic<bool> entered{false};
        const std::uint32_t start = Bind(2, [](PPCContext&) {
          // The flag is static so that this lambda, which captures nothing, can reach it.
          entered.store(true);
          // The sleep outlasts the time the close grants guest threads; the child exits without
          // waiting for its end.
          std::this_thread::sleep_for(std::chrono::seconds(30));  // never reaches a kernel call
        });
        StartThread(start)->set_name("blocked");
        // A thread that has not begun when the title is terminated ends before
        // its body: the close must meet this one inside it.
        while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        StartRenderThread();
        Close();
      },
      ::testing::ExitedWithCode(0), "");
  const auto guests = Record("native-close-guest-threads");
  EXPECT_EQ(guests["stragglers"], 1) << guests.dump();
  EXPECT_EQ(guests["straggler_threads"][0]["name"], "blocked");
  const auto resources = Record("native-close-resources");
  // A thread that is still running holds back the release of the owner and the remaining
  // resources, while the close itself still completes with code 0.
  EXPECT_EQ(resources["owner_released"], false);
  EXPECT_EQ(resources["remaining_released"], false);
  EXPECT_EQ(Record("native-close-complete")["owner_released"], false);
}

TEST_F(CloseInOrder, AFailedFinalReleaseEndsWith88) {
  EXPECT_EXIT(
      {
        auto script = Prepare();
        script->Answer("Release", false, R"({"released":false,"reason":"test-release-refused"})");
        StartRenderThread();
        Close();
      },
      ::testing::ExitedWithCode(88), "");
  // The completion record is written even so, before the exit, and carries the refusal.
  EXPECT_EQ(Record("native-close-complete")["engine_released"], false);
}

TEST_F(CloseInOrder, TheRendererOffOnlyRecordsTheSkip) {
  // No child is needed: with the renderer off, CloseInOrder simply returns true. The journal is
  // closed before it is read so that its one record is in the file.
  ASSERT_TRUE(host::OpenJournal(journal_));
  host::ResetNativeRendererSwitch();
  EXPECT_TRUE(gpu::CloseInOrder());
  host::CloseJournal();
  ASSERT_EQ(JournalKinds(journal_), std::vector<std::string>{"native-close-skipped"});
  EXPECT_EQ(Record("native-close-skipped")["active"], false);
  EXPECT_EQ(SanitisedThreadName("a\"b\\c\x1f"), "a_b_c_");
}

}  // namespace
}  // namespace gpu::close_tests
