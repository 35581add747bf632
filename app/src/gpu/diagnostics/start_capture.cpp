/*
 * Reads the guest memory a draw depends on twice, before and after, and keeps both readings in one
 * StartCapture. NewStartCapture creates the record, CaptureStartDraw fills the earlier readings
 * and CaptureStartOccurrence the later ones, using the staging address and hash the first pass
 * left there. The later pass therefore needs the same record that the earlier pass filled. In the
 * same way StartVariationBeforeDraw hands the record's variation step to CheckStartRun, and
 * CheckStartRestoreOfDraw passes that step on to the restore check.
 */
#include "gpu/diagnostics/start_capture.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "digest/sha256.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/diagnostics/start_words.h"

namespace gpu {
namespace {

constexpr std::uint32_t kPhysicalEnd = 0x20000000;
// Highest page at which a whole region still fits: 0x20000000 - 0x40000 = 0x1FFC0000.
constexpr std::uint32_t kLastStagingPage = kPhysicalEnd - kStartStagingBytes;

std::string Sha256Of(const std::vector<std::uint8_t>& bytes) { return Sha256Hex(bytes.data(), bytes.size()); }

// Slot 0 is read with false and slot 1 with true, the pairing CaptureStartOccurrence uses for
// ps_after and vs_after, so before and after can be matched.
void ReadBoundShaders(std::uint8_t* base, const StartScene& scene, std::array<StartShaderRead, 2>& shaders,
                      GuestReader read) {
  ReadStartShader(base, scene.shader_bindings[0], false, shaders[0], read);
  ReadStartShader(base, scene.shader_bindings[1], true, shaders[1], read);
}

}  // namespace

std::vector<std::uint8_t> CopyStartStaging(const std::uint8_t* base, std::uint32_t fetch_word1) {
  const std::uint32_t address = fetch_word1 & 0xFFFFF000;
  // Page 0x1FFC0000 is accepted, as its region ends at 0x1FFFFFFF; page 0x1FFC1000 is refused.
  // Callers detect a refusal by the size of the result.
  if (fetch_word1 >= kPhysicalEnd || address > kLastStagingPage) return {};
  return CopyGuestRange(base, address, kStartStagingBytes);
}

void CaptureStartDraw(std::uint8_t* base, const StartScene& scene, StartCapture& capture, GuestReader read) {
  if (!scene.loaded) return;
  const std::uint32_t word1 = scene.fetch_words[1];
  capture.staging_address = word1 & 0xFFFFF000;
  const std::vector<std::uint8_t> first = CopyStartStaging(base, word1);
  capture.staging_ok = first.size() == kStartStagingBytes;
  capture.staging_sha256 = capture.staging_ok ? Sha256Of(first) : std::string();
  ReadBoundShaders(base, scene, capture.shaders_before, read);
  ReadBoundShaders(base, scene, capture.shaders_before_again, read);
  // The second copy comes after the shader reads, which leaves time for a change to show. Testing
  // staging_ok first keeps two empty copies from counting as stable.
  capture.staging_stable = capture.staging_ok && CopyStartStaging(base, word1) == first;
  ReadStartScene(capture.scene_before, read, base);
}

void CaptureStartOccurrence(std::uint8_t* base, StartCapture& capture, GuestReader read) {
  // The shaders are looked up through the bindings just read, not the earlier ones, so a rebinding
  // shows up. If the scene cannot be read, ps_after and vs_after stay as they were.
  if (ReadStartScene(capture.scene_after, read, base)) {
    ReadStartShader(base, capture.scene_after.shader_bindings[0], false, capture.ps_after, read);
    ReadStartShader(base, capture.scene_after.shader_bindings[1], true, capture.vs_after, read);
  }
  // The stored address is already page aligned, so masking it again as a fetch word gives the same
  // page.
  const std::vector<std::uint8_t> after = CopyStartStaging(base, capture.staging_address);
  // The first copy is not kept, only its hash, so the comparison goes through SHA-256.
  capture.staging_unchanged =
      capture.staging_ok && after.size() == kStartStagingBytes && Sha256Of(after) == capture.staging_sha256;
}

void NewStartCapture(std::unique_ptr<StartCapture>& capture, std::unique_ptr<StartScene>& scene, bool matched) {
  capture = std::make_unique<StartCapture>();
  capture->matched = matched;
  scene = std::make_unique<StartScene>();
}

void StartVariationBeforeDraw(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, StartCapture& capture,
                              std::uint32_t guest_thread) {
  StartScene scene;
  if (capture.matched) ReadStartScene(scene);
  CheckStartRun(capture.variation_step, ctx, base, device, capture.matched, scene, guest_thread);
}

void CheckStartRestoreOfDraw(PPCContext& stop_context, std::uint8_t* base, StartCapture* capture,
                             std::uint64_t own_draw, const std::string& policy, std::uint32_t request_c0w) {
  // Without a capture the restore check still runs, on a default step; only the storing of its
  // result is skipped.
  const StartVariationApply step = capture != nullptr ? capture->variation_step : StartVariationApply{};
  std::string restore = CheckStartRestore(stop_context, base, stop_context.r3.u32, step, own_draw, request_c0w);
  if (capture == nullptr) return;
  capture->policy = policy;
  capture->variation = std::move(restore);
}

std::string StartShaderReadJson(const StartShaderRead& r, bool vertex) {
  return fmt::format(
      R"({{"stage":"{}","read":{},"binding":{},"metadata_address":{},"relative_metadata":{},"code_base":{},)"
      R"("physical":{},"metadata_words":[{}],"container_header_words":[{}],"bytes_hex":"{}"}})",
      vertex ? "vs" : "ps", r.read, r.binding, r.metadata_address, r.relative_metadata, r.code_base, r.physical,
      fmt::join(r.metadata_words, ","), fmt::join(r.container_header_words, ","), HexBytes(r.bytes));
}

}  // namespace gpu
