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

bool Backend::Draw(const DrawRequest&, std::uint64_t& sequence, std::string& report) {
  sequence = 0;
  return NotBuilt(report);
}
void Backend::PrepareBatch(const std::vector<DrawRequest>&) {}

}  // namespace gpu::d3d12
