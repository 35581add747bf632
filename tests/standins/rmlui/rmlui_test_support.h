/*
 * Runs the library without a window or disk: documents come from an in-memory file table and
 * rendering goes to a recorder that keeps geometry, textures and draws for inspection. The fixture
 * installs these before Initialise and removes them after Shutdown. A test usually calls Load,
 * which stores the markup and shows the document, then Frame, and then reads element boxes or
 * looks up draws by position. Scissor and transform calls change the recorder's current state,
 * which each draw copies. Pointers to draws last only until the next Frame, which clears them.
 */
#pragma once
// Test doubles for the RmlUi stand-in: files from memory, a render interface
// that records every call, and a fixture that initialises the library with
// them and the Roboto fonts of the system.
#include <gtest/gtest.h>

#include <RmlUi/Core.h>
#include <rmlui_support/memory_files.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace rmlui_test {

inline const char* kFontDir = "/usr/share/fonts/truetype/roboto/unhinted/";

// A file that cannot be opened gives an empty vector, which callers take to mean that the font is
// not installed.
inline std::vector<Rml::byte> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<Rml::byte>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using rmlui_support::MemoryFiles;

// One recorded draw call, with the clip and transform that were in force at that moment, so that
// later state changes do not alter it.
struct Draw {
  Rml::CompiledGeometryHandle geometry;
  Rml::Vector2f translation;
  Rml::TextureHandle texture;
  bool scissor;
  Rml::Rectanglei region;
  std::optional<Rml::Matrix4f> transform;
};

class RecordingRenderer : public Rml::RenderInterface {
 public:
  struct Geometry {
    std::vector<Rml::Vertex> vertices;
    std::vector<int> indices;
  };
  // Live geometry only: entries are erased on release, so an empty map means that everything was
  // given back.
  std::map<Rml::CompiledGeometryHandle, Geometry> geometry;
  std::vector<Draw> draws;
  std::set<Rml::TextureHandle> generated;  // live textures from GenerateTexture
  std::map<Rml::TextureHandle, std::vector<Rml::byte>> generated_pixels;
  std::map<Rml::TextureHandle, std::string> loaded;  // live textures from LoadTexture
  std::vector<std::string> load_requests;
  std::vector<std::optional<Rml::Matrix4f>> transforms;  // every SetTransform call
  // Totals for the whole life of the recorder. Tests compare them with an earlier reading or
  // expect the count since start-up.
  int compiled = 0, released = 0, textures_released = 0;
  bool scissor = false;
  Rml::Rectanglei region;
  std::optional<Rml::Matrix4f> transform;
  std::map<std::string, Rml::Vector2i> images;  // sources LoadTexture knows

  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> i) override {
    ++compiled;
    // Geometry and textures draw from one counter that starts at 1. Handles are therefore not
    // reused, and 0 stays free to mean a failed load.
    Rml::CompiledGeometryHandle h = next_++;
    // The spans refer to the caller's memory, so the data is copied for inspection after the call.
    geometry[h] = {std::vector<Rml::Vertex>(v.begin(), v.end()), std::vector<int>(i.begin(), i.end())};
    return h;
  }
  void RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f t, Rml::TextureHandle tex) override {
    EXPECT_TRUE(geometry.count(g)) << "drawing released geometry";
    draws.push_back({g, t, tex, scissor, region, transform});
  }
  void ReleaseGeometry(Rml::CompiledGeometryHandle g) override {
    EXPECT_EQ(geometry.erase(g), 1u) << "releasing unknown geometry";
    ++released;
  }
  Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) override {
    // Recorded before the lookup, so failed requests are counted as well.
    load_requests.push_back(source);
    auto it = images.find(source);
    if (it == images.end()) return 0;
    dimensions = it->second;
    Rml::TextureHandle h = next_++;
    loaded[h] = source;
    return h;
  }
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> pixels, Rml::Vector2i dimensions) override {
    // Four bytes per pixel. Widening before the multiplication keeps the product out of int range
    // limits.
    EXPECT_EQ(pixels.size(), size_t(dimensions.x) * size_t(dimensions.y) * 4);
    Rml::TextureHandle h = next_++;
    generated.insert(h);
    generated_pixels[h] = std::vector<Rml::byte>(pixels.begin(), pixels.end());
    return h;
  }
  void ReleaseTexture(Rml::TextureHandle t) override {
    ++textures_released;
    // The handle must be live in exactly one of the two collections, so a second release of the
    // same texture is reported.
    bool known = generated.erase(t) + loaded.erase(t) == 1;
    generated_pixels.erase(t);
    EXPECT_TRUE(known) << "releasing unknown texture";
  }
  void EnableScissorRegion(bool enable) override { scissor = enable; }
  void SetScissorRegion(Rml::Rectanglei r) override { region = r; }
  // Null means no transform. The matrix is copied because only a pointer is passed in.
  void SetTransform(const Rml::Matrix4f* m) override {
    transform = m ? std::optional<Rml::Matrix4f>(*m) : std::nullopt;
    transforms.push_back(transform);
  }

  // Draws whose geometry came from glyph atlas pages.
  std::vector<Draw> TextDraws() const {
    std::vector<Draw> out;
    // Tells text apart by its texture being a live generated one, so a draw whose page has since
    // been released is not returned.
    for (auto& d : draws)
      if (generated.count(d.texture)) out.push_back(d);
    return out;
  }
  // Assumes four vertices for each glyph, as quads share their corners through the index list.
  size_t Quads(const Draw& d) const { return geometry.at(d.geometry).vertices.size() / 4; }
  // The first draw whose translation is at the element's corner.
  const Draw* DrawAt(float x, float y) const {
    // Searches in drawing order, so of several draws at one corner the bottom one is returned. The
    // pointer goes into draws and is invalid once that vector changes.
    for (auto& d : draws)
      if (std::abs(d.translation.x - x) < 0.01f && std::abs(d.translation.y - y) < 0.01f) return &d;
    return nullptr;
  }

 private:
  Rml::CompiledGeometryHandle next_ = 1;
};

class RmlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interfaces have to be in place before Initialise. The library gets plain pointers to
    // fixture members, which therefore have to outlive Shutdown.
    Rml::SetFileInterface(&files);
    Rml::SetRenderInterface(&renderer);
    Rml::SetSystemInterface(system_interface());
    ASSERT_TRUE(Rml::Initialise());
    context = Rml::CreateContext("test", {1280, 720}, nullptr, nullptr);
    ASSERT_NE(context, nullptr);
  }
  void TearDown() override {
    // Shutdown comes first because it still releases geometry and textures through the renderer.
    Rml::Shutdown();
    Rml::SetFileInterface(nullptr);
    Rml::SetRenderInterface(nullptr);
    Rml::SetSystemInterface(nullptr);
  }
  virtual Rml::SystemInterface* system_interface() { return nullptr; }

  bool LoadFont(const std::string& file, const std::string& family, int weight, bool fallback) {
    auto bytes = ReadFile(std::string(kFontDir) + file);
    if (bytes.empty()) return false;
    return Rml::LoadFontFace(Rml::Span<const Rml::byte>(bytes.data(), bytes.size()), 0, family,
                             Rml::Style::FontStyle::Normal, Rml::Style::FontWeight(weight), fallback);
  }

  Rml::ElementDocument* Load(const std::string& rml, const std::string& name = "doc.rml") {
    // Loading under a name used before replaces the stored markup. Nothing is laid out yet when
    // Load returns; that takes a Frame.
    files.files[name] = rml;
    Rml::ElementDocument* doc = context->LoadDocument(name);
    if (doc) doc->Show();
    return doc;
  }

  void Frame() {
    context->Update();
    // Cleared right before Render, so draws holds exactly one frame while the counters and live
    // handles carry on.
    renderer.draws.clear();
    context->Render();
  }

  MemoryFiles files;
  RecordingRenderer renderer;
  Rml::Context* context = nullptr;
};

}  // namespace rmlui_test
