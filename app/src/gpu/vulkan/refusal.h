#pragma once
// The one shape of the Vulkan backend's refusals that carry no outcome word:
// {"reason":"<code>","vk_result":<signed>}.

#include <cstdint>
#include <string>
#include <string_view>

namespace gpu::vulkan {

inline constexpr std::int32_t kVkUnknown = -13;  // VK_ERROR_UNKNOWN

// Replaces the report with the refusal and answers false.
bool WriteRefusal(std::string& report, std::string_view reason, std::int64_t vk_result);

// The same with the operation's outcome word first: {"<word>":false,"reason":...,"vk_result":...}.
bool WriteOutcomeRefusal(std::string& report, std::string_view outcome, std::string_view reason,
                         std::int64_t vk_result);

}  // namespace gpu::vulkan
