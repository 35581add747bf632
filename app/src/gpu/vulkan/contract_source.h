#pragma once
// Where Initialize reads the shader contract: the index text of the embedded
// Vulkan shader package. Tests may hand in another text.

#include <functional>
#include <string>

namespace gpu::vulkan {

// The contract text, or false with the package reader's reason.
bool ReadContractText(std::string& text, std::string& error);

// Replaces the source for the backends initialized afterwards (null restores
// the embedded package). For tests only.
using ContractSource = std::function<bool(std::string& text, std::string& error)>;
void SetContractSourceForTests(ContractSource source);

}  // namespace gpu::vulkan
