#pragma once
// What both backends derive from a draw request the same way: the description
// of its pipeline, and the upload of a texture that brings its bytes.

#include <cstdint>

#include "gpu/d3d12/backend_records.h"
#include "gpu/host/draw_request.h"
#include "gpu/host/pipeline_desc.h"

namespace gpu {

// The description of a draw's pipeline: its shaders and elements, the layout value and the block.
inline PipelineDesc DescribeDraw(const DrawRequest& request, std::uint64_t layout, const PipelineStateBlock& block) {
  PipelineDesc description;
  description.vertex_shader = request.vertex_shader;
  description.pixel_shader = request.pixel_shader;
  description.vertex_elements = request.vertex_elements;
  description.layout = layout;
  description.state = block;
  return description;
}

// The sampled-copy upload of a draw's texture with its subresources.
inline TextureUpload UploadOf(const DrawTexture& texture) {
  TextureUpload upload;
  upload.key = texture.key;
  upload.cube = texture.cube;
  upload.format = texture.format;
  upload.width = texture.width;
  upload.height = texture.height;
  upload.levels = texture.levels;
  upload.layout_fingerprint = texture.layout_fingerprint;
  upload.version = texture.version;
  upload.subresources = texture.subresources;
  return upload;
}

}  // namespace gpu
