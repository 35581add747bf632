// Presentation on software swap chains: attach and its refusals, staging into
// the two slots, the present with the fitted image and its constants, the
// effect chain's passes and dispatch, captures, the empty-window skip and the
// resize, detach.

#include <algorithm>
#include <cstring>

#include "platform/window.h"
#include "support/d3d12_test.h"

namespace gpu::d3d12::test {
namespace {

namespace sw = ::d3d12::software;
using Json = nlohmann::json;

// Drives the path of a frame from a cleared surface through a stage slot to a software swap chain,
// and checks the draws, constants and pixels that come out. The handle is an invented value that
// becomes a window once a size is registered for it, and registering again resizes it. The fixture
// attaches the backend, creates surface 1 and clears it; a frame is then staged into a slot and
// that slot is presented. Two slots alternate, and a slot has to be presented before it can be
// staged again.
const HWND kWindow = reinterpret_cast<HWND>(std::uintptr_t{0x5000});

// Root constants are logged as raw 32-bit words; copying the bytes reads one as a float without
// converting its value.
float Float(std::uint32_t bits) {
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

class D3D12Present : public D3D12Test {
 protected:
  // Waits for submitted work before the base fixture takes the backend down. The check for null
  // covers a test that stopped before it had a backend.
  void TearDown() override {
    if (backend_) {
      std::string report;
      EXPECT_TRUE(backend_->WaitIdle(report)) << report;
    }
    D3D12Test::TearDown();
  }

  // Both handle fields carry the same value. A default `NativeWindow` is what the refusal cases
  // use as an invalid one.
  static quenmark::platform::NativeWindow Window() {
    quenmark::platform::NativeWindow window;
    window.valid = 1;
    window.window = window.window_again = reinterpret_cast<std::uintptr_t>(kWindow);
    return window;
  }

  // A backend attached to a window of that size, with a colour surface (key 1)
  // of the given size cleared to `color`.
  void Attached(std::uint32_t window_width, std::uint32_t window_height, const PresentOptions& options,
                std::uint32_t width = 1280, std::uint32_t height = 720,
                std::array<float, 4> color = {1.0f, 0.0f, 0.0f, 1.0f}) {
    // The size has to be registered before `Attach`, which takes the swap chain's size from the
    // window.
    sw::RegisterWindow(kWindow, window_width, window_height);
    Initialized();
    ASSERT_TRUE(backend_->Attach(Window(), last_report_, options)) << last_report_;
    ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{1, width, height, 0x86, 1, 0}, last_report_))
        << last_report_;
    // The clear gives surface 1 known content, so the staged bytes can be predicted from `color`.
    ClearRequest clear;
    clear.color_keys = {1, 0, 0, 0};
    clear.clear_color = 1;
    clear.color = color;
    std::uint64_t fence = 0;
    ASSERT_TRUE(backend_->Clear(clear, fence, last_report_)) << last_report_;
  }

  // Uses EXPECT because a fatal ASSERT returns without a value and so cannot be used in a function
  // that returns `Json`. The slot chosen by `Stage` is handed straight to `Present`; with
  // `capture` set, the presented image ends up in `pixels_`, `width_` and `height_`.
  Json StageAndPresent(bool capture = false) {
    std::int32_t slot = -1;
    EXPECT_TRUE(backend_->Stage(1, slot, last_report_)) << last_report_;
    bool presented = false;
    EXPECT_TRUE(backend_->Present(static_cast<std::uint32_t>(slot), capture, pixels_, width_, height_, last_report_,
                                  &presented))
        << last_report_;
    return Parse(last_report_);
  }

  std::vector<std::uint8_t> pixels_;
  std::uint32_t width_ = 0, height_ = 0;
};

TEST_F(D3D12Present, AttachRefusesBadModesWindowsAndASecondSwapChain) {
  sw::RegisterWindow(kWindow, 640, 480);
  Initialized();
  struct Case {
    std::uint32_t buffers, latency;
    bool valid_window;
    const char* reason;
  };
  // Each case breaks one thing: four buffers, a latency of zero, or a window that is not valid
  // although the mode is fine.
  for (const Case& c : {Case{4, 1, true, "native-attach-present-mode"}, Case{2, 0, true, "native-attach-present-mode"},
                        Case{2, 1, false, "native-attach-window-or-duplicate"}}) {
    PresentOptions options;
    options.buffers = c.buffers;
    options.max_frame_latency = c.latency;
    std::string report;
    EXPECT_FALSE(backend_->Attach(c.valid_window ? Window() : quenmark::platform::NativeWindow{}, report, options));
    EXPECT_EQ(Parse(report)["reason"], c.reason);
    EXPECT_FALSE(S().present_root) << "refused before anything was created";
  }
  std::string report;
  ASSERT_TRUE(backend_->Attach(Window(), report, PresentOptions{})) << report;
  const Json attached = Parse(report);
  EXPECT_EQ(attached["size"], Json::array({640, 480}));
  EXPECT_EQ(attached["format"], 87);
  EXPECT_EQ(attached["buffers"], 2);
  EXPECT_EQ(attached["tearing_allowed"], true);
  EXPECT_EQ(attached["waitable"], true);
  EXPECT_EQ(attached["attempts"], 1);
  // A second attach gives the same reason as an invalid window, so the reason alone does not tell
  // the two apart.
  EXPECT_FALSE(backend_->Attach(Window(), report, PresentOptions{}));
  EXPECT_EQ(Parse(report)["reason"], "native-attach-window-or-duplicate");
  ASSERT_TRUE(backend_->SetVsync(false, report));
  EXPECT_EQ(report, R"({"vsync":false,"swapchain":true})");

  ASSERT_TRUE(backend_->Detach(report)) << report;
  // Nothing was staged, so there was no slot texture to release. The resize test below ends with 2
  // after using both slots.
  EXPECT_EQ(Parse(report)["stage_slots_released"], 0);
  EXPECT_FALSE(backend_->Detach(report));
  EXPECT_EQ(report, R"({"detached":false,"reason":"native-detach-no-swapchain"})");
}

TEST_F(D3D12Present, SwapChainCreationRetriesFortyTimesAndReportsTheLastResult) {
  sw::RegisterWindow(kWindow, 64, 64);
  Initialized();
  // The first 39 creations fail and the 40th succeeds, which is the last attempt allowed.
  sw::FailCall("CreateSwapChainForHwnd", DXGI_ERROR_DEVICE_HUNG, 39);
  std::string report;
  ASSERT_TRUE(backend_->Attach(Window(), report, PresentOptions{})) << report;
  EXPECT_EQ(Parse(report)["attempts"], 40);
  // 0x887A0006 is DXGI_ERROR_DEVICE_HUNG: the last failure stays in the report even though the
  // attach succeeded.
  EXPECT_EQ(Parse(report)["create_hresult"], 0x887A0006u);
  // The chain has to go first, or the next attach would be refused as a duplicate before it tried
  // to create anything.
  ASSERT_TRUE(backend_->Detach(report)) << report;
  // Forty failures use up every attempt. The reported 2147942414 is 0x8007000E, E_OUTOFMEMORY.
  sw::FailCall("CreateSwapChainForHwnd", E_OUTOFMEMORY, 40);
  EXPECT_FALSE(backend_->Attach(Window(), report, PresentOptions{}));
  EXPECT_EQ(report, R"({"attached":false,"reason":"native-swapchain-create","hresult":2147942414,"attempts":40})");
}

TEST_F(D3D12Present, AFrameFitsTheWindowWithItsConstantsAndIsPresentedWithTheSlotsBytes) {
  Attached(2560, 1080, PresentOptions{});
  const Json presented = StageAndPresent(true);
  EXPECT_EQ(presented["presented"], true);
  EXPECT_EQ(presented["size"], Json::array({2560, 1080}));
  // 1280x720 grows by the smaller of 2560 / 1280 = 2 and 1080 / 720 = 1.5, which gives 1920x1080.
  // The 640 columns left over are split into two bars, so the image starts at 320.
  EXPECT_EQ(presented["image"], Json::array({320, 0, 1920, 1080}));
  EXPECT_EQ(presented["passes"], "present");
  EXPECT_EQ(presented["captured"], true);
  EXPECT_EQ(presented["vsync"], true);
  EXPECT_EQ(presented["tearing"], false);

  const std::vector<sw::DrawRecord> log = sw::DrawLog();
  ASSERT_EQ(log.size(), 1u);
  const sw::DrawRecord& draw = log[0];
  EXPECT_EQ(draw.shaders, (std::vector<std::string>{"stage=vertex present_vs", "stage=pixel present_ps"}));
  EXPECT_EQ(draw.vertices, 3u);
  EXPECT_EQ(draw.topology, D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  ASSERT_EQ(draw.constants[2].size(), 8u);
  // The eight words mix types: the image's offset, the source pixels per output pixel (1280 / 1920
  // = 0.6667) and the image's size are floats, while the source size in words 4 and 5 is stored as
  // integers.
  const std::vector<std::uint32_t>& c = draw.constants[2];
  EXPECT_EQ(Float(c[0]), 320.0f);
  EXPECT_EQ(Float(c[1]), 0.0f);
  EXPECT_NEAR(Float(c[2]), 0.6667f, 1e-4);
  EXPECT_NEAR(Float(c[3]), 0.6667f, 1e-4);
  EXPECT_EQ(c[4], 1280u);
  EXPECT_EQ(c[5], 720u);
  EXPECT_EQ(Float(c[6]), 1920.0f);
  EXPECT_EQ(Float(c[7]), 1080.0f);
  // The ramp: 256 entries of red, green, blue and 0, the identity at start-up.
  ASSERT_EQ(draw.constant_buffers[1].size(), 4096u);
  std::uint32_t entry[4];
  // An entry is four 32-bit words, 16 bytes, so the last one starts at byte 4080. Its 1023 is the
  // top of a ten-bit range.
  std::memcpy(entry, draw.constant_buffers[1].data() + 255 * 16, 16);
  EXPECT_EQ(entry[0], 1023u);
  EXPECT_EQ(entry[3], 0u);
  // The viewport spans the window and not just the 1920-wide image, so the placing is left to the
  // constants.
  EXPECT_EQ(draw.viewport.Width, 2560.0f);

  // The slot holds the staged surface's bytes; the presented frame is the captured one.
  const std::vector<std::uint8_t> slot = sw::SubresourceBytes(S().stage_slots[0].texture.Get(), 0);
  // The lambda counts the bytes it has seen, and the count modulo 4 is the channel. Red and alpha
  // are 0xFF and the other two are 0, which is the opaque red of the clear.
  EXPECT_TRUE(std::all_of(slot.begin(), slot.end(), [i = 0](std::uint8_t b) mutable {
    const int channel = i++ % 4;
    return b == (channel == 0 || channel == 3 ? 0xFF : 0);
  }));
  EXPECT_EQ(width_, 2560u);
  EXPECT_EQ(height_, 1080u);
  const std::vector<sw::PresentedFrame> frames = sw::PresentedFrames();
  ASSERT_EQ(frames.size(), 1u);
  // Interval 1 goes with the vertical sync reported above.
  EXPECT_EQ(frames[0].sync_interval, 1u);
  EXPECT_EQ(frames[0].bytes, pixels_);
}

TEST_F(D3D12Present, EffectsRunTheGammaFxaaAndScalingPassesIntoABlackClearedBackBuffer) {
  PresentOptions options;
  options.swap_post_effect = 1;
  Attached(2560, 1080, options);
  const Json presented = StageAndPresent(true);
  EXPECT_EQ(presented["passes"], "ramp+fxaa+bilinear:1920x1080");
  const std::vector<sw::DrawRecord> log = sw::DrawLog();
  // Dispatches go into the same log as draws: the ramp draw, the FXAA dispatch and the scaling
  // draw, in that order.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].shaders[1], "stage=pixel present_gamma_luma_ps");
  ASSERT_TRUE(log[1].compute);
  EXPECT_EQ(log[1].shaders[0], "stage=compute fxaa_cs");
  // 1280 / 80 = 16 and 720 / 90 = 8, so one group covers 16x8 pixels of the source size and not of
  // the window.
  EXPECT_EQ((std::array<UINT, 3>{log[1].groups[0], log[1].groups[1], log[1].groups[2]}),
            (std::array<UINT, 3>{80, 90, 1}));
  const sw::DrawRecord& last = log[2];
  EXPECT_EQ(last.shaders[1], "stage=pixel guest_output_bilinear_ps");
  EXPECT_EQ(last.vertices, 4u);
  ASSERT_EQ(last.constants[1].size(), 4u);
  // The image rectangle in clip space. Left is 320 / 2560 * 2 - 1 = -0.75 and the width is 1920 /
  // 2560 * 2 = 1.5. It starts at the top, 1, and the height is -2 because clip space points up
  // while the image runs down.
  EXPECT_EQ((std::array<float, 4>{Float(last.constants[1][0]), Float(last.constants[1][1]),
                                  Float(last.constants[1][2]), Float(last.constants[1][3])}),
            (std::array<float, 4>{-0.75f, 1.0f, 1.5f, -2.0f}));
  // Nothing is rasterised: the bars (and the image) keep the black clear.
  ASSERT_EQ(pixels_.size(), 2560u * 1080u * 4u);
  // The outer and inner edges of both bars: the image covers columns 320 to 2239, so 319 and 2240
  // are the nearest columns outside it. Row 540 is the middle of the window.
  for (const std::uint32_t x : {0u, 319u, 2240u, 2559u}) {
    const std::size_t at = (std::size_t{540} * 2560 + x) * 4;
    EXPECT_EQ((std::array<std::uint8_t, 4>{pixels_[at], pixels_[at + 1], pixels_[at + 2], pixels_[at + 3]}),
              (std::array<std::uint8_t, 4>{0, 0, 0, 0xFF}))
        << "column " << x;
  }
}

TEST_F(D3D12Present, FsrPlansItsPassesThroughTheIntermediateTargets) {
  PresentOptions options;
  options.present_effect = 2;
  Attached(3840, 2160, options);
  const Json presented = StageAndPresent();
  // The image has to grow threefold, from 1280x720 to 3840x2160. The first upscale doubles it to
  // 2560x1440, the second covers the remaining factor of 1.5, and sharpening runs at the final
  // size.
  EXPECT_EQ(presented["passes"], "ramp+fsr-easu:2560x1440+fsr-easu:3840x2160+fsr-rcas:3840x2160");
  EXPECT_EQ(S().output_targets[2].width, 2560u);
  EXPECT_EQ(S().output_targets[3].width, 3840u);
  // The two upscales fill entries 2 and 3, as their widths show, and the plan needs no further
  // target. With the ramp and the sharpening that makes four draws.
  EXPECT_FALSE(S().output_targets[4].texture);
  EXPECT_EQ(sw::DrawLog().size(), 4u);
}

TEST_F(D3D12Present, SlotsAlternateAndAThirdStageWithoutAPresentRefuses) {
  Attached(1280, 720, PresentOptions{});
  std::int32_t slot = -1;
  std::string report;
  ASSERT_TRUE(backend_->Stage(1, slot, report)) << report;
  EXPECT_EQ(slot, 0);
  ASSERT_TRUE(backend_->Stage(1, slot, report)) << report;
  EXPECT_EQ(slot, 1);
  EXPECT_FALSE(backend_->Stage(1, slot, report));
  // A refused stage resets the slot to -1, so the number from the call before cannot be used by
  // mistake.
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(report, R"({"staged":false,"reason":"native-stage-slot-not-presented","key":1,"hresult":2147500037})");

  struct Case {
    std::uint32_t key;
    const char* reason;
  };
  ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{2, 64, 64, 0x86, 1, 1}, report)) << report;
  // Key 2 exists but is a depth surface, and it is refused like key 77, which does not exist. Both
  // slots are still full here, so the source is checked before the slots.
  for (const Case& c : {Case{2, "native-stage-source-unknown"}, Case{77, "native-stage-source-unknown"}}) {
    EXPECT_FALSE(backend_->Stage(c.key, slot, report));
    EXPECT_EQ(Parse(report)["reason"], c.reason) << c.key;
  }
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  bool presented = true;
  // Presenting slot 0 frees it, which is why the next stage gets 0 again while slot 1 is still
  // waiting.
  ASSERT_TRUE(backend_->Present(0, false, pixels, width, height, report, &presented)) << report;
  EXPECT_TRUE(presented);
  ASSERT_TRUE(backend_->Stage(1, slot, report)) << report;
  EXPECT_EQ(slot, 0);
  // The slots are 0 and 1, so index 2 is refused as not staged.
  EXPECT_FALSE(backend_->Present(2, false, pixels, width, height, report, &presented));
  EXPECT_EQ(Parse(report)["reason"], "native-present-slot-not-staged");
}

TEST_F(D3D12Present, AnEmptyWindowSkipsThePresentAndAResizedOneRemakesTheBuffers) {
  Attached(800, 600, PresentOptions{});
  sw::RegisterWindow(kWindow, 0, 0);
  std::int32_t slot = -1;
  std::string report;
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  bool presented = true;
  // Three rounds on two slots: the third stage succeeds just because a skipped present frees its
  // slot as well.
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_TRUE(backend_->Stage(1, slot, report)) << report;
    ASSERT_TRUE(backend_->Present(static_cast<std::uint32_t>(slot), false, pixels, width, height, report, &presented))
        << report;
    EXPECT_FALSE(presented);
    EXPECT_EQ(Parse(report)["skipped"], "window-empty");
  }
  EXPECT_TRUE(sw::PresentedFrames().empty());

  sw::RegisterWindow(kWindow, 1024, 768);
  const Json resized = StageAndPresent();
  EXPECT_EQ(resized["resized"], true);
  EXPECT_EQ(resized["size"], Json::array({1024, 768}));
  // 1280x720 shrinks by 1024 / 1280 = 0.8 to 1024x576, and the 192 rows left over are split into
  // two bars of 96.
  EXPECT_EQ(resized["image"], Json::array({0, 96, 1024, 576}));
  ASSERT_TRUE(backend_->Detach(report)) << report;
  const Json detached = Parse(report);
  // Skipped frames are counted apart from presented ones. The time spent at size zero adds no
  // resize: the single one is the change to 1024x768.
  EXPECT_EQ(detached["presents"], 1);
  EXPECT_EQ(detached["skipped_empty"], 3);
  EXPECT_EQ(detached["resizes"], 1);
  EXPECT_EQ(detached["stage_slots_released"], 2);
}

}  // namespace
}  // namespace gpu::d3d12::test
