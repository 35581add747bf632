/*
 * Reads tab-separated contract lines into a ShaderContract and compares the result with a device.
 * Parsing judges only the form of the lines; the check then works from the values
 * DescribeForContract gathered and makes no Vulkan calls itself. Capabilities, extensions and
 * binding kinds without a mapping here count as unmet, so a shader that needs a new one fails the
 * check until it is added.
 */
#include "gpu/vulkan/shader_contract.h"

#include <map>

#include "zuzir/rhi_vulkan.h"

namespace gpu::vulkan {
namespace {

constexpr std::size_t kDigestLength = 64;

// Keeps empty fields: two tabs in a row yield an empty field between them, and an empty line
// yields one empty field. The result therefore has at least one element, which lets the parser
// read f[0] untested. The views point into the caller's text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

// Digits only, at least one, at most 4294967295.
bool ParseNumber(std::string_view text, std::uint32_t& value) {
  if (text.empty()) return false;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the number is below 2^32 before the next multiplication and the
    // 64-bit value can't wrap, however long the text is.
    if (number > 0xFFFFFFFFull) return false;
  }
  value = static_cast<std::uint32_t>(number);
  return true;
}

bool HasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The known flag separates two kinds of false: a mapped capability the device lacks, and a name
// with no mapping, which the caller tags ":unmapped".
bool CapabilityMet(const std::string& name, const ContractDevice& device, bool& known) {
  known = true;
  if (name == "Shader" || name == "ImageQuery") return true;
  if (name == "Int64") return device.features.shaderInt64 == VK_TRUE;
  if (name == "ClipDistance") return device.features.shaderClipDistance == VK_TRUE;
  if (name == "StorageImageExtendedFormats") return device.features.shaderStorageImageExtendedFormats == VK_TRUE;
  if (name == "RuntimeDescriptorArray") return device.descriptor_indexing;
  if (name == "PhysicalStorageBufferAddresses") return device.buffer_device_address;
  known = false;
  return false;
}

}  // namespace

// The contract is cleared first and filled line by line, so after a false it may hold the lines
// read so far and must not be used. The reason is written only on failure.
bool ParseShaderContract(std::string_view text, ShaderContract& contract, std::string& reason) {
  contract = ShaderContract{};
  std::size_t start = 0;
  // The equal case lets an empty text, or the empty rest after a final newline, pass through once
  // as a line that matches no keyword.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    const std::vector<std::string_view> f = Fields(line);
    if (f[0] == "contract") {
      // Other field counts are skipped without a refusal; if no usable line sets the digest, the
      // test at the end refuses. The last of several such lines wins.
      if (f.size() == 2) contract.contract = std::string(f[1]);
    } else if (f[0] == "require") {
      if (f.size() != 3 || (f[1] != "capability" && f[1] != "extension")) {
        reason = "contract-require-line";
        return false;
      }
      (f[1] == "capability" ? contract.capabilities : contract.extensions).emplace_back(f[2]);
    } else if (f[0] == "binding") {
      ShaderContract::Binding binding;
      if (f.size() != 6 || !ParseNumber(f[2], binding.set) || !ParseNumber(f[3], binding.binding)) {
        reason = "contract-binding-line";
        return false;
      }
      binding.layout = std::string(f[1]);
      binding.kind = std::string(f[4]);
      binding.format = std::string(f[5]);
      contract.bindings.push_back(std::move(binding));
    } else if (f[0] == "push") {
      ShaderContract::PushRange range;
      if (f.size() != 5 || !ParseNumber(f[3], range.offset) || !ParseNumber(f[4], range.end) ||
          range.end < range.offset) {
        reason = "contract-push-line";
        return false;
      }
      range.layout = std::string(f[1]);
      range.label = std::string(f[2]);
      contract.push_ranges.push_back(std::move(range));
    }
    if (end == text.size()) break;
  }
  // Only the digest's length is tested, not its characters. Extensions and push ranges may be
  // absent.
  if (contract.contract.size() != kDigestLength || contract.capabilities.empty() || contract.bindings.empty()) {
    reason = "contract-absent";
    return false;
  }
  return true;
}

ContractDevice DescribeForContract(const zuzir::RenderDevice& device) {
  ContractDevice described;
  vkGetPhysicalDeviceFeatures(device.physicalDevice(), &described.features);
  described.limits = device.physicalDeviceProperties().limits;
  described.descriptor_indexing = device.descriptorIndexing();
  described.buffer_device_address = device.bufferDeviceAddress();
  VkFormatProperties properties{};
  vkGetPhysicalDeviceFormatProperties(device.physicalDevice(), VK_FORMAT_A2B10G10R10_UNORM_PACK32, &properties);
  described.storage_rgb10a2 = (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
  return described;
}

std::vector<std::string> CheckShaderContract(const ShaderContract& contract, const ContractDevice& device) {
  std::vector<std::string> missing;
  for (const std::string& name : contract.capabilities) {
    bool known = false;
    if (!CapabilityMet(name, device, known)) missing.push_back("capability:" + name + (known ? "" : ":unmapped"));
  }
  for (const std::string& name : contract.extensions) {
    if (name == "SPV_EXT_descriptor_indexing") {
      if (!device.descriptor_indexing) missing.push_back("extension:" + name);
    } else if (name == "SPV_KHR_physical_storage_buffer") {
      if (!device.buffer_device_address) missing.push_back("extension:" + name);
    } else {
      missing.push_back("extension:" + name + ":unmapped");
    }
  }
  std::map<std::string, std::uint64_t> set_counts;  // ordered byte-wise by layout name
  for (const ShaderContract::Binding& b : contract.bindings) {
    std::uint64_t& count = set_counts[b.layout];
    // A layout needs its highest set index plus one, gaps included: sets 0 and 3 count as 4. In 64
    // bits, index 4294967295 doesn't wrap to 0.
    count = std::max<std::uint64_t>(count, std::uint64_t{b.set} + 1);
    const std::string prefix = "binding:" + b.layout + ":" + std::to_string(b.set) + ":" + std::to_string(b.binding);
    // Runtime arrays are caught before the kinds are compared by name, so descriptor indexing
    // alone decides for them.
    if (b.kind.size() > 1 && HasSuffix(b.kind, "[]")) {
      if (!device.descriptor_indexing) missing.push_back(prefix + ":descriptor-indexing");
    } else if (b.kind == "sampler" || b.kind == "sampled-image") {
    } else if (b.kind == "storage-image") {
      if (b.format != "Rgb10A2") {
        missing.push_back(prefix + ":storage-format-unmapped");
      } else if (!device.storage_rgb10a2) {
        missing.push_back(prefix + ":storage-format");
      }
    } else if (b.kind == "uniform-buffer") {
      // For uniform buffers the format field carries the size in bytes; text that isn't a number
      // counts as unmet.
      std::uint32_t size = 0;
      if (!ParseNumber(b.format, size) || size > device.limits.maxUniformBufferRange) {
        missing.push_back(prefix + ":uniform-range");
      }
    } else {
      missing.push_back(prefix + ":type-unmapped");
    }
  }
  for (const auto& [layout, count] : set_counts) {
    if (count > device.limits.maxBoundDescriptorSets) missing.push_back("layout:" + layout + ":descriptor-sets");
  }
  for (const ShaderContract::PushRange& range : contract.push_ranges) {
    // Because end is one past the last byte, a range ending at 128 still fits a limit of 128.
    if (range.end > device.limits.maxPushConstantsSize) missing.push_back("push:" + range.layout + ":" + range.label);
  }
  return missing;
}

}  // namespace gpu::vulkan
