/*
 * Makes synthetic test pictures and drives the FXAA output pass over them. The picture builders
 * compute each pixel's colour and hand it to one quantizing store, which also puts luma in alpha.
 * The pass object borrows a State and records into its open batch: a shader is registered by name,
 * Upload fills the source and sizes the target, Record adds the dispatch, Finish submits, and Read
 * copies the target back. Upload has to come before Record and Read, because both use the images
 * and sizes it sets.
 */
#include "fxaa_pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "gpu/vulkan/barriers.h"
#include "gpu/vulkan/holders.h"
#include "gpu/vulkan/refusal.h"

namespace gpu::vulkan::test {
namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

std::uint16_t Unorm16(float value) {
  return static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 65535.0f));
}

// Stores a colour as the gamma pass does: each channel through the identity
// ramp's 10-bit steps, luma from the stepped colour.
void Put(FxaaImage& image, std::uint32_t x, std::uint32_t y, float r, float g, float b) {
  std::array<float, 3> c{r, g, b};
  // Two roundings, to 8 bits and then to 10: 0.2 becomes 51, then 51 * 1023 / 255 = 204.6 becomes
  // 205, and the stored value is 205 / 1023, about 0.2004.
  for (float& v : c) v = std::round(std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f) * 1023.0f / 255.0f) / 1023.0f;
  const float luma = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
  // There is no bounds check: x and y must lie inside the image, and rgba must already have its
  // full size.
  std::uint16_t* at = &image.rgba[(std::size_t{y} * image.width + x) * 4];
  at[0] = Unorm16(c[0]), at[1] = Unorm16(c[1]), at[2] = Unorm16(c[2]), at[3] = Unorm16(luma);
}

FxaaImage Blank() {
  FxaaImage image;
  image.width = kWidth;
  image.height = kHeight;
  image.rgba.resize(std::size_t{kWidth} * kHeight * 4);
  return image;
}

std::uint32_t Hash(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return h ^ (h >> 12);
}

}  // namespace

FxaaImage StandInFrame() {
  FxaaImage image = Blank();
  // Pixel rectangles of the quad and the badge from their clip-space corners.
  const auto column = [](float clip) { return static_cast<std::uint32_t>(std::lround((clip + 1.0f) * 0.5f * kWidth)); };
  // Clip y points up and rows count down, hence 1 - clip. The quad spans columns 384 to 896 and
  // rows 104 to 616, so 64 texels cover 512 pixels; the badge spans columns 32 to 128 and rows 18
  // to 108.
  const auto row = [](float clip) { return static_cast<std::uint32_t>(std::lround((1.0f - clip) * 0.5f * kHeight)); };
  struct Rect {
    std::uint32_t x0, y0, x1, y1;
  };
  const Rect quad{column(-0.4f), row(0.7111111f), column(0.4f), row(-0.7111111f)};
  const Rect badge{column(-0.95f), row(0.95f), column(-0.80f), row(0.70f)};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      float r = 0.2f, g = 0.2f, b = 0.2f;
      for (const Rect& rect : {quad, badge}) {
        // Right and bottom edges are exclusive. Passing this test also keeps the unsigned
        // differences x - x0 and y - y0 below from wrapping.
        if (x < rect.x0 || x >= rect.x1 || y < rect.y0 || y >= rect.y1) continue;
        // The texture's texel (u, v) holds red 4u, green 4v, blue 0x80 (of
        // 255), filtered bilinearly over the rectangle.
        const float u = std::clamp((x - rect.x0 + 0.5f) / (rect.x1 - rect.x0) * 64.0f - 0.5f, 0.0f, 63.0f);
        // Texel centres sit at half steps: the quad's first row gives 0.5 / 512 * 64 - 0.5 =
        // -0.4375, clamped to 0. As the texels form a linear ramp, evaluating it at a fractional
        // coordinate equals bilinear filtering.
        const float v = std::clamp((y - rect.y0 + 0.5f) / (rect.y1 - rect.y0) * 64.0f - 0.5f, 0.0f, 63.0f);
        r = 4.0f * u / 255.0f, g = 4.0f * v / 255.0f, b = 0.5f * 128.0f / 255.0f;
      }
      Put(image, x, y, r, g, b);
    }
  }
  return image;
}

FxaaImage HighContrastChart() {
  FxaaImage image = Blank();
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      float r = 0, g = 0, b = 0;
      if (x < 320) {
        // A checkerboard of 6-pixel squares, rotated by a small angle in the
        // lower half so its edges step.
        const float u = y < 360 ? fx : fx * 0.97f + fy * 0.24f, v = y < 360 ? fy : fy * 0.97f - fx * 0.24f;
        const bool light = (static_cast<int>(std::floor(u / 6)) + static_cast<int>(std::floor(v / 6))) % 2 != 0;
        r = g = b = light ? 1.0f : 0.0f;
      } else if (x < 640) {
        // A white disc on black with a red ring, and one-pixel lines.
        const float d = std::hypot(fx - 480, fy - 360);
        r = g = b = d < 120 ? 1.0f : 0.0f;
        if (d >= 130 && d < 134) r = 1, g = 0, b = 0;
        if (x % 37 == 0 || y % 41 == 0) r = g = b = 0.9f;
      } else if (x < 960) {
        // Stripes at slopes of 1/9, 1/3, 1 and 3, in colour.
        const float slopes[4] = {1.0f / 9, 1.0f / 3, 1.0f, 3.0f};
        const float slope = slopes[y / 180];
        // The quotient goes negative where slope * x exceeds y, and % can then yield -1, which the
        // test against 0 still catches. At (640, 540) with slope 3 the floor is -99, an odd stripe
        // that counts as on.
        const bool on = static_cast<int>(std::floor((fy - slope * fx) / 14)) % 2 != 0;
        r = on ? 0.9f : 0.1f, g = on ? 0.8f : 0.3f, b = on ? 0.2f : 0.7f;
      } else if (y < 360) {
        // Hashed colour noise: sub-pixel contrast everywhere.
        const std::uint32_t h = Hash(x, y);
        r = (h & 0xFF) / 255.0f, g = ((h >> 8) & 0xFF) / 255.0f, b = ((h >> 16) & 0xFF) / 255.0f;
      } else {
        // Steps of luma around the thresholds on a dark and a light ground.
        const float ground = x < 1120 ? 0.05f : 0.7f;
        // Integer division makes bands of 30 rows: the first has a step of 0 and is flat, the
        // twelfth reaches 0.22, so the light ground peaks at 0.92 without clipping.
        const float step = 0.02f * static_cast<float>((y - 360) / 30);
        r = g = b = ((x / 10 + y / 10) % 2 != 0) ? ground + step : ground;
      }
      Put(image, x, y, r, g, b);
    }
  }
  return image;
}

bool FxaaPass::AddShader(const std::string& name, const std::vector<std::uint8_t>& spirv, std::string& report) {
  if (!state_.EnsureOutputLayouts(report)) return false;
  const VkDevice vk = state_.device->vkDevice();
  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = spirv.size();
  module_info.pCode = reinterpret_cast<const std::uint32_t*>(spirv.data());
  VkShaderModule module = VK_NULL_HANDLE;
  VkResult result = vkCreateShaderModule(vk, &module_info, nullptr, &module);
  if (result != VK_SUCCESS) return WriteRefusal(report, "test-fxaa-module", result);
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = state_.output_layouts[2];
  VkPipeline pipeline = VK_NULL_HANDLE;
  result = vkCreateComputePipelines(vk, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  // A module is needed only while the pipeline is created; destroying it before the check covers
  // the failure path too.
  vkDestroyShaderModule(vk, module, nullptr);
  if (result != VK_SUCCESS) return WriteRefusal(report, "test-fxaa-pipeline", result);
  state_.output_compute_pipelines[name] = pipeline;
  return true;
}

bool FxaaPass::Upload(const FxaaImage& image, std::string& report) {
  if (!state_.EnsureOutputLayouts(report)) return false;
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!state_.OpenBatch(reason, result)) return WriteRefusal(report, reason, result);
  const VkDeviceSize bytes = image.rgba.size() * sizeof(std::uint16_t);
  std::shared_ptr<VmaBuffer> staging;
  result = CreateVmaBuffer(state_.Allocator(), bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                           VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT, staging);
  if (result != VK_SUCCESS) return WriteRefusal(report, "test-fxaa-staging", result);
  std::memcpy(staging->mapped, image.rgba.data(), bytes);
  // Memory that is not host-coherent needs this flush before the device can see the copied pixels.
  vmaFlushAllocation(state_.Allocator(), staging->allocation, 0, VK_WHOLE_SIZE);
  // Drops the previous source together with its sync state, which would otherwise describe the old
  // image when the barrier below uses it.
  source_ = ImageTarget{};
  result = CreateImage(state_.Allocator(), VK_FORMAT_R16G16B16A16_UNORM, image.width, image.height, 1, false,
                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_TYPE_2D, source_.image);
  if (result != VK_SUCCESS) return WriteRefusal(report, "test-fxaa-source", result);
  source_.width = image.width;
  source_.height = image.height;
  source_.format = VK_FORMAT_R16G16B16A16_UNORM;
  if (!state_.EnsureOutputTarget(target_, image.width, image.height, VK_FORMAT_A2B10G10R10_UNORM_PACK32, true,
                                 report)) {
    return false;
  }
  const VkCommandBuffer cmd = state_.open_batch.list->vkCommandBuffer();
  ImageBarrier(cmd, source_.image->image, VK_IMAGE_ASPECT_COLOR_BIT, source_.sync, kTransferDestination, true);
  VkBufferImageCopy region{};
  // The zeroed bufferRowLength and bufferImageHeight mean tightly packed rows, which is how rgba
  // is laid out.
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {image.width, image.height, 1};
  vkCmdCopyBufferToImage(cmd, staging->buffer, source_.image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  // The device reads the staging buffer only after submission, so the batch shares its ownership
  // until then.
  state_.open_batch.keep_alive.push_back(staging);
  return Finish(report);
}

bool FxaaPass::Record(const char* shader, std::string& report) {
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!state_.OpenBatch(reason, result)) return WriteRefusal(report, reason, result);
  const std::uint32_t w = source_.width, h = source_.height;
  float inverse[2] = {1.0f / static_cast<float>(w), 1.0f / static_cast<float>(h)};
  // Words 0 and 1 hold the size as integers, words 2 and 3 the reciprocals as float bits, and the
  // other eight stay zero. The memcpy keeps the bits; converting 1 / 1280 to an integer would
  // store 0.
  std::array<std::uint32_t, 12> push{w, h};
  std::memcpy(&push[2], inverse, sizeof inverse);
  return state_.RunOutputPass(source_, target_.image->image, target_.sync, w, h, VK_FORMAT_A2B10G10R10_UNORM_PACK32,
                              shader, 2, push, VK_NULL_HANDLE, 0, report);
}

bool FxaaPass::Finish(std::string& report) { return state_.WaitForIdle(true, report); }

bool FxaaPass::Read(std::vector<std::uint32_t>& pixels, std::string& report) {
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {target_.width, target_.height, 1};
  // An A2B10G10R10 pixel is one 32-bit word, so 1280 x 720 needs 3,686,400 bytes; the first factor
  // is widened to keep the product in 64 bits.
  const VkDeviceSize bytes = VkDeviceSize{target_.width} * target_.height * 4;
  std::uint64_t sequence = 0;
  std::shared_ptr<VmaBuffer> buffer;
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!state_.ReadImage(target_.image->image, target_.sync, bytes, region, sequence, buffer, reason, result)) {
    return WriteRefusal(report, reason, result);
  }
  pixels.resize(bytes / 4);
  std::memcpy(pixels.data(), buffer->mapped, bytes);
  return true;
}

}  // namespace gpu::vulkan::test
