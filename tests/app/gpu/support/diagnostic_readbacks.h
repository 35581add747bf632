/*
 * Runs one check from setup to teardown: it installs the given factory, starts a dispatcher and
 * sends the surface, clear, resolve and upload work to the engine in a single Run. The dispatcher
 * is then published, because the readback calls below take keys and are handed no engine. Expected
 * values are worked out here from the same constants, and at the end the dispatcher is shut down
 * before it is unpublished.
 */
#pragma once
// The renderer diagnostics' readbacks over an engine of a real backend: a
// cleared front buffer resolved from a surface, and a sampled texture of two
// levels. The front-buffer readback must report the cleared pixels and their
// hash; the frame trace reads both levels back and ends at the third.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpu/diagnostics/frame_trace.h"
#include "gpu/diagnostics/front_buffer_readback.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/fnv1a.h"

namespace gpu::testing {

inline void ExpectDiagnosticReadbacks(std::uint8_t api, BackendFactory factory) {
  constexpr std::uint32_t kSurface = 0x1000, kFront = 0x9000, kSampled = 0x8000;
  constexpr std::uint32_t kWidth = 64, kHeight = 32;
  SetBackendFactory(std::move(factory));
  auto dispatcher = std::make_unique<Dispatcher>(true, false);
  RenderMode mode;
  mode.api = api;
  std::string report;
  ASSERT_TRUE(dispatcher->Initialize(report, mode)) << report;
  TextureUpload sampled;
  sampled.key = kSampled;
  sampled.format = 28;  // 8-bit RGBA
  sampled.width = sampled.height = 4;
  sampled.levels = 2;
  sampled.version = 1;
  // Level 0 is 4 x 4 texels of 4 bytes, 64 bytes; level 1 halves both sides, so 2 x 2 x 4 = 16
  // bytes.
  sampled.subresources = {std::vector<std::uint8_t>(64, 7), std::vector<std::uint8_t>(16, 9)};
  const bool made = dispatcher->Run(
      [&](Engine& engine, std::string& why) {
        SurfaceDescription surface;
        surface.key = kSurface;
        surface.width = kWidth;
        surface.height = kHeight;
        surface.guest_format = 6;
        surface.samples = 1;
        ClearRequest clear;
        clear.color_keys[0] = kSurface;
        clear.clear_color = 1;
        clear.color = {0.2f, 0.4f, 0.6f, 1.0f};
        ResolveRequest resolve;
        resolve.source_key = kSurface;
        resolve.destination_key = kFront;
        resolve.destination_width = kWidth;
        resolve.destination_height = kHeight;
        std::uint64_t fence = 0;
        // Later steps use what earlier ones made, and the first failure skips the rest, so its
        // text stays in why.
        return engine.CreateSurface(surface, why) && engine.Clear(clear, fence, why) &&
               engine.Resolve(resolve, fence, why) && engine.UploadTexture(sampled, why);
      },
      report);
  EXPECT_TRUE(made) << report;
  {
    std::lock_guard lock(host::RegistrationLock());
    host::PublishDispatcher(std::move(dispatcher));
  }

  const nlohmann::json front = nlohmann::json::parse(ReadFrontBuffer(kFront, 1));
  std::vector<std::uint8_t> expected;
  // The clear colour scaled by 255: 0.2 gives 51, 0.4 gives 102, 0.6 gives 153 and 1.0 gives 255,
  // repeated for 64 x 32 = 2048 pixels.
  for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) expected.insert(expected.end(), {51, 102, 153, 255});
  EXPECT_EQ(front["read"], true) << front;
  EXPECT_EQ(front["center"], nlohmann::json({51, 102, 153, 255}));
  EXPECT_EQ(front["nonblack_pixels"], kWidth * kHeight);
  EXPECT_EQ(front["opaque_pixels"], kWidth * kHeight);
  EXPECT_EQ(front["fnv64"], fmt::format("{:016x}", Fnv1a64(kFnvOffsetBasis, expected.data(), expected.size())));
  EXPECT_EQ(nlohmann::json::parse(ReadFrontBuffer(0x7777, 2))["engine"]["reason"], "native-read-texture-unknown");

  FrameTraceState trace;
  trace.Configure("1", true);
  trace.NoteSampled(kSampled, 3);
  // Readback answers object members without the enclosing braces, so they are added before
  // parsing.
  const nlohmann::json traced = nlohmann::json::parse("{" + trace.Readback(kFront, 1, "") + "}");
  // A wrong count ends the check here, since the indexing below needs three entries.
  ASSERT_EQ(traced["sampled"].size(), 3u) << traced;
  EXPECT_EQ(traced["sampled"][0]["engine"]["size"], nlohmann::json({4, 4}));
  EXPECT_EQ(traced["sampled"][1]["engine"]["size"], nlohmann::json({2, 2}));
  EXPECT_EQ(traced["sampled"][2]["engine"]["reason"], "native-read-sampled-level");
  EXPECT_EQ(traced["textures"][0]["nonblack_pixels"], kWidth * kHeight);

  // The local pointer gave up the dispatcher when it was published, so it is reached through the
  // host.
  Dispatcher* published = host::ActiveDispatcher();
  EXPECT_TRUE(published->Shutdown(report)) << report;
  std::lock_guard lock(host::RegistrationLock());
  host::PublishDispatcher(nullptr);
}

}  // namespace gpu::testing
