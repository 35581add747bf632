// Command batches: upload pages, submission under the failure channel, idle
// waits, the frame close and its event, and device removal.

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/d3d12_test.h"
#include "vantor/thread.h"

namespace gpu::d3d12::test {
namespace {

namespace sw = ::d3d12::software;
using Json = nlohmann::json;

// Works on the backend's own state through S(), so a test can hold a batch open or fill upload
// pages without recording a draw.
class D3D12Batches : public D3D12Test {
 protected:
  // ASSERT_TRUE returns from this helper only; the calling test carries on after a failed open.
  void Open() {
    const char* reason = nullptr;
    std::uint32_t hresult = 0;
    ASSERT_TRUE(S().OpenBatch(reason, hresult)) << reason;
  }
  // The offset comes back through the reference and is overwritten by each call, so tests check it
  // before the next upload.
  UploadPage* Upload(std::uint64_t bytes, std::uint64_t& offset) {
    UploadPage* page = nullptr;
    std::uint32_t hresult = 0;
    EXPECT_TRUE(S().AllocateUpload(bytes, page, offset, hresult)) << hresult;
    return page;
  }
};

TEST_F(D3D12Batches, UploadsShareThePagesLastPageAt512AndLargeOnesTakeADedicatedPage) {
  Initialized();
  Open();
  std::uint64_t offset = 0;
  UploadPage* first = Upload(100, offset);
  EXPECT_EQ(offset, 0u);
  // The first upload ends at byte 100, and the next start rounds up to a multiple of 512, so the
  // 10 bytes land at 512 in the same page.
  EXPECT_EQ(Upload(10, offset), first);
  EXPECT_EQ(offset, 512u);
  // One byte more than a page cannot come from the pool. The dedicated size rounds up to the next
  // 64 KiB, so 8 MiB + 1 becomes 8 MiB + 65536.
  UploadPage* large = Upload(kUploadPageBytes + 1, offset);
  EXPECT_EQ(large->size, kUploadPageBytes + 64 * 1024);
  EXPECT_EQ(offset, 0u);
  // The limit is inclusive: exactly one page's worth still gets an ordinary page. It needs a new
  // one because the first page already holds the two small uploads.
  UploadPage* exact = Upload(kUploadPageBytes, offset);
  EXPECT_EQ(exact->size, kUploadPageBytes);
  EXPECT_EQ(S().upload_pages_created, 3u);
  EXPECT_NE(first->mapped, nullptr);
  EXPECT_NE(first->address, 0u);

  std::string report;
  ASSERT_TRUE(backend_->WaitIdle(report)) << report;
  const Json idle = Parse(report);
  EXPECT_EQ(idle["target"], 0);
  // Initialize's readiness signal used fence value 1, so this batch completes value 2.
  EXPECT_EQ(idle["observed_completed"], 2);
  EXPECT_EQ(idle["batches_closed"], 1);
  EXPECT_EQ(idle["upload_pages"], 3);
  // The two 8 MiB pages return to the pool; the dedicated one is released.
  EXPECT_EQ(S().free_pages.size(), 2u);
  EXPECT_EQ(S().free_allocators.size(), 1u);
  Open();
  Upload(64, offset);
  // The count stays at 3 because the 64 bytes take a page from the pool, which drops from two
  // pages to one.
  EXPECT_EQ(S().upload_pages_created, 3u);
  EXPECT_EQ(S().free_pages.size(), 1u);

  // An idle wait right after another submits nothing.
  ASSERT_TRUE(backend_->WaitIdle(report));
  // The first wait closes the batch opened above; the second finds none open, so batches_closed
  // stays at 2.
  ASSERT_TRUE(backend_->WaitIdle(report));
  EXPECT_EQ(Parse(report)["target"], 0);
  EXPECT_EQ(Parse(report)["batches_closed"], 2);
}

TEST_F(D3D12Batches, AFailureLatchedElsewhereRefusesTheCloseAndKeepsTheBatchOpen) {
  Initialized();
  Open();
  // Set by hand so that Release has a recognisable count to report for the batch it discards.
  S().open_batch.operations = 3;
  failures_->Fail({9, "posted-operation", "{}"});
  // Starts nonzero so that the check for 0 below proves the refused close wrote it.
  std::uint64_t target = 5;
  std::string report;
  auto event = std::shared_ptr<vantor::thread::Event>(vantor::thread::Event::CreateManualResetEvent(false));
  EXPECT_FALSE(backend_->CloseFrame(event, target, report));
  EXPECT_EQ(report, R"({"closed":false,"reason":"native-batch-refused-after-failure","hresult":2147500036})");
  EXPECT_EQ(target, 0u);
  EXPECT_TRUE(S().batch_open);
  EXPECT_FALSE(backend_->WaitIdle(report));
  EXPECT_EQ(Parse(report)["reason"], "native-batch-refused-after-failure");
  // The open batch was never submitted, so nothing is outstanding on the fence and this wait can
  // succeed where WaitIdle, which must close the batch first, refuses.
  EXPECT_TRUE(backend_->WaitIdleWithoutSubmit(report)) << report;
  ASSERT_TRUE(backend_->Release(report)) << report;
  const Json release = Parse(report);
  EXPECT_EQ(release["open_batch_discarded"], true);
  EXPECT_EQ(release["open_batch_operations"], 3);
  EXPECT_EQ(release["posted_failure_sequence"], 9);
}

TEST_F(D3D12Batches, CloseFrameSetsTheEventNowOrWhenTheFenceLands) {
  sw::TestProfile().fence_delay_ms = 200;  // long enough that the close sees the fence behind
  Initialized();
  auto event = std::shared_ptr<vantor::thread::Event>(vantor::thread::Event::CreateManualResetEvent(false));
  std::uint64_t target = 0;
  std::string report;
  // Nothing open: the readiness signal has landed, so the event is set at once.
  ASSERT_TRUE(backend_->CloseFrame(event, target, report)) << report;
  EXPECT_EQ(report, R"({"closed":true,"target":1,"completed":1,"batches_closed":0})");
  EXPECT_EQ(vantor::thread::Wait(event.get(), false, std::chrono::milliseconds(0)), vantor::thread::WaitResult::kSuccess);
  // A manual-reset event stays set after a wait. Without this reset the wait after the second
  // close would pass on the signal left by the first.
  event->Reset();
  Open();
  ASSERT_TRUE(backend_->CloseFrame(event, target, report)) << report;
  EXPECT_EQ(target, 2u);
  // The fence is still at 1 while the target is 2, which shows that the event is set later, when
  // the fence lands, and not by the close itself.
  EXPECT_EQ(Parse(report)["completed"], 1);
  EXPECT_EQ(vantor::thread::Wait(event.get(), false, std::chrono::milliseconds(5000)),
            vantor::thread::WaitResult::kSuccess);
  EXPECT_FALSE(backend_->CloseFrame(nullptr, target, report));
  EXPECT_EQ(Parse(report)["reason"], "native-frame-owner-or-state");
  ASSERT_TRUE(backend_->WaitIdle(report)) << report;
}

TEST_F(D3D12Batches, AfterRemovalIdleIsFalseAndTheFrameCloseRefuses) {
  Initialized();
  Open();
  std::string report;
  ASSERT_TRUE(backend_->WaitIdle(report));
  Open();
  sw::RemoveDevice();
  // Nothing open now: the close has nothing to submit and finds the fence all ones.
  S().batch_open = false;
  auto event = std::shared_ptr<vantor::thread::Event>(vantor::thread::Event::CreateManualResetEvent(false));
  std::uint64_t target = 7;
  EXPECT_FALSE(backend_->CloseFrame(event, target, report));
  EXPECT_EQ(report, R"({"closed":false,"reason":"native-frame-device-removed","hresult":2147500037})");
  EXPECT_EQ(target, 0u);
  EXPECT_FALSE(backend_->WaitIdleWithoutSubmit(report));
  const Json idle = Parse(report);
  EXPECT_EQ(idle["idle"], false);
  // A removed device's fence reads as the largest 64-bit value. Compared as a plain counter it
  // would pass every target, so idle must be false in spite of it.
  EXPECT_EQ(idle["observed_completed"], ~std::uint64_t{0});
  EXPECT_EQ(idle["device_removed_reason"], 2289696773u);
  EXPECT_TRUE(S().free_allocators.empty());  // nothing retired or pooled since the removal
  EXPECT_FALSE(backend_->Release(report));
  EXPECT_EQ(Parse(report)["device_removed_reason"], 2289696773u);
}

TEST_F(D3D12Batches, ASignalThatFailsLeavesExecutionUnprovedAndTheDestructorEndsTheProcess) {
  // The body runs in a child process. Codes 2 to 4 name the check that failed and 0 would mean the
  // destructor returned; 88 has to come from destroying the backend while executed work has no
  // completion marker. The Signal failure is armed after Initialized because Initialize queues a
  // signal of its own.
  EXPECT_EXIT(
      {
        Initialized();
        Open();
        sw::FailCall("Signal", DXGI_ERROR_DEVICE_HUNG);
        std::string report;
        if (backend_->WaitIdle(report)) std::exit(2);
        if (Parse(report)["reason"] != "native-batch-signal" || !S().poisoned || !S().unproved_execution) std::exit(3);
        if (backend_->Release(report) || Parse(report)["reason"] != "executed-work-without-completion-marker") {
          std::exit(4);
        }
        backend_.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(88), "");
}

TEST_F(D3D12Batches, IdleWaitsAreOwnerOnly) {
  Initialized();
  std::string report;
  // The backend is initialized on the test's thread, which makes that thread the owner; the same
  // call from here must be refused.
  std::thread other([&] {
    std::string answer;
    EXPECT_FALSE(backend_->WaitIdle(answer));
    EXPECT_EQ(answer, R"({"idle":false,"reason":"native-idle-owner"})");
  });
  other.join();
}

}  // namespace
}  // namespace gpu::d3d12::test
