/*
 * Exercises Win32-style event handles, first alone and then as the native handle of a
 * vantor::thread::Event. The first test takes a manual-reset and an auto-reset event through
 * timeout, set, reset, a wake from another thread and close. The second checks that setting the
 * native handle ends a wait on the runtime event behind it. Both compare winevent::OpenEvents()
 * with a count taken at their start, so a handle left open shows as a difference.
 */
#include "winevent/winevent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vantor/thread.h"

namespace {

TEST(WinEvent, WaitsAnswerSetTimedOutOrFailedAndAutoResetConsumesTheSet) {
  const std::uint64_t open = winevent::OpenEvents();
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Created already set (third argument TRUE), so its first zero-length wait succeeds without a
  // SetEvent.
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 1), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // manual: stays set
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // the wait took the set

  // Either order passes: a set that comes before the wait stays pending until the wait takes it.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(automatic);
  });
  EXPECT_EQ(WaitForSingleObject(automatic, 5000), WAIT_OBJECT_0);
  setter.join();

  EXPECT_EQ(winevent::OpenEvents(), open + 2);
  EXPECT_TRUE(CloseHandle(manual));
  EXPECT_TRUE(CloseHandle(automatic));
  EXPECT_EQ(winevent::OpenEvents(), open);
  // A closed handle is refused, never touched.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(manual));
  EXPECT_FALSE(CloseHandle(manual));
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinEvent, SettingTheNativeHandleSetsTheRuntimeEventAndAClosedOneIsHarmless) {
  const std::uint64_t open = winevent::OpenEvents();
  HANDLE handle = nullptr;
  {
    auto event = vantor::thread::Event::CreateManualResetEvent(false);
    handle = event->native_handle();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(event->native_handle(), handle);  // made once
    int observed = 0;
    HANDLE plain = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The count is read straight after SetEvent, so the observer has to run before SetEvent
    // returns.
    ASSERT_TRUE(winevent::ObserveSet(plain, [&] { ++observed; }));
    SetEvent(plain);
    EXPECT_EQ(observed, 1);
    CloseHandle(plain);

    EXPECT_EQ(vantor::thread::Wait(event.get(), false, std::chrono::milliseconds(0)), vantor::thread::WaitResult::kTimeout);
    EXPECT_TRUE(SetEvent(handle));
    EXPECT_EQ(vantor::thread::Wait(event.get(), false, std::chrono::milliseconds(0)), vantor::thread::WaitResult::kSuccess);
  }
  EXPECT_EQ(winevent::OpenEvents(), open);
  EXPECT_FALSE(SetEvent(handle));
}

}  // namespace
