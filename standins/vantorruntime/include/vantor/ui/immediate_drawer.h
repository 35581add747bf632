// The immediate-mode drawer: textures, batches of vertices and 16-bit indices,
// and indexed draws with an optional scissor rectangle, in the coordinate
// space given to Begin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantor::ui {

class Presenter;
class UIDrawContext;

// 20 bytes: position, texture coordinates, colour (red in the lowest byte,
// then green, blue, alpha; straight alpha).
struct ImmediateVertex {
  float x = 0.0f;
  float y = 0.0f;
  float u = 0.0f;
  float v = 0.0f;
  uint32_t color = 0xFFFFFFFFu;
};
static_assert(sizeof(ImmediateVertex) == 20);

enum class ImmediatePrimitiveType : uint32_t { kLines = 0, kTriangles = 1 };

enum class ImmediateTextureFilter : uint32_t { kNearest = 0, kLinear = 1 };

struct ImmediateDrawBatch {
  const ImmediateVertex* vertices = nullptr;
  uint32_t vertex_count = 0;
  const uint16_t* indices = nullptr;  // null: draws take the vertices in order
  uint32_t index_count = 0;
};

class ImmediateTexture {
 public:
  ImmediateTexture(uint32_t width, uint32_t height) : width_(width), height_(height) {}
  virtual ~ImmediateTexture() = default;
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  uint32_t width_;
  uint32_t height_;
};

struct ImmediateDraw {
  ImmediatePrimitiveType primitive_type = ImmediatePrimitiveType::kTriangles;
  uint32_t count = 0;        // indices (or vertices without indices)
  uint32_t index_offset = 0;  // first index
  uint32_t base_vertex = 0;
  ImmediateTexture* texture = nullptr;  // null: white
  bool scissor = false;
  // Scissor edges in the coordinate space: pixels with left <= x < right and
  // top <= y < bottom are kept.
  float scissor_left = 0.0f;
  float scissor_top = 0.0f;
  float scissor_right = 0.0f;
  float scissor_bottom = 0.0f;
};

class ImmediateDrawer {
 public:
  virtual ~ImmediateDrawer();

  // Pixels: tightly packed RGBA8 rows (may be null for a texture to fill
  // later). Textures stay usable across frames until destroyed.
  virtual std::unique_ptr<ImmediateTexture> MakeTexture(uint32_t width, uint32_t height,
                                                        ImmediateTextureFilter filter, bool repeat,
                                                        const uint8_t* data) = 0;
  // Starts a frame; the base records the context and the coordinate space.
  virtual void Begin(UIDrawContext& context, float coordinate_space_width, float coordinate_space_height);
  // The batch's arrays stay valid until EndBatch returns.
  virtual void BeginBatch(const ImmediateDrawBatch& batch) = 0;
  virtual void DrawIndexed(const ImmediateDraw& draw) = 0;
  virtual void EndBatch() = 0;
  virtual void End();
  // Told when a presenter attaches or goes away.
  virtual void OnEnterPresenter() {}
  virtual void OnLeavePresenter() {}

  void SetPresenter(Presenter* presenter);
  Presenter* presenter() const { return presenter_; }
  UIDrawContext* draw_context() const { return draw_context_; }
  float coordinate_space_width() const { return coordinate_space_width_; }
  float coordinate_space_height() const { return coordinate_space_height_; }

 private:
  Presenter* presenter_ = nullptr;
  UIDrawContext* draw_context_ = nullptr;
  float coordinate_space_width_ = 0.0f;
  float coordinate_space_height_ = 0.0f;
};

// Makes immediate drawers for a graphics system's presenter.
class ImmediateDrawerFactory {
 public:
  virtual ~ImmediateDrawerFactory() = default;
  virtual std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() = 0;
};

// Records every call, for tests of code that draws through the interface.
class RecordingImmediateDrawer final : public ImmediateDrawer {
 public:
  struct Texture : ImmediateTexture {
    Texture(uint32_t w, uint32_t h, ImmediateTextureFilter f, bool r, std::vector<uint8_t> p, uint64_t i)
        : ImmediateTexture(w, h), filter(f), repeat(r), pixels(std::move(p)), id(i) {}
    ImmediateTextureFilter filter;
    bool repeat;
    std::vector<uint8_t> pixels;
    uint64_t id;
  };
  struct Draw {
    ImmediateDraw draw;
    size_t batch = 0;  // index into batches
  };
  struct Batch {
    std::vector<ImmediateVertex> vertices;
    std::vector<uint16_t> indices;
    bool had_indices = false;
  };
  struct Frame {
    float width = 0.0f;
    float height = 0.0f;
    int32_t target_width = 0;
    int32_t target_height = 0;
    std::vector<Batch> batches;
    std::vector<Draw> draws;
  };

  std::unique_ptr<ImmediateTexture> MakeTexture(uint32_t width, uint32_t height, ImmediateTextureFilter filter,
                                                bool repeat, const uint8_t* data) override;
  void Begin(UIDrawContext& context, float width, float height) override;
  void BeginBatch(const ImmediateDrawBatch& batch) override;
  void DrawIndexed(const ImmediateDraw& draw) override;
  void EndBatch() override;
  void End() override;

  // Finished frames, oldest first; calls outside Begin/End are counted apart.
  std::vector<Frame> frames;
  uint64_t textures_made = 0;
  uint64_t calls_outside_frame = 0;
  // When set, MakeTexture answers none (to test refusal paths).
  bool refuse_textures = false;

 private:
  bool in_frame_ = false;
  bool in_batch_ = false;
  Frame current_;
};

}  // namespace vantor::ui
