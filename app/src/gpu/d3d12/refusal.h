#pragma once
// The refusal shapes of the Direct3D 12 backend. HRESULTs are written as
// unsigned 32-bit decimals.

#include <cstdint>
#include <string>
#include <string_view>

namespace gpu::d3d12 {

inline constexpr std::uint32_t kEFail = 0x80004005u;
inline constexpr std::uint32_t kEAbort = 0x80004004u;

inline std::uint32_t Unsigned(std::int32_t hresult) { return static_cast<std::uint32_t>(hresult); }

// {"<outcome>":false,"reason":"<code>","hresult":<unsigned>}; answers false.
bool WriteRefusal(std::string& report, std::string_view outcome, std::string_view reason, std::uint32_t hresult);

// Initialize's form: {"operation":"<code>","hresult":N,"hresult_failed":B,"readiness_criteria_met":false}.
bool WriteInitializeRefusal(std::string& report, std::string_view operation, std::uint32_t hresult);

// A requested text for a report: at most 256 bytes; bytes 0 to 31 become "?",
// backslash and quote are escaped; an invalid UTF-8 sequence becomes "?" so
// the report stays JSON; other bytes are copied.
std::string EscapeRequested(std::string_view text);

}  // namespace gpu::d3d12
