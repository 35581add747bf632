// Translated routines of the title's exploration camera (stand-in output of the
// recompiler): the AI script keeps brevo@2.dll loaded while the main loop runs
// and calls the module's camera step once per frame on the camera record, as
// the title's script does while the player explores.
#include <bit>
#include <string_view>

#include <vantor/function_dispatcher.h>
#include <vantor/logging.h>

#include "ppc_recomp_shared.h"

namespace {

constexpr std::string_view kModulePath = "game:\\brevo@2.dll";
// brevo@2.dll's camera step: reads the offset at s + 72, hands it to the
// camera update (hooked by the module library) and gets it back at s + 64.
constexpr uint32_t kCameraStep = 0x8823B488u;

constexpr uint32_t kPathData = PPC_DATA_BASE + 0x4F0;
constexpr uint32_t kHandleWord = PPC_DATA_BASE + 0x508;
constexpr uint32_t kStatusWord = PPC_DATA_BASE + 0x50C;
static_assert(kModulePath.size() < kHandleWord - kPathData);

// The camera record: the script's state s, the two links w1 and w2 and the
// camera object o, which the camera update reaches as s -> +32 -> +4 -> +72.
constexpr uint32_t kCameraData = PPC_DATA_BASE + 0x60000;
constexpr uint32_t kScriptState = kCameraData;         // s
constexpr uint32_t kFirstLink = kCameraData + 0x100;   // w1
constexpr uint32_t kSecondLink = kCameraData + 0x200;  // w2
constexpr uint32_t kCameraObject = kCameraData + 0x400;  // o, 1756 bytes
constexpr uint32_t kCameraDataSize = 0xC00;
constexpr uint32_t kStepCount = kCameraData + 0xF0;
// The script writes the camera record to the log once a second at 60 frames.
constexpr uint32_t kRecordLogInterval = 60;
// The title's camera-input words in its main image: all zero while exploring.
constexpr uint32_t kCameraInputWords = 0x82C0F0D8u;

constexpr float kStartPitch = 0.5f;
constexpr float kPitchUpperBound = 1.2f;

void StoreFloat(uint8_t* base, uint32_t address, float value) {
  PPC_STORE_U32(address, std::bit_cast<uint32_t>(value));
}

float LoadFloat(uint8_t* base, uint32_t address) { return std::bit_cast<float>(PPC_LOAD_U32(address)); }

}  // namespace

// XexLoadImage("game:\brevo@2.dll", 0, 0, &handle) (status at +0x50C) and the
// camera record laid out: the offset (1, 0), pitch 0.5 under a bound of 1.2,
// nothing flipped or quartered. Without the module the title explores without
// the script's camera.
PPC_FUNC_IMPL(sub_82010E00) {
  const uint64_t return_address = ctx.lr;
  for (uint32_t i = 0; i < kCameraDataSize; i += 4) PPC_STORE_U32(kCameraData + i, 0);
  for (uint32_t i = 0; i < 12; i += 4) PPC_STORE_U32(kCameraInputWords + i, 0);
  PPC_STORE_U32(kScriptState + 32, kFirstLink);
  PPC_STORE_U32(kFirstLink + 4, kSecondLink);
  PPC_STORE_U32(kSecondLink + 72, kCameraObject);
  StoreFloat(base, kScriptState + 72, 1.0f);
  StoreFloat(base, kScriptState + 76, 0.0f);
  StoreFloat(base, kCameraObject + 196, kStartPitch);
  StoreFloat(base, kCameraObject + 860, kPitchUpperBound);

  for (size_t i = 0; i < kModulePath.size(); ++i) PPC_STORE_U8(kPathData + i, kModulePath[i]);
  PPC_STORE_U8(kPathData + kModulePath.size(), 0);
  ctx.r3.u64 = kPathData;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = kHandleWord;
  ctx.lr = 0x82010E18;
  __imp__XexLoadImage(ctx, base);
  const uint32_t status = ctx.r3.u32;
  PPC_STORE_U32(kStatusWord, status);
  if (status & 0x80000000u) PPC_STORE_U32(kHandleWord, 0);
  if (auto log = vantor::GetLogger()) {
    if (status & 0x80000000u) {
      log->warn("Title: brevo@2.dll was not loaded for the camera: {:08X}", status);
    } else {
      log->info("Title: brevo@2.dll's camera step runs each frame at {:08X}", kCameraStep);
    }
  }
  ctx.lr = return_address;
}

// One frame of the script's camera: the camera step on the record, then the
// camera keeps the offset the update handed back; every 60th step the record
// goes to the log.
PPC_FUNC_IMPL(sub_82010E40) {
  const uint64_t return_address = ctx.lr;
  if (PPC_LOAD_U32(kHandleWord) == 0) return;
  // lis r3 / ori r3 / lis r11 / ori r11 / mtctr r11 / bctrl
  ctx.r3.u64 = kScriptState;
  ctx.r11.u64 = kCameraStep;
  ctx.ctr.u64 = ctx.r11.u64;
  ctx.lr = 0x82010E58;
  vantor::runtime::CallIndirect(ppc_image_info, ctx, base, ctx.ctr.u32);
  PPC_STORE_U32(kScriptState + 72, PPC_LOAD_U32(kScriptState + 64));
  PPC_STORE_U32(kScriptState + 76, PPC_LOAD_U32(kScriptState + 68));
  const uint32_t steps = PPC_LOAD_U32(kStepCount) + 1;
  PPC_STORE_U32(kStepCount, steps);
  if (steps % kRecordLogInterval == 0) {
    if (auto log = vantor::GetLogger()) {
      log->info("Title: camera record at step {}: offset ({}, {}) pitch {}", steps, LoadFloat(base, kScriptState + 72),
                LoadFloat(base, kScriptState + 76), LoadFloat(base, kCameraObject + 196));
    }
  }
  ctx.lr = return_address;
}

// After the main loop: XexUnloadImage(handle).
PPC_FUNC_IMPL(sub_82010E80) {
  const uint64_t return_address = ctx.lr;
  const uint32_t handle = PPC_LOAD_U32(kHandleWord);
  if (handle == 0) return;
  ctx.r3.u64 = handle;
  ctx.lr = 0x82010E98;
  __imp__XexUnloadImage(ctx, base);
  PPC_STORE_U32(kHandleWord, 0);
  ctx.lr = return_address;
}
