// The window side of the Vulkan backend on lavapipe under a private X server:
// attach and detach, staging and presenting with the captured swapchain image
// checked pixel by pixel, the acquire and present results the profile
// injects, and a window destroyed while presenting.

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_fixture.h"
#include "platform/window.h"
#include "support/window_environment.h"

namespace gpu::vulkan::test {
namespace {

using Json = nlohmann::json;

constexpr std::uint32_t kSlotKey = 0x100;

// Registered while static objects are constructed, so it is in place before the tests run;
// GoogleTest owns the pointer afterwards and deletes it. The largest window opened below is
// 2560x1080, which fits the size given here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WindowEnvironment("2560x1440x24"));

// One presented image, four bytes per pixel and rows without padding. The bytes are in blue,
// green, red, alpha order, so the red half of the test surface reads back as {0, 0, 255, 255}.
struct Capture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<int, 4> At(std::uint32_t x, std::uint32_t y) const {
    // The row is widened to size_t before multiplying. In a 2560-wide capture, (1280, 270) gives
    // (270 * 2560 + 1280) * 4 = 2769920. Nothing checks the range, so the caller has to know that
    // the capture holds the pixel; an empty one would be read out of bounds.
    const std::size_t at = (std::size_t{y} * width + x) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
  }
};

// Compares all four channels, alpha included, and tolerates a difference equal to the tolerance.
// With 0 the match has to be exact.
bool Near(std::array<int, 4> got, std::array<int, 4> want, int tolerance = 1) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  }
  return true;
}

class VulkanPresent : public VulkanBackendTest {
 protected:
  // The backend is detached while its window still exists, then the base fixture tears down, and
  // the window goes last. The detach result is ignored, since a test may already have detached.
  // sdl_window_ keeps its old value, so a test that calls this by hand must null the pointer
  // itself, and so must a test that destroys the window.
  void TearDown() override {
    if (backend_) {
      std::string report;
      backend_->Detach(report);
    }
    VulkanBackendTest::TearDown();
    if (sdl_window_ != nullptr) SDL_DestroyWindow(sdl_window_);
  }

  // Puts the new window in sdl_window_, where TearDown finds it; an earlier window still held
  // there would be lost. The check is an EXPECT because GoogleTest's ASSERT macros cannot be used
  // in a function that returns a value.
  quenmark::platform::NativeWindow Window(int width, int height) {
    sdl_window_ = SDL_CreateWindow("present", 0, 0, width, height, SDL_WINDOW_SHOWN);
    EXPECT_NE(sdl_window_, nullptr) << SDL_GetError();
    return quenmark::platform::MakeNativeWindow(quenmark::platform::HandleOfSdlWindow(sdl_window_));
  }

  // A backend attached to a window of that size, with a 1280x720 surface
  // cleared red above and blue below.
  Backend& Attached(int width, int height, const PresentOptions& options = {}) {
    Backend& backend = Initialized();
    const auto window = Window(width, height);
    // The report is kept in a member because this method returns the backend; the first test reads
    // it from there.
    attach_report_ = Call(true, [&](std::string& r) { return backend.Attach(window, r, options); });
    Call(true, [&](std::string& r) { return backend.CreateSurface(Surface(kSlotKey, 1280, 720), r); });
    ClearRequest top = ClearColor(kSlotKey, {1, 0, 0, 1});
    top.rect = {0, 0, 1280, 360};
    ClearRequest bottom = ClearColor(kSlotKey, {0, 0, 1, 1});
    // Rectangles are given as left, top, right and bottom edges, not as an origin with a size:
    // this one covers rows 360 to 719.
    bottom.rect = {0, 360, 1280, 720};
    std::uint64_t fence = 0;
    Call(true, [&](std::string& r) { return backend.Clear(top, fence, r); });
    Call(true, [&](std::string& r) { return backend.Clear(bottom, fence, r); });
    return backend;
  }

  // Returns the slot that was staged. The value starts at -1, so a stage that wrote nothing cannot
  // pass for slot 0.
  std::int32_t Stage(Backend& backend) {
    std::int32_t slot = -1;
    Call(true, [&](std::string& r) { return backend.Stage(kSlotKey, slot, r); });
    return slot;
  }

  // Pixels are requested only when the caller passes a capture; otherwise the output references
  // bind to a local that is thrown away. The value of expected is what the backend call should
  // return, and a skipped frame counts as true: its report then says "presented": false.
  Json Present(Backend& backend, std::int32_t slot, Capture* capture = nullptr, bool expected = true) {
    Capture ignored;
    Capture& into = capture != nullptr ? *capture : ignored;
    return Call(expected, [&](std::string& r) {
      return backend.Present(static_cast<std::uint32_t>(slot), capture != nullptr, into.pixels, into.width,
                             into.height, r, nullptr);
    });
  }

  // Writes the raw pixel bytes with no header, which is why callers put the size and byte order in
  // the file name. Without the variable nothing is written. The folder has to exist already, as
  // the stream does not create it, and a failed write goes unnoticed.
  static void SaveArtifact(const std::string& name, const Capture& capture) {
    const char* folder = std::getenv("QUENMARK_TEST_ARTIFACTS");
    if (folder == nullptr || *folder == '\0') return;
    std::ofstream out(std::string(folder) + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(capture.pixels.data()),
              static_cast<std::streamsize>(capture.pixels.size()));
  }

  SDL_Window* sdl_window_ = nullptr;
  Json attach_report_;
};

TEST_F(VulkanPresent, AttachUsesQueueIdleRetirementWhateverTheVariableSaysAndDetachTwiceSucceeds) {
  for (const char* setting : {"0", "1", "00", ""}) {
    // Set before the backend is initialized and attached, so a value read at either point would
    // already be this one.
    setenv("VANTOR_NATIVE_VULKAN_PRESENT_FENCES", setting, 1);
    PresentOptions options;
    options.buffers = 2;
    options.vsync = true;
    Backend& backend = Attached(2560, 1080, options);
    // Two buffers were requested and three are reported. Present mode 2 is Vulkan's FIFO, matching
    // vsync on.
    EXPECT_EQ(attach_report_, Json::parse(R"({"attached":true,"backend":"vulkan","retirement":"queue-idle",)"
                                          R"("present_mode":2,"buffers":3,"effective_frame_latency":1,"generation":1})"))
        << setting;
    // The backend is still attached, so even its own valid window is refused. The empty window
    // further down gets the same reason without any attachment.
    const auto window = quenmark::platform::MakeNativeWindow(quenmark::platform::HandleOfSdlWindow(sdl_window_));
    EXPECT_EQ(Call(false, [&](std::string& r) { return backend.Attach(window, r, options); })["reason"],
              "native-attach-owner-or-window");
    // The second detach finds nothing attached and must still return the same report as the first.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Call(true, [&](std::string& r) { return backend.Detach(r); }),
                Json::parse(R"({"detached":true,"presentation_retired":true})"));
    }
    // A full fixture cycle by hand gives the next setting a new backend. TearDown destroys the
    // window but leaves the pointer set, so it is nulled here; otherwise the fixture's own
    // TearDown after the last round would destroy that window a second time.
    TearDown();
    SetUp();
    sdl_window_ = nullptr;
  }
  // The environment belongs to the whole process, so the last setting would otherwise carry over
  // into later tests.
  unsetenv("VANTOR_NATIVE_VULKAN_PRESENT_FENCES");
  Initialized();
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend_->Attach({}, r, {}); })["reason"],
            "native-attach-owner-or-window");
  // The handle names no window of this test. Setting valid by hand carries the attach past the
  // owner-or-window check, so the refusal comes from making the surface; -7 is
  // VK_ERROR_EXTENSION_NOT_PRESENT.
  quenmark::platform::NativeWindow gone = quenmark::platform::MakeNativeWindow(999999);
  gone.valid = 2;
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend_->Attach(gone, r, {}); }),
            Json::parse(R"({"reason":"native-vulkan-window-surface","vk_result":-7})"));
}

TEST_F(VulkanPresent, TheSlotIsFittedIntoTheWindowOverBlackWithEffectsOffAndWithFsr) {
  struct Case {
    std::uint8_t effect;
    const char* artifact;
    int tolerance;
  };
  // With effects off the flat colours must come through exactly; the FSR case may be off by one
  // level.
  for (const Case& c : {Case{0, "present-off-2560x1080.bgra", 0}, Case{2, "present-fsr-2560x1080.bgra", 1}}) {
    PresentOptions options;
    options.present_effect = c.effect;
    Backend& backend = Attached(2560, 1080, options);
    Capture capture;
    const Json report = Present(backend, Stage(backend), &capture);
    EXPECT_EQ(report["presented"], true) << report;
    EXPECT_EQ(report["size"], Json::parse("[2560,1080]"));
    // The size is asserted, not just expected, because At would index outside the pixels of a
    // smaller capture.
    ASSERT_EQ(capture.width, 2560u);
    ASSERT_EQ(capture.height, 1080u);
    SaveArtifact(c.artifact, capture);
    // The 1280x720 picture fits 2560x1080 at min(2, 1.5) = 1.5, so it becomes 1920x1080 with bars
    // of (2560 - 1920) / 2 = 320 columns. The picture covers columns 320 to 2239; 319 and 2240 are
    // the bar columns that touch it.
    for (std::uint32_t x : {0u, 319u, 2240u, 2559u}) {
      EXPECT_TRUE(Near(capture.At(x, 540), {0, 0, 0, 255}, 0)) << c.artifact << " x " << x;
    }
    // Row 270 comes from source row 270 / 1.5 = 180, in the red half, and row 810 from 540, in the
    // blue half. The two probes after these sit on the picture's first and last columns.
    EXPECT_TRUE(Near(capture.At(1280, 270), {0, 0, 255, 255}, c.tolerance)) << c.artifact;
    EXPECT_TRUE(Near(capture.At(1280, 810), {255, 0, 0, 255}, c.tolerance)) << c.artifact;
    EXPECT_TRUE(Near(capture.At(320, 10), {0, 0, 255, 255}, c.tolerance)) << c.artifact;
    EXPECT_TRUE(Near(capture.At(2239, 1079), {255, 0, 0, 255}, c.tolerance)) << c.artifact;
    TearDown();
    SetUp();
    sdl_window_ = nullptr;
  }
}

TEST_F(VulkanPresent, FxaaOnTheSlotDispatchesOneGroupPerSixteenByEightPixels) {
  PresentOptions options;
  options.swap_post_effect = 1;
  Backend& backend = Attached(1280, 720, options);
  Capture capture;
  EXPECT_EQ(Present(backend, Stage(backend), &capture)["presented"], true);
  // 1280 / 16 = 80 groups across and 720 / 8 = 90 down. The probed rows, 100 and 600, lie far from
  // the colour edge at row 360, so the filter has nothing to smooth there.
  EXPECT_EQ(backend.state().last_dispatch_groups, (std::array<std::uint32_t, 2>{80, 90}));
  EXPECT_TRUE(Near(capture.At(640, 100), {0, 0, 255, 255}));
  EXPECT_TRUE(Near(capture.At(640, 600), {255, 0, 0, 255}));
}

TEST_F(VulkanPresent, BrightnessBendsTheRamp) {
  PresentOptions options;
  options.brightness = 0.75f;
  Backend& backend = Attached(1280, 720, options);
  // Without a rect the clear covers the whole surface, replacing the red and blue halves with one
  // grey.
  ClearRequest grey = ClearColor(kSlotKey, {128 / 255.0f, 128 / 255.0f, 128 / 255.0f, 1});
  std::uint64_t fence = 0;
  Call(true, [&](std::string& r) { return backend.Clear(grey, fence, r); });
  Capture capture;
  Present(backend, Stage(backend), &capture);
  // The input level is 128, so a ramp left straight would miss the expected 150 by 22 levels. The
  // window has the surface's size, so no scaling plays a part.
  EXPECT_TRUE(Near(capture.At(640, 360), {150, 150, 150, 255})) << capture.At(640, 360)[0];
}

TEST_F(VulkanPresent, SlotsAlternateAndArePresentedOnceAndAGoneWindowSkipsTheFrame) {
  Backend& backend = Attached(1280, 720);
  const std::int32_t first = Stage(backend);
  const std::int32_t second = Stage(backend);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Starts at a value no stage returns, to prove that a refused stage overwrites it with -1. Both
  // slots are staged and neither has been presented, so there is none to hand out.
  std::int32_t slot = 7;
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.Stage(kSlotKey, slot, r); })["reason"],
            "native-stage-slot-not-presented");
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(Present(backend, first)["presented"], true);
  EXPECT_EQ(Present(backend, first, nullptr, false)["reason"], "native-present-slot-not-staged");
  // Slot 0 has been presented and is free again, so this refusal is about the unknown source key
  // and not about the slots.
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.Stage(0x999, slot, r); })["reason"],
            "native-stage-source-unknown");
  // The pointer is nulled along with the window, or TearDown would destroy it again. The backend
  // is not told: it has to notice during the present, which succeeds with a skipped frame.
  SDL_DestroyWindow(sdl_window_);
  sdl_window_ = nullptr;
  EXPECT_EQ(Present(backend, second), Json::parse(R"({"presented":false,"skipped":"window-empty"})"));
  // After slot 1 the turn goes back to slot 0, which was presented above and can be staged again.
  EXPECT_EQ(Stage(backend), 0);
}

TEST_F(VulkanPresent, AWindowDestroyedDuringTheAcquireLoopSkipsTheFrame) {
  Backend& backend = Attached(1280, 720);
  const std::int32_t slot = Stage(backend);
  // The injected timeout keeps the acquire from succeeding, so the present is still trying when
  // the window disappears.
  Profile().injected["vkAcquireNextImageKHR"] = VK_TIMEOUT;
  // The hook may run before more than one acquire, hence the null check. It captures this test
  // object, so ResetProfile has to drop it before the object goes away.
  Profile().before_acquire = [this] {
    if (sdl_window_ != nullptr) SDL_DestroyWindow(sdl_window_);
    sdl_window_ = nullptr;
  };
  EXPECT_EQ(Present(backend, slot), Json::parse(R"({"presented":false,"skipped":"window-closed-or-minimized"})"));
  ResetProfile();
  EXPECT_EQ(Stage(backend), 1);
}

TEST_F(VulkanPresent, AcquireTimeoutsRebuildTheSwapchainOnceThenSkipTheFrame) {
  Backend& backend = Attached(1280, 720);
  Profile().injected["vkAcquireNextImageKHR"] = VK_TIMEOUT;
  // The counter is read as a baseline and compared by difference, so acquires made earlier do not
  // disturb the check.
  const std::uint64_t acquires = Profile().acquires.load();
  const Json skipped = Present(backend, Stage(backend));
  EXPECT_EQ(skipped["skipped"], "acquire-timeout") << skipped;
  ASSERT_TRUE(skipped["acquire_results"].is_array());
  EXPECT_EQ(skipped["acquire_results"].size(), Profile().acquires.load() - acquires);
  // At least two: one acquire that times out on the first swapchain and one on its replacement.
  // Each entry is 2, the value of VK_TIMEOUT.
  EXPECT_GE(skipped["acquire_results"].size(), 2u);
  for (const Json& result : skipped["acquire_results"]) EXPECT_EQ(result, 2);
  ResetProfile();
  // Attaching made generation 1 and the skipped frame made generation 2. This present works with
  // that swapchain and adds no rebuild.
  EXPECT_EQ(Present(backend, Stage(backend))["generation"], 2);
}

TEST_F(VulkanPresent, SurfaceLossRebuildsOnceAndASecondLossInOneCallRefuses) {
  Backend& backend = Attached(1280, 720);
  const std::int32_t slot = Stage(backend);
  // The injection stays in force for the whole call, so the acquire after the rebuild loses its
  // surface too, and that second loss is what refuses the present.
  Profile().injected["vkAcquireNextImageKHR"] = VK_ERROR_SURFACE_LOST_KHR;
  EXPECT_EQ(Present(backend, slot, nullptr, false),
            Json::parse(R"({"reason":"native-vulkan-acquire","vk_result":-1000000000})"));
  ResetProfile();
  // The refused slot is still staged; a loss reported by its present
  // rebuilds the surface at the next present.
  Profile().injected["vkQueuePresentKHR"] = VK_ERROR_SURFACE_LOST_KHR;
  // The call itself succeeds and the loss appears in present_result. Generation 2 is the rebuild
  // from the refused present above.
  const Json lost = Present(backend, slot);
  EXPECT_EQ(lost["presented"], false);
  EXPECT_EQ(lost["present_result"], -1000000000);
  EXPECT_EQ(lost["generation"], 2);
  ResetProfile();
  const Json rebuilt = Present(backend, Stage(backend));
  EXPECT_EQ(rebuilt["presented"], true);
  EXPECT_EQ(rebuilt["generation"], 3);
}

// A surface the queue cannot present to is destroyed before the refusal (the
// validation layer names a surface left behind when the instance goes).
TEST_F(VulkanPresent, ASurfaceWithoutPresentSupportIsDestroyedBeforeTheRefusal) {
  Backend& backend = Initialized();
  const auto window = Window(1280, 720);
  // Here the query itself succeeds, but the queue is reported as unable to present. The refusal
  // therefore carries -13, VK_ERROR_UNKNOWN, and not an error from the call.
  Profile().injected["vkGetPhysicalDeviceSurfaceSupportKHR"] = VK_SUCCESS;
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.Attach(window, r, {}); }),
            Json::parse(R"({"reason":"native-vulkan-window-present-support","vk_result":-13})"));
  EXPECT_EQ(backend.state().surface, VK_NULL_HANDLE);
  ResetProfile();
  // The same window can be attached now, so the refusal left no claim on it. The surface and its
  // contents are made by hand because Attached, which would do so, expects its attach to succeed.
  Call(true, [&](std::string& r) { return backend.Attach(window, r, {}); });
  Call(true, [&](std::string& r) { return backend.CreateSurface(Surface(kSlotKey, 1280, 720), r); });
  std::uint64_t fence = 0;
  Call(true, [&](std::string& r) { return backend.Clear(ClearColor(kSlotKey, {0, 0, 0, 1}), fence, r); });
  // A surface loss whose new surface cannot present skips the frame (the
  // window may have been destroyed, its close request on the way); after a
  // second of such presents in a row the present refuses. The next present
  // makes the surface again.
  Profile().injected["vkAcquireNextImageKHR"] = VK_ERROR_SURFACE_LOST_KHR;
  Profile().injected["vkGetPhysicalDeviceSurfaceSupportKHR"] = VK_SUCCESS;
  // Rounds 0 to 59 are the 60 skipped presents, and the 61st, below, is refused. A skipped frame
  // uses up its slot, so every round stages a new one.
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(Present(backend, Stage(backend))["skipped"], "window-closed-or-minimized") << i;
    EXPECT_EQ(backend.state().surface, VK_NULL_HANDLE);
  }
  // The slot is kept in a variable because a refused present leaves it staged: the last present
  // uses it again without another stage.
  const std::int32_t slot = Stage(backend);
  EXPECT_EQ(Present(backend, slot, nullptr, false)["reason"], "native-vulkan-window-present-support");
  ResetProfile();
  EXPECT_EQ(Present(backend, slot)["presented"], true);
}

// A release whose presentation retirement fails refuses, with the swapchain,
// its surface and the device all still there; once the wait succeeds the
// release completes (at the fixture's end). The presents retire through their
// fences where the device has them (a failed fence wait), else through the
// queue's idle wait. The failure comes after the completion wait has passed:
// every submission has completed first, so the completion worker waits on no
// fence while fence waits fail.
TEST_F(VulkanPresent, AFailedPresentationRetirementRefusesTheRelease) {
  Backend& backend = Attached(1280, 720);
  EXPECT_EQ(Present(backend, Stage(backend))["presented"], true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // next_sequence is the number the next submission will get, so the last one handed out is one
  // less. With next_sequence at 6, the wait ends once 5 has completed.
  while (backend.state().CompletedSequence() + 1 < backend.state().next_sequence &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop also ends at the deadline, so the condition is checked again. Going on with work
  // still pending would let the injected failure hit the completion wait instead.
  ASSERT_GE(backend.state().CompletedSequence() + 1, backend.state().next_sequence) << "the work never completed";
  const bool fences = backend.state().present_fences != 0;
  // The failure has to go into the call this device really uses to retire presents; in the other
  // one it could leave the release to succeed.
  Profile().injected[fences ? "vkWaitForFences" : "vkQueueWaitIdle"] = VK_ERROR_OUT_OF_HOST_MEMORY;
  const Json report = Call(false, [&](std::string& r) { return backend.Release(r); });
  // Reset before the checks, so that the fixture's own release at the end meets a working wait.
  ResetProfile();
  EXPECT_EQ(report["released"], false) << report.dump();
  EXPECT_EQ(report["reason"], "native-vulkan-present-retirement-unproved") << report.dump();
  EXPECT_NE(backend.state().swapchain, VK_NULL_HANDLE);
  EXPECT_NE(backend.state().surface, VK_NULL_HANDLE);
  EXPECT_TRUE(backend.state().device);
}

TEST_F(VulkanPresent, VsyncOffRebuildsWithImmediatePresentsAndTheStoredValueRebuildsNothing) {
  Backend& backend = Attached(1280, 720);
  // The attachment already has vsync on, so this stores the same value and the next present stays
  // at generation 1.
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.SetVsync(true, r); }), Json::parse(R"({"vsync":true})"));
  EXPECT_EQ(Present(backend, Stage(backend))["generation"], 1);
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.SetVsync(false, r); }), Json::parse(R"({"vsync":false})"));
  // SetVsync leaves the rebuild to the next present, which is where generation 2 shows up. Mode 0
  // is Vulkan's immediate mode.
  const Json report = Present(backend, Stage(backend));
  EXPECT_EQ(report["generation"], 2);
  EXPECT_EQ(report["present_mode"], 0);
  std::uint16_t ramp[768];
  // Three channels of 256 entries each, one after another, every one a straight ramp: 255 * 257 =
  // 65535, the full 16-bit range.
  for (int m = 0; m < 768; ++m) ramp[m] = static_cast<std::uint16_t>((m % 256) * 257);
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.SetGamma(ramp, r); }), Json::parse(R"({"gamma":true})"));
  // The last entry of the third channel comes from ramp[767]. The table keeps the upper ten bits
  // of the 16-bit value, so 65535 becomes 1023.
  EXPECT_EQ(backend.state().gamma_ramp[2][255], 65535 >> 6);
}

TEST_F(VulkanPresent, ReconfigureKeepsTheSwapchainForLatencyRebuildsTargetsAtANewScaleAndRefusesWholly) {
  Backend& backend = Attached(1280, 720);
  RenderMode mode = VulkanMode();
  PresentOptions options;
  // Three frames are requested, yet the effective latency is still reported as 1, and neither the
  // targets nor the swapchain are rebuilt.
  options.max_frame_latency = 3;
  const Json latency = Call(true, [&](std::string& r) { return backend.Reconfigure(mode, options, r); });
  EXPECT_EQ(latency["applied"], true);
  EXPECT_EQ(latency["targets_rebuilt"], false);
  EXPECT_EQ(latency["effective_frame_latency"], 1);
  EXPECT_EQ(Present(backend, Stage(backend))["generation"], 1);

  mode.scale_x = mode.scale_y = 2.0f;
  const Json scaled = Call(true, [&](std::string& r) { return backend.Reconfigure(mode, options, r); });
  EXPECT_EQ(scaled["targets_rebuilt"], true);
  EXPECT_EQ(scaled["surfaces"], 1);
  EXPECT_EQ(scaled["scale"], Json::parse("[2.0,2.0]"));
  // Staged directly and not through the helper, because the report's size is needed: 1280x720 at
  // scale 2 is 2560x1440.
  std::int32_t slot = -1;
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.Stage(kSlotKey, slot, r); })["size"],
            Json::parse("[2560,1440]"));
  Present(backend, slot);

  for (const float scale : {0.5f, 4.0f}) {
    RenderMode refused = VulkanMode();
    refused.scale_x = refused.scale_y = scale;
    // The wide surface makes scale 4 fail on size: 4096 * 4 = 16384 columns. Scale 0.5 is refused
    // as a mode, whatever surfaces exist. It is destroyed at the end of the round so that the next
    // one can create the key again.
    Call(true, [&](std::string& r) { return backend.CreateSurface(Surface(0x200, 4096, 16), r); });
    const Json refusal = Call(false, [&](std::string& r) { return backend.Reconfigure(refused, options, r); });
    EXPECT_EQ(refusal, Json::parse(scale < 1 ? R"({"reason":"native-reconfigure-mode","vk_result":-13})"
                                             : R"({"reason":"native-reconfigure-surface-size","vk_result":-13})"));
    Call(true, [&](std::string& r) { return backend.DestroySurface(0x200, r); });
  }
  // Neither refusal may leave part of its mode behind; the scale applied before them is still in
  // force.
  EXPECT_EQ(backend.state().render_mode.scale_x, 2.0f);

  SDL_DestroyWindow(sdl_window_);
  sdl_window_ = nullptr;
  // With the window gone, the vsync change is still accepted: the options are stored and the
  // swapchain is marked for a rebuild, which is left to a later present.
  options.vsync = false;
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.Reconfigure(mode, options, r); })["vsync"], false);
  EXPECT_EQ(backend.state().swapchain_dirty, 1);
  EXPECT_EQ(backend.state().present_options.vsync, false);
}

TEST_F(VulkanPresent, SharpeningAndUpscalingStayWithinTheInputsRangeOnAStepAndAFlatField) {
  struct Case {
    int window_width, window_height;
    std::uint8_t effect;
  };
  // Effects 1 and 2 each run at two sizes: 2560x1080 enlarges the picture by 1.5, and 1280x720
  // shows it at its own size.
  for (const Case& c : {Case{2560, 1080, 1}, Case{2560, 1080, 2}, Case{1280, 720, 1}, Case{1280, 720, 2}}) {
    PresentOptions options;
    options.present_effect = c.effect;
    // Both sharpness settings are at their strong end, where overshoot beyond the input's range is
    // most likely.
    options.cas_additional_sharpness = 1.0f;
    options.fsr_sharpness_reduction = 0.0f;
    Backend& backend = Attached(c.window_width, c.window_height, options);
    // The picture fills the window's height: 1080 * 1280 / 720 = 1920 columns, starting at 320; at
    // 1280x720 it starts at 0. The subtraction is unsigned, so a case must not use a window
    // narrower than 16:9.
    const std::uint32_t image_width = c.window_height * 1280 / 720;
    const std::uint32_t left = (c.window_width - image_width) / 2;
    for (const bool step : {true, false}) {
      ClearRequest low = ClearColor(kSlotKey, {0.2f, 0.2f, 0.2f, 1});
      low.rect = {0, 0, 640, 720};
      ClearRequest high = ClearColor(kSlotKey, {0.8f, 0.8f, 0.8f, 1});
      high.rect = {640, 0, 1280, 720};
      ClearRequest flat = ClearColor(kSlotKey, {0.5f, 0.5f, 0.5f, 1});
      std::uint64_t fence = 0;
      if (step) {
        Call(true, [&](std::string& r) { return backend.Clear(low, fence, r); });
        Call(true, [&](std::string& r) { return backend.Clear(high, fence, r); });
      } else {
        Call(true, [&](std::string& r) { return backend.Clear(flat, fence, r); });
      }
      Capture capture;
      Present(backend, Stage(backend), &capture);
      // The inputs in 8 bits, with one level of slack: 0.2 * 255 = 51, 0.8 * 255 = 204, and 0.5 *
      // 255 = 127.5, taken as 128.
      const int lowest = step ? 51 - 1 : 128 - 1, highest = step ? 204 + 1 : 128 + 1;
      int seen_low = 255, seen_high = 0;
      for (std::uint32_t y = 0; y < capture.height; ++y) {
        // Only the picture's columns are scanned. The black bars would pull the lowest value down
        // to 0 and fail the check.
        for (std::uint32_t x = left; x < left + image_width; ++x) {
          const auto pixel = capture.At(x, y);
          for (int channel = 0; channel < 3; ++channel) {
            seen_low = std::min(seen_low, pixel[channel]);
            seen_high = std::max(seen_high, pixel[channel]);
          }
        }
      }
      EXPECT_GE(seen_low, lowest) << c.window_width << " effect " << int{c.effect} << " step " << step;
      EXPECT_LE(seen_high, highest) << c.window_width << " effect " << int{c.effect} << " step " << step;
      // Staying within range is not enough for the step, since a uniform grey would do that too.
      // Both levels must also still be there, to within one.
      if (step) {
        EXPECT_LE(seen_low, 52);
        EXPECT_GE(seen_high, 203);
      }
    }
    TearDown();
    SetUp();
    sdl_window_ = nullptr;
  }
}

// A white quad at alpha 128 over the canvas's top left quarter, 320x180 of 640x360, with all
// corners sampling the texture's centre. The vertices run top left, top right, bottom left, bottom
// right; the two triangles share the diagonal between vertices 1 and 2.
UiFrame QuadOverTopLeftQuarter(std::uint32_t texture) {
  UiFrame frame;
  frame.canvas = {640, 360};
  const std::uint8_t colour[4] = {255, 255, 255, 128};
  for (const auto& [x, y] : {std::pair{0.0f, 0.0f}, {320.0f, 0.0f}, {0.0f, 180.0f}, {320.0f, 180.0f}}) {
    UiVertex vertex{x, y, 0.5f, 0.5f, {}};
    std::memcpy(vertex.color, colour, 4);
    frame.vertices.push_back(vertex);
  }
  frame.indices = {0, 1, 2, 2, 1, 3};
  frame.draws.push_back({texture, 0, 6, 0, false, {}});
  return frame;
}

TEST_F(VulkanPresent, TheOverlayMapsTheCanvasOntoTheWholeSwapchainImage) {
  Backend& backend = Attached(1280, 720);
  ClearRequest black = ClearColor(kSlotKey, {0, 0, 0, 1});
  std::uint64_t fence = 0;
  Call(true, [&](std::string& r) { return backend.Clear(black, fence, r); });
  Capture empty;
  // No overlay frame has been set yet, so the present reports that it drew none.
  EXPECT_EQ(Present(backend, Stage(backend), &empty)["ui"], false);

  UiFrame frame = QuadOverTopLeftQuarter(0);
  frame.draws.push_back({0x77, 0, 6, 0, false, {}});  // never uploaded
  // Setting the frame counts both draws, including the one whose texture is missing. That one is
  // dropped when the frame is drawn and shows up in ui_draws_skipped.
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.DrawUiFrame(frame, r); }),
            Json::parse(R"({"set":true,"vertices":4,"indices":6,"draws":2})"));
  Capture capture;
  EXPECT_EQ(Present(backend, Stage(backend), &capture)["ui"], true);
  EXPECT_TRUE(Near(capture.At(100, 100), {128, 128, 128, 255})) << capture.At(100, 100)[0];
  // The canvas is stretched by 1280 / 640 = 2, so the quad ends at (640, 360): this pixel is its
  // last one inside, and the next two probes lie just past its right and bottom edges. White at
  // alpha 128 over black gives 128.
  EXPECT_TRUE(Near(capture.At(639, 359), {128, 128, 128, 255}));
  EXPECT_TRUE(Near(capture.At(641, 100), {0, 0, 0, 255}, 0));
  EXPECT_TRUE(Near(capture.At(100, 361), {0, 0, 0, 255}, 0));
  EXPECT_TRUE(Near(capture.At(1000, 600), {0, 0, 0, 255}, 0));
  const Json stats = Json::parse(backend.TextureStats());
  EXPECT_EQ(stats["ui_draws_skipped"], 1);
  EXPECT_EQ(stats["ui_frames_drawn"], 1);

  // Two by two texels of four bytes each, 16 bytes in all.
  const std::vector<std::uint8_t> red = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.UploadUiTexture(5, 2, 2, red, r); })["uploaded"], true);
  // Releasing a key that was not uploaded succeeds as well; ui_texture tells the two cases apart.
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.ReleaseUiTexture(0, r); }),
            Json::parse(R"({"released":true,"key":0,"ui_texture":false})"));
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.ReleaseUiTexture(5, r); })["ui_texture"], true);
  EXPECT_EQ(Json::parse(backend.TextureStats())["ui_textures"], 0);
}

TEST_F(VulkanPresent, APackageWithoutTheOverlayPixelShaderRefusesUploadsAndOverlayPresents) {
  Backend& backend = Attached(1280, 720);
  // Replaced before any overlay work, so both the upload and the present look for a shader that
  // does not exist.
  backend.state().ui_pixel_shader = "absent_ps";
  const std::vector<std::uint8_t> texel = {1, 2, 3, 4};
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.UploadUiTexture(5, 1, 1, texel, r); }),
            Json::parse(R"({"reason":"native-ui-shader-module","vk_result":-13})"));
  // Setting a frame succeeds without the shader. It is needed when the overlay is drawn, so the
  // present is what refuses, and it does so outright instead of showing the picture without its
  // overlay.
  Call(true, [&](std::string& r) { return backend.DrawUiFrame(QuadOverTopLeftQuarter(0), r); });
  EXPECT_EQ(Present(backend, Stage(backend), nullptr, false),
            Json::parse(R"({"reason":"native-ui-shader-module","vk_result":-13})"));
}

}  // namespace
}  // namespace gpu::vulkan::test
