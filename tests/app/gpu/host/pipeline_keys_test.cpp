// The pipeline keys are a stored format: the built-in list holds keys made by
// them, so these values must never move.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/host/draw_request.h"
#include "gpu/host/pipeline_keys.h"

namespace gpu {
namespace {

using Words = std::array<std::uint32_t, PipelineStateBlock::kWords>;

// Takes each stored row through both overloads of HashPipelineDesc, the one with loose arguments
// and the one with a filled PipelineDesc, so the two cannot drift apart unnoticed.
TEST(PipelineKeys, TheListsTellingRowsHashToTheirStoredKeys) {
  struct Row {
    const char* vs;
    const char* ps;
    std::uint64_t layout;
    Words block;
    std::uint64_t key;
  };
  // The second and fourth rows share vertex shader, layout and block and differ just in "+spec2"
  // against "+spec8", yet their keys differ: the variant suffix is part of the hashed name.
  const Row rows[] = {
      {"vs-000531B5", "ps-002C5E01", 0x657e71664cad2e36ull,
       {65537, 15, 0, 0, 3, 0, 0, 1, 1, 0, 3, 0, 0, 7, 7, 255, 255, 0, 1, 0, 0}, 0x3910c49d29a4fabeull},
      {"vs-000D8099", "ps-002FB46D+spec2", 0x98f0d0b5444dfcddull,
       {1, 15, 1, 0, 6, 0, 0, 1, 4, 1, 3, 1, 0, 7, 7, 255, 255, 0, 1, 0, 0}, 0x748bac1f824a6464ull},
      {"vs-00051499", "depth-only", 0x4c75dbec21daa340ull,
       {65537, 0, 0, 0, 6, 0, 0, 1, 1, 1, 3, 0, 1, 135, 135, 63, 63, 1, 0, 0, 0}, 0x5240386ce55c764dull},
      {"vs-000D8099", "ps-002FB46D+spec8", 0x98f0d0b5444dfcddull,
       {1, 15, 1, 0, 6, 0, 0, 1, 4, 1, 3, 1, 0, 7, 7, 255, 255, 0, 1, 0, 0}, 0xcefb5dfafc0f6eceull},
  };
  for (const Row& row : rows) {
    const PipelineStateBlock block = PipelineStateBlock::FromWords(row.block);
    // The round trip through FromWords and Words must keep the 21 words in order, because the hash
    // is taken over a block built this way.
    EXPECT_EQ(block.Words(), row.block);
    EXPECT_EQ(HashPipelineDesc(row.vs, row.ps, row.layout, block), row.key) << row.vs << " " << row.ps;
    PipelineDesc description;
    description.vertex_shader.name = row.vs;
    description.pixel_shader.name = row.ps;
    description.layout = row.layout;
    description.state = block;
    EXPECT_EQ(HashPipelineDesc(description), row.key);
    EXPECT_NE(HashShaderPair(description), row.key) << "the pair key leaves the block out";
  }
}

TEST(PipelineKeys, LayoutValuesHashTheElementsInOrder) {
  // These two elements give 0x657e71664cad2e36, the layout value of the first row in the test
  // above. A change to the element hash therefore also invalidates stored pipeline keys.
  const std::vector<VertexElement> record0 = {{"POSITION", 0, 7, 0, 0}, {"TEXCOORD", 0, 17, 0, 12}};
  EXPECT_EQ(HashVertexElements(record0), 0x657e71664cad2e36ull);
  // With no elements the hash stays at its start value, the 64-bit FNV offset basis.
  EXPECT_EQ(HashVertexElements(std::vector<VertexElement>{}), 0xcbf29ce484222325ull);
  const std::vector<VertexElement> swapped = {record0[1], record0[0]};
  EXPECT_NE(HashVertexElements(swapped), 0x657e71664cad2e36ull);
  // An empty vertex shader name still feeds the separator.
  EXPECT_NE(HashShaderPair("", "", 0), kFnvOffsetBasis);
  EXPECT_EQ(HashShaderPair("", "", 0), HashShaderPair("", "", 0));
}

TEST(PipelineKeys, TheBlockIsFilledFromTheRequestAndTheTargets) {
  DrawRequest request;
  request.blend_control = 0x00010001;
  request.color_write_mask = 0xF;
  request.depth_enable = 3;  // only bit 0 counts
  // Bit 0 of 2 is clear, so the fourth expected word is 0, while the 3 in depth_enable gives a
  // third word of 1.
  request.depth_write = 2;
  request.depth_function = 6;
  request.cull_front = 0;
  request.cull_back = 1;
  request.front_counter_clockwise = 1;
  request.alpha_to_coverage = 1;
  request.stencil_enable = 1;
  request.front_stencil = 7;
  request.back_stencil = 135;
  request.stencil_read_mask = 255;
  request.stencil_write_mask = 63;
  request.depth_only = 1;
  request.depth_bias = -2;
  request.slope_scaled_depth_bias = 1.5f;
  request.primitive_type = 1;
  PipelineStateBlock block;
  // A leftover value: 99 appears nowhere in the expected words, so the fill has to overwrite what
  // the block held before.
  block.no_pixel_shader = 99;
  ASSERT_TRUE(FillPipelineState(request, 4, 1, 0, block));
  // The signed bias and the float slope are kept as raw 32-bit patterns: -2 becomes 0xFFFFFFFE and
  // 1.5f becomes 0x3FC00000.
  const Words expected = {0x00010001, 15, 1, 0, 6, 0, 1, 1, 4, 1, 3, 1, 1, 7, 135, 255, 63, 1, 0,
                          static_cast<std::uint32_t>(-2), std::bit_cast<std::uint32_t>(1.5f)};
  EXPECT_EQ(block.Words(), expected);
  request.primitive_type = 2;
  // The same block is used again on purpose. A refused primitive type returns false, but the block
  // is still written: the topology is reset to 0 and the new color target is stored, so a caller
  // has to look at the result and not at the block.
  EXPECT_FALSE(FillPipelineState(request, 1, 0, 1, block));
  EXPECT_EQ(block.topology_type, 0u);
  EXPECT_EQ(block.color_target, 1u);
}

}  // namespace
}  // namespace gpu
