#pragma once
// The start probe's capture of one start draw: the scene record, the bound
// shader objects and the 256 KiB region the atlas fetch points at, read before
// the title's own draw routine runs and again after it, so the probe can tell
// whether the routine changed what the draw uses.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "gpu/diagnostics/start_recognition.h"
#include "gpu/diagnostics/start_scene.h"
#include "gpu/diagnostics/start_variation.h"

namespace gpu {

// Bytes of the region copied at the atlas fetch's page.
inline constexpr std::uint32_t kStartStagingBytes = 0x40000;

// One captured start draw, owned by the draw's capture.
struct StartCapture {
  bool matched = false;
  StartScene scene_before;
  StartScene scene_after;
  std::array<StartShaderRead, 2> shaders_before;  // pixel, vertex
  std::array<StartShaderRead, 2> shaders_before_again;
  StartShaderRead ps_after;
  StartShaderRead vs_after;
  std::uint32_t staging_address = 0;
  std::string staging_sha256;
  bool staging_ok = false;
  bool staging_stable = false;
  bool staging_unchanged = false;
  StartVariationApply variation_step;
  std::string policy = "null";
  std::string variation = "null";
};

// Before the title's draw routine; nothing when `scene` is not loaded. Scene
// and shader objects are read through `read`.
void CaptureStartDraw(std::uint8_t* base, const StartScene& scene, StartCapture& capture,
                      GuestReader read = ReadCheckedGuest);
// After the title's draw routine.
void CaptureStartOccurrence(std::uint8_t* base, StartCapture& capture, GuestReader read = ReadCheckedGuest);
// The region at the atlas fetch's page (fetch constant 0 word 1); empty when
// it leaves guest physical memory.
std::vector<std::uint8_t> CopyStartStaging(const std::uint8_t* base, std::uint32_t fetch_word1);

// What draw translation calls around a captured draw: a fresh record and
// scene (the previous draw's go); the variation step on the scene read only
// for a start draw; after translation, the restore with the request's c0.w,
// keeping the policy text and the restore record with the start record.
void NewStartCapture(std::unique_ptr<StartCapture>& capture, std::unique_ptr<StartScene>& scene, bool matched);
void StartVariationBeforeDraw(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, StartCapture& capture,
                              std::uint32_t guest_thread);
void CheckStartRestoreOfDraw(PPCContext& stop_context, std::uint8_t* base, StartCapture* capture,
                             std::uint64_t own_draw, const std::string& policy, std::uint32_t request_c0w);

// One shader read as JSON.
std::string StartShaderReadJson(const StartShaderRead& record, bool vertex);

}  // namespace gpu
