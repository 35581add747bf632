// Reconfigure rebuilds surfaces at a new scale or sample count, or changes
// nothing; the gamma ramp and vertical sync it shares with the present path.

#include "d3d12/software.h"
#include "platform/window.h"
#include "support/d3d12_test.h"

namespace gpu::d3d12::test {
namespace {

using Json = nlohmann::json;

// Changes a running backend's render mode and present options and checks what is rebuilt, what is
// kept and what is refused. `Scaled` makes a mode with the same scale on both axes for these
// calls. A change that cannot be carried out leaves the earlier state in use, whether it is
// refused up front or fails while the swap chain is being created. The last test covers the gamma
// ramp and the brightness table, which need no swap chain.
RenderMode Scaled(float scale, std::int32_t samples = 0) {
  RenderMode mode;
  mode.scale_x = mode.scale_y = scale;
  mode.msaa_samples = samples;
  return mode;
}

TEST_F(D3D12Test, ReconfigureRebuildsSurfacesAtTheNewScaleOrRefusesBeforeWaiting) {
  Initialized();
  std::string report;
  // 4097 at scale 2 is 8194 host pixels, above the 8192 a surface may have (4096 gives exactly 8192).
  ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{1, 4097, 64, 0, 1, 0}, report));
  // The clear leaves a batch open, so the checks after the refusal can tell whether `Reconfigure`
  // closed it.
  ClearRequest clear;
  clear.color_keys = {1, 0, 0, 0};
  clear.clear_color = 1;
  std::uint64_t fence = 0;
  ASSERT_TRUE(backend_->Clear(clear, fence, report));
  EXPECT_FALSE(backend_->Reconfigure(Scaled(2.0f), PresentOptions{}, report));
  EXPECT_EQ(report, R"({"applied":false,"reason":"native-reconfigure-surface-size"})");
  EXPECT_TRUE(S().batch_open);  // nothing was waited for
  EXPECT_EQ(S().batches_closed, 0u);

  // The surface that is too wide has to go, or it would block the next change of scale as well.
  ASSERT_TRUE(backend_->DestroySurface(1, report));
  ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{2, 640, 360, 0, 2, 0}, report));
  PresentOptions options;
  options.vsync = false;
  options.brightness = 0.75f;
  ASSERT_TRUE(backend_->Reconfigure(Scaled(1.5f, 4), options, report)) << report;
  EXPECT_EQ(report, R"({"applied":true,"targets_rebuilt":true,"surfaces":1,"resolved_textures_retained":0,)"
                    R"("scale":[1.5,1.5],"msaa_samples":4,"vsync":false,"brightness":0.75,"buffers":2,"latency":1,)"
                    R"("effect":0,"post_effect":0})");
  const D3D12_RESOURCE_DESC desc = S().surfaces.at(2).texture->GetDesc();
  // 640 * 1.5 = 960. The surface was described with 2 samples but is rebuilt with the 4 of the new
  // mode.
  EXPECT_EQ(desc.Width, 960u);
  EXPECT_EQ(desc.SampleDesc.Count, 4u);
  // 0.75 differs from 0.5, the brightness that leaves the table as it is.
  EXPECT_TRUE(S().brightness_changed);
  EXPECT_FALSE(S().swap_vsync);
  EXPECT_EQ(S().published_samples.load(), 4);
  // The same mode again rebuilds nothing.
  ID3D12Resource* kept = S().surfaces.at(2).texture.Get();
  ASSERT_TRUE(backend_->Reconfigure(Scaled(1.5f, 4), options, report));
  EXPECT_EQ(Parse(report)["targets_rebuilt"], false);
  // Comparing the resource pointers shows that the texture is the same object and not an equal
  // copy.
  EXPECT_EQ(S().surfaces.at(2).texture.Get(), kept);
  // Another API or device changes nothing.
  RenderMode other = Scaled(1.5f, 4);
  other.api = 1;
  EXPECT_FALSE(backend_->Reconfigure(other, options, report));
  EXPECT_EQ(report, R"({"applied":false,"reason":"native-reconfigure-mode"})");
}

TEST_F(D3D12Test, ReconfigureRemakesTheSwapChainOnlyForBuffersLatencyOrTearingAndRestoresItOnFailure) {
  const HWND handle = reinterpret_cast<HWND>(std::uintptr_t{0x7000});
  ::d3d12::software::RegisterWindow(handle, 320, 200);
  Initialized();
  std::string report;
  quenmark::platform::NativeWindow window;
  window.valid = 1;
  window.window = window.window_again = reinterpret_cast<std::uintptr_t>(handle);
  ASSERT_TRUE(backend_->Attach(window, report, PresentOptions{})) << report;
  // Asks the current chain on each call, since `Reconfigure` may have replaced the object in
  // between.
  const auto buffers = [&] {
    DXGI_SWAP_CHAIN_DESC1 desc{};
    S().swap_chain->d3d12SwapChain()->GetDesc1(&desc);
    return desc.BufferCount;
  };

  PresentOptions options;
  options.vsync = false;
  const zuzir::D3D12RenderSwapChain* first = S().swap_chain.get();
  ASSERT_TRUE(backend_->Reconfigure(RenderMode{}, options, report)) << report;
  // Vertical sync is switched on the existing chain, so the pointer stays the same. A new buffer
  // count, as below, needs a new chain.
  EXPECT_EQ(S().swap_chain.get(), first);
  EXPECT_FALSE(S().swap_chain->vsync());

  options.buffers = 3;
  ASSERT_TRUE(backend_->Reconfigure(RenderMode{}, options, report)) << report;
  EXPECT_EQ(Parse(report)["buffers"], 3);
  EXPECT_EQ(buffers(), 3u);

  ::d3d12::software::FailCall("CreateSwapChainForHwnd", E_OUTOFMEMORY, 40);
  // The 40 injected failures are used up by the attempts at the new chain, so a creation that
  // follows them can succeed. The old options, 3 buffers and a latency of 1, must be in force
  // again afterwards.
  options.max_frame_latency = 2;
  EXPECT_FALSE(backend_->Reconfigure(RenderMode{}, options, report));
  EXPECT_EQ(Parse(report)["reason"], "native-swapchain-create");
  EXPECT_EQ(Parse(report)["attempts"], 40);
  ASSERT_TRUE(S().swap_chain);
  EXPECT_EQ(buffers(), 3u);
  EXPECT_EQ(S().present_options.max_frame_latency, 1u);
  EXPECT_FALSE(S().poisoned);
  // Shows that the backend still works after the failed change.
  ASSERT_TRUE(backend_->WaitIdle(report)) << report;
}

TEST_F(D3D12Test, ReconfigureTakesTheSupportedSampleCount) {
  ::d3d12::software::TestProfile().sample_counts = {2};
  Initialized();
  std::string report;
  // Eight samples are asked for on a device that offers just 2; the call succeeds and reports the
  // count in use instead of refusing.
  ASSERT_TRUE(backend_->Reconfigure(Scaled(1.0f, 8), PresentOptions{}, report)) << report;
  EXPECT_EQ(Parse(report)["msaa_samples"], 2);
  EXPECT_EQ(SupportedSamples(S().device->d3d12Device(), 8), 2);
}

TEST_F(D3D12Test, GammaWordsNeedClearLowBitsAndBrightnessBendsTheTable) {
  Initialized();
  std::uint16_t ramp[768];
  // Entry 1 of this ramp is 257, 0x0101, whose lowest bit is set. It is the first word that breaks
  // the rule, and the report names its value.
  for (int i = 0; i < 768; ++i) ramp[i] = static_cast<std::uint16_t>((i % 256) * 257);
  std::string report;
  EXPECT_FALSE(backend_->SetGamma(ramp, report));
  EXPECT_EQ(report, R"({"gamma":false,"reason":"native-gamma-low-bits","word":257})");
  EXPECT_FALSE(S().title_ramp);
  // Shifting by 6 keeps the low six bits clear and leaves a ten-bit value above them. The largest,
  // 255 * 4 = 1020, becomes 65280 and still fits 16 bits. The report shows entries 0, 128 and 255
  // of each channel, shifted back: 0, 512 and 1020.
  for (int i = 0; i < 768; ++i) ramp[i] = static_cast<std::uint16_t>(((i % 256) * 4) << 6);
  ASSERT_TRUE(backend_->SetGamma(ramp, report));
  EXPECT_EQ(report, R"({"gamma":true,"updates":1,"r":[0,512,1020],"g":[0,512,1020],"b":[0,512,1020]})");
  ASSERT_TRUE(backend_->SetVsync(false, report));
  EXPECT_EQ(report, R"({"vsync":false,"swapchain":false})");

  // Entry 512 lies near the middle, where a bend shows clearly. Brightness 0.5 leaves it alone, 0
  // darkens it to 181 and 1 lifts it to 664, while the top entry stays at 1023.
  const struct {
    float brightness;
    bool active;
    std::uint16_t at_512;
  } cases[] = {{0.5f, false, 512}, {0.0f, true, 181}, {1.0f, true, 664}};
  for (const auto& c : cases) {
    S().BuildBrightness(c.brightness);
    EXPECT_EQ(S().brightness_changed, c.active);
    EXPECT_EQ(S().brightness_table[512], c.at_512) << c.brightness;
    EXPECT_EQ(S().brightness_table[1023], 1023);
  }
}

}  // namespace
}  // namespace gpu::d3d12::test
