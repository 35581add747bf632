// Surfaces and clears: scaled and multisampled host textures, deferred
// destruction, clears inside scaled rectangles, checked in the bytes.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/d3d12_test.h"

namespace gpu::d3d12::test {
namespace {

namespace sw = ::d3d12::software;
using Json = nlohmann::json;

// A single-sampled colour surface unless `samples` says otherwise. Guest format 0x86 appears in
// the reports as 134 and becomes R8G8B8A8_UNORM on the host; the final 0 marks colour, where the
// depth surfaces below pass 1.
SurfaceDescription Colour(std::uint32_t key, std::uint32_t width, std::uint32_t height, std::uint32_t samples = 1) {
  return SurfaceDescription{key, width, height, 0x86, samples, 0};
}

// Fills only the first of the four colour keys; the zero keys are not counted, so the report says
// one colour surface. The depth part is left at its defaults. A rectangle of zeros clears the
// whole surface.
ClearRequest ColourClear(std::uint32_t key, std::array<float, 4> color, std::array<std::int32_t, 4> rect) {
  ClearRequest request;
  request.color_keys = {key, 0, 0, 0};
  request.clear_color = 1;
  request.color = color;
  request.rect = rect;
  return request;
}

class D3D12Surfaces : public D3D12Test {
 protected:
  // The pointer is borrowed, without a reference of its own, and at() throws when the key has no
  // live surface, so call this before the key is destroyed.
  ID3D12Resource* Texture(std::uint32_t key) { return S().surfaces.at(key).texture.Get(); }
  // Pixel (x, y) of a single-sampled colour surface.
  static std::array<std::uint8_t, 4> Pixel(const std::vector<std::uint8_t>& bytes, std::uint32_t width,
                                           std::uint32_t x, std::uint32_t y) {
    // `width` is the host width, since rows are tightly packed at four bytes a pixel: pixel (5, 2)
    // of a 16 wide surface starts at (2 * 16 + 5) * 4 = 148.
    const std::size_t at = (std::size_t{y} * width + x) * 4;
    return {bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
  }
};

TEST_F(D3D12Surfaces, AScaledSurfaceClearedRedHoldsRedInEveryHostPixelAndItsDestructionWaitsForTheGpu) {
  RenderMode mode;
  mode.scale_x = mode.scale_y = 1.5f;
  Initialized(mode);
  std::string report;
  ASSERT_TRUE(backend_->CreateSurface(Colour(5, 1280, 720), report)) << report;
  EXPECT_EQ(report, R"({"created":true,"key":5,"width":1920,"height":1080,"guest_format":134,)"
                    R"("host_format":"R8G8B8A8_UNORM","samples":1,"live_surfaces":1})");
  std::uint64_t fence = 0;
  ASSERT_TRUE(backend_->Clear(ColourClear(5, {1.0f, 0.0f, 0.0f, 1.0f}, {0, 0, 0, 0}), fence, report)) << report;
  // The first clear on a fresh backend reports fence 2; the fence numbers expected after the
  // second clear follow from this one.
  EXPECT_EQ(fence, 2u);
  EXPECT_EQ(report, R"({"cleared":true,"fence":2,"color_surfaces":1,"depth":false,"color":[1,0,0,1],"z":0,)"
                    R"("stencil":0,"rect":[0,0,0,0],"operations":1})");
  // The clear is only recorded until its batch runs, so the bytes may be read only after the idle
  // wait.
  ASSERT_TRUE(backend_->WaitIdle(report)) << report;
  const std::vector<std::uint8_t> bytes = sw::SubresourceBytes(Texture(5), 0);
  ASSERT_EQ(bytes.size(), 1920u * 1080u * 4u);
  std::size_t red = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // The comparison adds 0 or 1, so one pixel with a wrong channel leaves the sum short of 1920 *
    // 1080.
    red += bytes[i] == 0xFF && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 0xFF;
  }
  EXPECT_EQ(red, 1920u * 1080u);
  // With the variable set to a folder, the pixels are also kept there as raw RGBA without a
  // header; unset or empty, nothing is written.
  if (const char* folder = std::getenv("QUENMARK_TEST_ARTIFACTS"); folder != nullptr && *folder != 0) {
    std::filesystem::create_directories(folder);
    std::ofstream(std::filesystem::path(folder) / "clear-1920x1080.rgba", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Used by the open batch: the destruction is deferred to the idle wait.
  ASSERT_TRUE(backend_->Clear(ColourClear(5, {0.0f, 0.0f, 0.0f, 1.0f}, {0, 0, 0, 0}), fence, report));
  ASSERT_TRUE(backend_->DestroySurface(5, report)) << report;
  const Json destroyed = Parse(report);
  // The second clear carries fence 3 while only 2 has completed, so the texture must outlive this
  // call on the retired list.
  EXPECT_EQ(destroyed["deferred"], true);
  EXPECT_EQ(destroyed["last_use_fence"], 3);
  EXPECT_EQ(destroyed["observed_completed"], 2);
  EXPECT_EQ(destroyed["retired_surfaces"], 1);
  // The key leaves the live surfaces at once, even though its texture is still retired, so a
  // second destruction finds nothing.
  EXPECT_FALSE(backend_->DestroySurface(5, report));
  EXPECT_EQ(report, R"({"destroyed":false,"reason":"native-surface-unknown","key":5})");
  ASSERT_TRUE(backend_->WaitIdle(report)) << report;
  EXPECT_TRUE(S().retired_surfaces.empty());
}

TEST_F(D3D12Surfaces, CreationScalesChecksSizeAndTakesTheForcedSampleCount) {
  // Size is checked after scaling: 2048 * 4 = 8192 is accepted, 2049 * 4 = 8196 is refused. A
  // forced count of 4 replaces any requested count above 1, so even the unsupported 3 passes as 4,
  // while a request for 1 stays at 1. Without forcing, 0 and 3 are refused.
  const struct {
    float scale;
    std::int32_t forced;
    std::uint32_t width, samples;
    const char* refusal;  // null: created
    std::uint32_t made_width, made_samples;
  } cases[] = {
      {1.5f, 0, 1280, 1, nullptr, 1920, 1},
      {4.0f, 0, 2049, 1, "native-surface-description", 0, 0},
      {4.0f, 0, 2048, 1, nullptr, 8192, 1},
      {1.0f, 4, 64, 1, nullptr, 64, 1},
      {1.0f, 4, 64, 2, nullptr, 64, 4},
      {1.0f, 4, 64, 3, nullptr, 64, 4},
      {1.0f, 0, 64, 0, "native-surface-samples", 0, 0},
      {1.0f, 0, 64, 3, "native-surface-samples", 0, 0},
      {1.0f, 0, 0, 1, "native-surface-description", 0, 0},
  };
  for (const auto& c : cases) {
    RenderMode mode;
    mode.scale_x = mode.scale_y = c.scale;
    mode.msaa_samples = c.forced;
    // Each case gets its own backend, so key 9 is free again and the new scale and forced count
    // apply.
    Initialized(mode);
    std::string report;
    const bool created = backend_->CreateSurface(Colour(9, c.width, 16, c.samples), report);
    const Json answer = Parse(report);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(created) << report;
      EXPECT_EQ(answer["width"], c.made_width);
      EXPECT_EQ(answer["samples"], c.made_samples);
      // The resource itself is asked too, since the report alone could name a count the texture
      // does not have.
      EXPECT_EQ(Texture(9)->GetDesc().SampleDesc.Count, c.made_samples);
    } else {
      EXPECT_FALSE(created);
      EXPECT_EQ(answer["reason"], c.refusal) << c.width << " " << c.samples;
      EXPECT_TRUE(S().surfaces.empty());
    }
    // Release before the next case replaces the backend, or its objects would still be live. The
    // last backend is released here and again in TearDown, so a repeated Release must also
    // succeed.
    std::string released;
    EXPECT_TRUE(backend_->Release(released)) << released;
  }
}

TEST_F(D3D12Surfaces, ALiveKeyIsRefusedAndEnsureRecreatesOnlyWhatNoLongerFits) {
  Initialized();
  std::string report;
  ASSERT_TRUE(backend_->CreateSurface(Colour(3, 32, 16), report));
  // Kept to tell a reused texture from a recreated one by its address.
  ID3D12Resource* first = Texture(3);
  // Creation never replaces a live surface, even when the requested size differs; only
  // EnsureSurface does that.
  EXPECT_FALSE(backend_->CreateSurface(Colour(3, 64, 64), report));
  EXPECT_EQ(report, R"({"created":false,"reason":"native-surface-key-live","key":3})");
  SurfaceDescription other_format = Colour(3, 32, 16);
  // A different guest format alone does not make the surface unfit: the same texture is kept and
  // nothing is created.
  other_format.guest_format = 7;
  ASSERT_TRUE(backend_->EnsureSurface(other_format, report));
  EXPECT_EQ(report, R"({"ensured":true,"created":false,"key":3})");
  EXPECT_EQ(Texture(3), first);
  // The width changes from 32 to 48, so the surface is recreated under the same key and the answer
  // is a creation report.
  ASSERT_TRUE(backend_->EnsureSurface(Colour(3, 48, 16), report)) << report;
  EXPECT_EQ(Parse(report)["width"], 48);
  SurfaceDescription depth{4, 32, 16, 0, 1, 1};
  ASSERT_TRUE(backend_->EnsureSurface(depth, report)) << report;
  EXPECT_EQ(Parse(report)["host_format"], "D32_FLOAT_S8_UINT");
  // The depth surface already exists and fits, yet the call is refused because it comes from
  // another thread than the one using the backend. The thread writes to its own string and is
  // joined before the captured locals go away.
  std::thread other([&] {
    std::string answer;
    EXPECT_FALSE(backend_->EnsureSurface(depth, answer));
    EXPECT_EQ(answer, R"({"ensured":false,"reason":"native-surface-owner"})");
  });
  other.join();
}

TEST_F(D3D12Surfaces, ClearRectanglesScaleClampAndAnEmptyOneClearsTheWholeSurface) {
  RenderMode mode;
  // Only x is scaled, so columns double while rows keep their guest numbers.
  mode.scale_x = 2.0f;
  Initialized(mode);
  std::string report;
  ASSERT_TRUE(backend_->CreateSurface(Colour(1, 8, 4), report));  // 16 x 4 on the host
  std::uint64_t fence = 0;
  // Host columns 2..5 of rows 1..2, then a rectangle past the right edge clamped to it.
  ASSERT_TRUE(backend_->Clear(ColourClear(1, {0.0f, 1.0f, 0.0f, 1.0f}, {1, 1, 3, 3}), fence, report));
  // The left edge is 7 * 2 = 14 and the right edge 100 * 2 = 200 is cut to 16, which leaves
  // columns 14 and 15 of row 0.
  ASSERT_TRUE(backend_->Clear(ColourClear(1, {0.0f, 0.0f, 1.0f, 1.0f}, {7, 0, 100, 1}), fence, report));
  ASSERT_TRUE(backend_->WaitIdle(report));
  std::vector<std::uint8_t> bytes = sw::SubresourceBytes(Texture(1), 0);
  using P = std::array<std::uint8_t, 4>;
  // Each rectangle is probed just inside and just outside its edges; the right and bottom edges
  // are exclusive, and untouched pixels still hold zero.
  EXPECT_EQ(Pixel(bytes, 16, 2, 1), (P{0, 255, 0, 255}));
  EXPECT_EQ(Pixel(bytes, 16, 5, 2), (P{0, 255, 0, 255}));
  EXPECT_EQ(Pixel(bytes, 16, 6, 2), (P{0, 0, 0, 0}));
  EXPECT_EQ(Pixel(bytes, 16, 1, 1), (P{0, 0, 0, 0}));
  EXPECT_EQ(Pixel(bytes, 16, 14, 0), (P{0, 0, 255, 255}));
  EXPECT_EQ(Pixel(bytes, 16, 13, 0), (P{0, 0, 0, 0}));
  EXPECT_EQ(Pixel(bytes, 16, 14, 1), (P{0, 0, 0, 0}));

  // Entirely outside: nothing cleared, but the use and the operation count.
  ASSERT_TRUE(backend_->Clear(ColourClear(1, {1.0f, 1.0f, 1.0f, 1.0f}, {20, 0, 30, 2}), fence, report));
  EXPECT_EQ(Parse(report)["operations"], 3);
  // A clear that touches no pixel still marks the surface as used by its batch, which is what a
  // later destruction compares with the completed fence.
  EXPECT_EQ(S().surfaces.at(1).last_use, fence);
  // Right not beyond left: the whole surface.
  ASSERT_TRUE(backend_->Clear(ColourClear(1, {1.0f, 1.0f, 1.0f, 1.0f}, {5, 0, 5, 4}), fence, report));
  ASSERT_TRUE(backend_->WaitIdle(report));
  bytes = sw::SubresourceBytes(Texture(1), 0);
  // All 64 host pixels have four channels at 255, 256 bytes in total, so any pixel left from the
  // earlier clears lowers the count.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 255), 16 * 4 * 4);
}

TEST_F(D3D12Surfaces, DepthAndStencilClearTheirPartsAndBadRequestsRefuseBeforeRecording) {
  Initialized();
  std::string report;
  // Key 2 is the depth surface and key 1 the colour one; the refusals below swap them to name a
  // surface of the wrong kind.
  ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{2, 4, 4, 0, 1, 1}, report));
  ASSERT_TRUE(backend_->CreateSurface(Colour(1, 4, 4), report));
  ClearRequest depth;
  depth.depth_key = 2;
  depth.clear_depth = 1;
  depth.clear_stencil = 1;
  depth.depth = 0.25f;
  depth.stencil = 9;
  depth.color_keys = {77, 0, 0, 0};  // ignored: no colour clear
  std::uint64_t fence = 0;
  ASSERT_TRUE(backend_->Clear(depth, fence, report)) << report;
  EXPECT_EQ(Parse(report)["depth"], true);
  EXPECT_EQ(Parse(report)["color_surfaces"], 0);
  ASSERT_TRUE(backend_->WaitIdle(report));
  const std::vector<std::uint8_t> bytes = sw::SubresourceBytes(S().surfaces.at(2).texture.Get(), 0);
  float stored = 0;
  // Each pixel takes eight bytes, the depth float first and the stencil in byte 4. Pixel 5 is (1,
  // 1) of the 4 wide surface, so its depth is at byte 40 and its stencil at 44.
  std::memcpy(&stored, bytes.data() + 8 * 5, 4);
  EXPECT_EQ(stored, 0.25f);
  EXPECT_EQ(bytes[8 * 5 + 4], 9);

  const std::uint64_t operations = S().operations;
  // Unknown keys, surfaces of the wrong kind and values that are not finite each have their own
  // reason. The infinite depth is refused although that request sets nothing else.
  const struct {
    ClearRequest request;
    const char* reason;
  } cases[] = {
      {ColourClear(99, {0, 0, 0, 1}, {}), "native-clear-color-surface-unknown"},
      {ColourClear(2, {0, 0, 0, 1}, {}), "native-clear-color-surface-unknown"},
      {[] {
         ClearRequest r;
         r.depth_key = 1;
         r.clear_stencil = 1;
         return r;
       }(),
       "native-clear-depth-surface-unknown"},
      {ColourClear(1, {0, std::nanf(""), 0, 1}, {}), "native-clear-color-value"},
      {[] {
         ClearRequest r;
         r.depth = INFINITY;
         return r;
       }(),
       "native-clear-depth-value"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(backend_->Clear(c.request, fence, report));
    // 2147500037 is 0x80004005, E_FAIL, printed as an unsigned number.
    EXPECT_EQ(report, std::string(R"({"cleared":false,"reason":")") + c.reason + R"(","hresult":2147500037})");
    // The fence still held the depth clear's value before the first case, so a refusal must
    // overwrite it with 0.
    EXPECT_EQ(fence, 0u);
  }
  EXPECT_EQ(S().operations, operations);
  // The idle wait above closed the last batch, so an open one here could only come from a refused
  // request.
  EXPECT_FALSE(S().batch_open);
}

TEST(D3D12SurfacesDebug, ClearWarningsAreArchivedWhileASurfaceExists) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VANTOR_NATIVE_D3D12_DEBUG", "1", 1);
        sw::ResetProfile();
        Backend backend(std::make_shared<FailureChannel>());
        std::string report;
        if (!backend.Initialize(report, RenderMode{})) std::exit(2);
        if (!backend.CreateSurface(Colour(1, 4, 4), report)) std::exit(3);
        std::uint64_t fence = 0;
        // Red differs from the surface's optimized clear colour: warning 820.
        if (!backend.Clear(ColourClear(1, {1.0f, 0.0f, 0.0f, 1.0f}, {}), fence, report)) std::exit(4);
        if (!backend.WaitIdle(report)) std::exit(5);
        if (backend.state().archived_clear_warnings != 1) std::exit(6);
        if (!backend.Release(report)) std::exit(7);
        const Json release = Json::parse(report);
        if (release["archived_clear_warnings"] != 1 || release["unexpected_debug_messages"] != 0) std::exit(8);
        std::exit(sw::Errors().empty() && sw::LiveObjects() == 0 ? 0 : 9);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace gpu::d3d12::test
