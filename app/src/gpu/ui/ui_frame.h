#pragma once
// One frame of overlay geometry, handed from the interface layer to the
// backend's overlay pass.

#include <array>
#include <cstdint>
#include <vector>

namespace gpu {

struct UiVertex {
  float x = 0.0f;
  float y = 0.0f;
  float u = 0.0f;
  float v = 0.0f;
  std::uint8_t color[4] = {0, 0, 0, 0};
};
static_assert(sizeof(UiVertex) == 20);

struct UiDraw {
  std::uint32_t texture = 0;  // 0: the backend's white texture
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
  std::int32_t vertex_offset = 0;  // added to every index
  bool scissor = false;
  std::array<float, 4> scissor_rect{};  // left, top, right, bottom in canvas units
};

struct UiFrame {
  std::array<float, 2> canvas{};  // width, height
  std::vector<UiVertex> vertices;
  std::vector<std::uint16_t> indices;
  std::vector<UiDraw> draws;
};

}  // namespace gpu
