// The slots this build of the Direct3D 12 backend does not carry out yet:
// each refuses with "native-d3d12-not-built" and changes nothing.

#include <fmt/format.h>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"

namespace gpu::d3d12 {
namespace {

bool NotBuilt(std::string& report) {
  report = fmt::format(R"({{"reason":"{}","hresult":{}}})", kNotBuilt, kEFail);
  return false;
}

}  // namespace

bool Backend::Attach(const quenmark::platform::NativeWindow&, std::string& report, const PresentOptions&) {
  return NotBuilt(report);
}
bool Backend::Detach(std::string& report) { return NotBuilt(report); }
bool Backend::Stage(std::uint32_t, std::int32_t& slot, std::string& report) {
  slot = -1;
  return NotBuilt(report);
}
bool Backend::Present(std::uint32_t, bool, std::vector<std::uint8_t>&, std::uint32_t& width, std::uint32_t& height,
                      std::string& report, bool* presented) {
  width = height = 0;
  if (presented != nullptr) *presented = false;
  return NotBuilt(report);
}
bool Backend::UploadUiTexture(std::uint32_t, std::uint32_t, std::uint32_t, const std::vector<std::uint8_t>&,
                              std::string& report) {
  return NotBuilt(report);
}
bool Backend::ReleaseUiTexture(std::uint32_t, std::string& report) { return NotBuilt(report); }
bool Backend::DrawUiFrame(UiFrame, std::string& report) { return NotBuilt(report); }
bool Backend::Draw(const DrawRequest&, std::uint64_t& sequence, std::string& report) {
  sequence = 0;
  return NotBuilt(report);
}
void Backend::PrepareBatch(const std::vector<DrawRequest>&) {}

}  // namespace gpu::d3d12
