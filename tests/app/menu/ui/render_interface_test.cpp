/*
 * Checks the bridge between RmlUi and the immediate drawer: geometry is compiled to a handle,
 * drawn between BeginFrame and EndFrame, and read back as the batches the recording drawer kept.
 * The tests cover splitting large geometry, converting colours and points, and loading or refusing
 * textures. A texture handle of 0 means refusal throughout.
 */
#include "menu/ui/render_interface.h"

#include <gtest/gtest.h>

#include <RmlUi/Core.h>

#include "menu/ui/asset_files.h"

namespace quenmark::menu {
namespace {

using vantor::ui::RecordingImmediateDrawer;

Rml::Vertex V(float x, float y, Rml::ColourbPremultiplied c = {255, 255, 255, 255}) { return {{x, y}, c, {0, 0}}; }

// The drawer stands before the interface that holds its address, so it is built first and
// destroyed last.
struct Frame {
  RecordingImmediateDrawer drawer;
  RenderInterface render{&drawer};
  vantor::ui::AppUIDrawContext context{1280, 720};
};

TEST(RenderInterfaceTest, GeometryStaysOneBatchUpTo65536Vertices) {
  // 65536 vertices are the most that 16-bit indices, 0 to 65535, can address; one more forces a
  // split.
  for (size_t count : {size_t{65536}, size_t{65537}}) {
    Frame f;
    std::vector<Rml::Vertex> vertices(count, V(0, 0));
    std::vector<int> indices;
    // Overlapping triangles that use every vertex.
    for (size_t i = 0; i + 2 < count; ++i) {
      indices.insert(indices.end(), {int(i), int(i + 1), int(i + 2)});
    }
    indices.push_back(0);  // a trailing index that makes no triangle
    const auto handle = f.render.CompileGeometry(vertices, indices);
    f.render.BeginFrame(f.context, 1280, 720);
    f.render.RenderGeometry(handle, {0, 0}, 0);
    f.render.EndFrame();
    const auto& batches = f.drawer.frames.at(0).batches;
    if (count == 65536) {
      ASSERT_EQ(batches.size(), 1u);
      // An unsplit batch keeps the index list as given, the trailing index included: 65534
      // triangles make 196602 indices, plus 1.
      EXPECT_EQ(batches[0].indices.size(), indices.size());
    } else {
      ASSERT_GT(batches.size(), 1u);
      size_t total = 0;
      for (const auto& b : batches) {
        EXPECT_LE(b.vertices.size(), 65536u);
        total += b.indices.size();
      }
      // Splitting goes triangle by triangle, so 65535 triangles give 196605 indices over all
      // batches.
      EXPECT_EQ(total, indices.size() - 1) << "the trailing index is dropped";
    }
    f.render.ReleaseGeometry(handle);
  }
}

TEST(RenderInterfaceTest, ColoursUnpremultiplyAndTransformsDivideByW) {
  // Colour is divided by alpha: 128 * 255 / 128 = 255 for red, and 64 gives 127.5, rounded to
  // 0x80. Alpha is packed in the top byte and red in the lowest, giving 0x800080FF.
  EXPECT_EQ(UnpremultipliedColour({128, 64, 0, 128}), 0x80008000u | 0xFFu);
  // With alpha 0 there is nothing to divide by, and the result is 0 whatever the colour was.
  EXPECT_EQ(UnpremultipliedColour({200, 10, 3, 0}), 0u);
  Frame f;
  std::vector<Rml::Vertex> vertices = {V(1, 2), V(3, 4), V(5, 6)};
  std::vector<int> indices = {0, 1, 2};
  const auto handle = f.render.CompileGeometry(vertices, indices);
  f.render.RenderGeometry(handle, {0, 0}, 0);  // outside a frame: dropped
  EXPECT_EQ(f.drawer.textures_made, 0u);
  Rml::Matrix4f m = Rml::Matrix4f::Identity();
  m.data()[15] = 0.0f;  // W = 0 for every point
  m.data()[12] = 10.0f;
  f.render.SetTransform(&m);
  f.render.BeginFrame(f.context, 1280, 720);
  f.render.RenderGeometry(handle, {1, 1}, 0);
  f.render.EndFrame();
  const auto& batch = f.drawer.frames.at(0).batches.at(0);
  // The draw offset is added before the transform: 1 + 1 + 10 = 12, and 2 + 1 = 3 for y. As W is
  // 0, the point is used undivided.
  EXPECT_FLOAT_EQ(batch.vertices[0].x, 12.0f);
  EXPECT_FLOAT_EQ(batch.vertices[0].y, 3.0f);
  // Geometry drawn without a texture gets a white one, made at the first draw inside a frame.
  EXPECT_EQ(f.drawer.textures_made, 1u) << "the white texture";
  f.render.ReleaseGeometry(handle);
}

TEST(RenderInterfaceTest, BuiltInTexturesAndRefusals) {
  Frame f;
  AssetFiles files;
  Rml::SetFileInterface(&files);
  Rml::Vector2i size;
  const auto background = f.render.LoadTexture(size, "generated/setup-background");
  ASSERT_NE(background, 0u);
  EXPECT_EQ(size, Rml::Vector2i(256, 144));
  const std::vector<uint8_t> pixels = SetupBackground();
  EXPECT_EQ((std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4)), (std::vector<uint8_t>{8, 15, 27, 255}));
  EXPECT_EQ(f.render.LoadTexture(size, "local/game-logo"), 0u);
  f.render.SetGameLogo(game_logo::Image{2, 1, std::vector<uint8_t>(8, 255)});
  // Loading twice shows that the logo's pixels are kept, so the texture can be made again after
  // its release.
  for (int i = 0; i < 2; ++i) {
    const auto logo = f.render.LoadTexture(size, "local/game-logo");
    EXPECT_NE(logo, 0u);
    EXPECT_EQ(size, Rml::Vector2i(2, 1));
    f.render.ReleaseTexture(logo);
  }
  f.render.SetGameLogo(std::nullopt);
  EXPECT_EQ(f.render.LoadTexture(size, "local/game-logo"), 0u);
  EXPECT_EQ(f.render.LoadTexture(size, "Generated/setup-background"), 0u);
  EXPECT_EQ(f.render.LoadTexture(size, "theme.rcss"), 0u) << "not an image";
  std::vector<Rml::byte> glyphs(2 * 2 * 4, 0);
  EXPECT_EQ(f.render.GenerateTexture(glyphs, {0, 2}), 0u);
  // A 2 by 2 image needs 16 bytes, so 15 are refused.
  EXPECT_EQ(f.render.GenerateTexture(Rml::Span<const Rml::byte>(glyphs.data(), glyphs.size() - 1), {2, 2}), 0u);
  const auto generated = f.render.GenerateTexture(glyphs, {2, 2});
  EXPECT_NE(generated, 0u);
  f.render.ReleaseTexture(generated);
  f.render.ReleaseTexture(0);
  f.render.ReleaseTexture(background);
  f.drawer.refuse_textures = true;
  EXPECT_EQ(f.render.LoadTexture(size, "generated/setup-background"), 0u);
  // Unhooks the local file interface before it goes out of scope, as RmlUi keeps just its address.
  Rml::SetFileInterface(nullptr);
}

}  // namespace
}  // namespace quenmark::menu
