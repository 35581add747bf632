#pragma once
// A compiled test shader read from its build folder, as a module a pipeline
// description shares.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace gpu::vulkan::test {

inline std::shared_ptr<const std::vector<std::uint8_t>> ReadShaderFile(const std::string& folder, const char* name) {
  std::ifstream in(folder + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

}  // namespace gpu::vulkan::test
