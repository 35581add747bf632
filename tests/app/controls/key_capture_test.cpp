/*
 * Walks the key capture through its states: idle, waiting for release, listening, holding and back
 * to idle. Step moves it along with a flag for "everything released" and an optional input, while
 * Accept, Clear and Cancel act from outside. The result is kept apart from the state, so it can be
 * collected after the capture has gone idle.
 */
#include "controls/key_capture.h"

#include <gtest/gtest.h>

namespace quenmark::controls {
namespace {

// A captured input fills either the pad source or the key text; the other half stays empty.
CaptureInput PadA() { return {{1, 0x1000, 1}, ""}; }
CaptureInput KeyQ() { return {{}, "Q"}; }

TEST(KeyCapture, CapturesOneInputOnlyAfterRelease) {
  KeyCapture capture;
  capture.Start({1, 5, 0, false, "sdl:x", 7});
  EXPECT_EQ(capture.state, KeyCapture::kWaitingForRelease);
  capture.Step(false, PadA());  // the press that started the capture
  EXPECT_EQ(capture.state, KeyCapture::kWaitingForRelease);
  // The release and an input arrive in the same step. The release is used to start listening and
  // the input is lost, so the press that opened the capture cannot become its result.
  capture.Step(true, PadA());  // dropped too: not listening yet
  EXPECT_EQ(capture.state, KeyCapture::kListening);
  EXPECT_FALSE(capture.result.has_value());
  capture.Step(true, CaptureInput{{2, 3, -1}, ""});
  EXPECT_EQ(capture.state, KeyCapture::kHolding);
  // Holding lasts until everything is released, so the captured press does not also act on
  // whatever is behind the capture.
  capture.Step(true, std::nullopt);
  EXPECT_EQ(capture.state, KeyCapture::kIdle);
  auto result = capture.TakeResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, kCaptureCaptured);
  EXPECT_EQ(result->input.pad, (PadSource{2, 3, -1}));
  // TakeResult empties the result, so each one is delivered once. The target stays readable
  // afterwards.
  EXPECT_FALSE(capture.TakeResult().has_value());
  EXPECT_EQ(capture.target.binding, 5u);
}

TEST(KeyCapture, StartOnlyFromIdle) {
  KeyCapture capture;
  capture.Start({0, 1, 0, true, "keyboard", 1});
  capture.Start({2, 9, 1, false, "other", 3});
  EXPECT_EQ(capture.target.player, 0u);
  capture.Step(true, std::nullopt);
  capture.Accept(KeyQ());
  EXPECT_EQ(capture.state, KeyCapture::kHolding);
  // Holding still counts as busy. A Start here would otherwise replace the target before the
  // result for player 0 was collected.
  capture.Start({2, 9, 1, false, "other", 3});
  EXPECT_EQ(capture.target.player, 0u);
  EXPECT_EQ(capture.result->input.key, "Q");
}

TEST(KeyCapture, AcceptOnlyWhileListening) {
  KeyCapture capture;
  capture.Accept(KeyQ());
  EXPECT_FALSE(capture.result.has_value());
  capture.Start({});
  capture.Accept(KeyQ());
  EXPECT_EQ(capture.state, KeyCapture::kWaitingForRelease);
  capture.Step(true, std::nullopt);
  capture.Accept(KeyQ());
  // The first Accept moved the capture to holding, so the second comes too late and "Q" stands.
  capture.Accept(CaptureInput{{}, "W"});
  EXPECT_EQ(capture.result->input.key, "Q");
}

TEST(KeyCapture, CancelAndClear) {
  KeyCapture capture;
  capture.Start({});
  // Clear does not need the release first; it works while the capture is still waiting and goes
  // straight to holding.
  capture.Clear();
  EXPECT_EQ(capture.state, KeyCapture::kHolding);
  EXPECT_EQ(capture.result->outcome, kCaptureCleared);
  capture.Cancel();  // holding: nothing
  EXPECT_EQ(capture.result->outcome, kCaptureCleared);
  capture.Step(true, std::nullopt);
  capture.Cancel();  // idle: nothing, the earlier result stays
  EXPECT_EQ(capture.result->outcome, kCaptureCleared);

  capture.Start({});
  EXPECT_FALSE(capture.result.has_value()) << "a new start drops the uncollected result";
  capture.Step(true, std::nullopt);
  capture.Cancel();
  auto result = capture.TakeResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, kCaptureCancelled);
  EXPECT_EQ(result->input.pad, PadSource{});
  EXPECT_TRUE(result->input.key.empty());

  // Cancel left the capture holding, and Reset leads back to idle without waiting for a release.
  capture.Reset();
  EXPECT_EQ(capture.state, KeyCapture::kIdle);
}

}  // namespace
}  // namespace quenmark::controls
