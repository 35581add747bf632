#pragma once
// The answers of the frontend session operations that both backends give in
// the same words.

#include <cstdint>
#include <string>

namespace gpu {

// AdvanceFrontend's answer for a checked, cold frontend record.
std::string FrontendAdmittedReport(std::uint64_t session, std::uint64_t epoch, std::uint64_t owner_thread);
// ReleaseFrontend's answer.
std::string FrontendReleasedReport(std::uint64_t session);

}  // namespace gpu
