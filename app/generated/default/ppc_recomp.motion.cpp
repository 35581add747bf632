// The stand-in title's moving scene (stand-in output of the recompiler for the
// routines its view and logic call). Every logic step k moves and turns three
// transforms: the drawn object's matrix (translation x = k, turned 20 degrees
// a step about z), a matrix the view hands to its matrix routine (y = 2k, 10
// degrees) and the one bone of a skinned model (z = 1.5k, 15 degrees). The
// view logs what it sees of each ("Title: motion view ..."), the logic step
// logs whether the last view block left them at step k.
#include "motion_scene.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <vantor/logging.h>

#include "ppc_recomp_shared.h"

namespace motion_scene {
namespace {

// The scene's records, in the view block's part of the data section.
constexpr uint32_t kData = PPC_DATA_BASE + 0x34000;
constexpr uint32_t kStepWord = kData + 0x000;
constexpr uint32_t kObject = kData + 0x100;        // flag word at +4, matrix address at +0x14
constexpr uint32_t kObjectMatrix = kData + 0x200;  // 64 bytes and the flag word at +0x40
constexpr uint32_t kDrawList = kData + 0x300;      // +4 the array, +8 the count
constexpr uint32_t kDrawArray = kData + 0x320;
constexpr uint32_t kMatrix = kData + 0x400;
constexpr uint32_t kModel = kData + 0x500;     // flags, +0x1C the skeleton's holder
constexpr uint32_t kHolder = kData + 0x540;    // +0xC the skeleton
constexpr uint32_t kSkeleton = kData + 0x560;  // bone count, +4 the bones
constexpr uint32_t kBones = kData + 0x600;     // bone i at +68 i
constexpr uint32_t kPose = kData + 0x700;      // +0x3C the bone references, +0x54 flags
constexpr uint32_t kReferences = kData + 0x780;  // +2 count, +4 the array
constexpr uint32_t kReferenceArray = kData + 0x7A0;
constexpr uint32_t kReference = kData + 0x7C0;     // +0 bone index, +0x48 in use
constexpr uint32_t kPoseGlobals = kData + 0x800;   // +0xD0 flags
constexpr uint32_t kTitleRecord = kData + 0x900;   // +448 the title's swap interval
constexpr uint32_t kPoseGlobalsWord = 0x82C0EFA4;
constexpr uint32_t kTitleRecordWord = 0x82C0F008;

struct Motion {
  uint32_t matrix;
  int axis;  // the translation element that moves: 12, 13 or 14
  float distance;
  float degrees;
};
constexpr Motion kMotions[] = {{kObjectMatrix, 12, 1.0f, 20.0f}, {kMatrix, 13, 2.0f, 10.0f}, {kBones, 14, 1.5f, 15.0f}};

float LoadFloat(uint8_t* base, uint32_t address) {
  const uint32_t bits = PPC_LOAD_U32(address);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

void StoreFloat(uint8_t* base, uint32_t address, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  PPC_STORE_U32(address, bits);
}

void StoreU16(uint8_t* base, uint32_t address, uint16_t value) { vantor::store_and_swap<uint16_t>(base + address, value); }

// The transform of a motion at step k, row order.
void Place(uint8_t* base, const Motion& motion, uint32_t step) {
  const double turn = motion.degrees * step * 3.14159265358979323846 / 180.0;
  const float c = static_cast<float>(std::cos(turn)), s = static_cast<float>(std::sin(turn));
  const float m[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) StoreFloat(base, motion.matrix + 4 * i, m[i]);
  StoreFloat(base, motion.matrix + 4 * motion.axis, motion.distance * static_cast<float>(step));
  PPC_STORE_U32(motion.matrix + 0x40, 0);
}

bool AtStep(uint8_t* base, const Motion& motion, uint32_t step) {
  const double turn = motion.degrees * step * 3.14159265358979323846 / 180.0;
  return LoadFloat(base, motion.matrix) == static_cast<float>(std::cos(turn)) &&
         LoadFloat(base, motion.matrix + 4) == static_cast<float>(std::sin(turn)) &&
         LoadFloat(base, motion.matrix + 4 * motion.axis) == motion.distance * static_cast<float>(step);
}

std::shared_ptr<spdlog::logger> TitleLog() { return vantor::GetLogger(); }

uint32_t StepFrames() {
  static const uint32_t frames = [] {
    const char* text = std::getenv("QUENMARK_STANDIN_STEP_FRAMES");
    const unsigned long value = text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
    return value >= 1 && value <= 15 ? static_cast<uint32_t>(value) : 4u;
  }();
  return frames;
}

}  // namespace

bool Active() {
  static const bool active = [] {
    const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
    return scene != nullptr && std::string_view(scene) == "interpolation-motion";
  }();
  return active;
}

float StepSeconds() { return static_cast<float>(StepFrames()) / 60.0f; }

void SetUp(uint8_t* base) {
  PPC_STORE_U32(kStepWord, 0);
  for (const Motion& motion : kMotions) Place(base, motion, 0);
  // A drawn object: collected when its flags hold 0x40000 and neither 0x200000 nor 4.
  PPC_STORE_U32(kObject + 4, 0x00040000);
  PPC_STORE_U32(kObject + 0x14, kObjectMatrix);
  PPC_STORE_U32(kDrawList + 4, kDrawArray);
  PPC_STORE_U32(kDrawList + 8, 1);
  PPC_STORE_U32(kDrawArray, kObject);
  // A skinned model of one bone in the plain layout, and its pose.
  PPC_STORE_U32(kModel, 0x00200000);
  PPC_STORE_U32(kModel + 0x1C, kHolder);
  PPC_STORE_U32(kHolder + 0xC, kSkeleton);
  PPC_STORE_U32(kSkeleton, 1);
  PPC_STORE_U32(kSkeleton + 4, kBones);
  PPC_STORE_U32(kPose + 0x3C, kReferences);
  PPC_STORE_U32(kPose + 0x54, 8);
  StoreU16(base, kReferences + 2, 1);
  PPC_STORE_U32(kReferences + 4, kReferenceArray);
  PPC_STORE_U32(kReferenceArray, kReference);
  StoreU16(base, kReference, 0);
  StoreU16(base, kReference + 0x48, 1);
  PPC_STORE_U32(kPoseGlobals + 0xD0, 0x00020000);
  PPC_STORE_U32(kPoseGlobalsWord, kPoseGlobals);
  // The title presents every N display frames and steps N/60 s.
  PPC_STORE_U32(kTitleRecord + 448, StepFrames());
  PPC_STORE_U32(kTitleRecordWord, kTitleRecord);
}

void Step(uint8_t* base) {
  const uint32_t step = PPC_LOAD_U32(kStepWord);
  bool restored = true;
  for (const Motion& motion : kMotions) restored = restored && AtStep(base, motion, step);
  if (auto log = TitleLog()) log->info("Title: motion logic step {} found {}", step, restored ? "restored" : "changed");
  PPC_STORE_U32(kStepWord, step + 1);
  for (const Motion& motion : kMotions) Place(base, motion, step + 1);
}

void View(PPCContext& ctx, uint8_t* base) {
  const uint64_t return_address = ctx.lr;
  auto seen = [&](const Motion& motion) {
    return fmt::format("({:.6f},{:.6f},{:.6f})", LoadFloat(base, motion.matrix), LoadFloat(base, motion.matrix + 4),
                       LoadFloat(base, motion.matrix + 4 * motion.axis));
  };
  const std::string object = seen(kMotions[0]);
  // The draw list, then the matrix routine and the bone routine.
  ctx.r3.u64 = kDrawList;
  ctx.lr = 0x82684070;
  sub_825E2A08(ctx, base);
  ctx.r3.u64 = kMatrix;
  ctx.lr = 0x82684080;
  sub_82659B88(ctx, base);
  const std::string matrix = seen(kMotions[1]);
  ctx.r3.u64 = kModel;
  ctx.r4.u64 = kPose;
  ctx.lr = 0x82684090;
  sub_82580968(ctx, base);
  if (auto log = TitleLog()) {
    log->info("Title: motion view step {} object {} matrix {} bone {}", PPC_LOAD_U32(kStepWord), object, matrix,
              fmt::format("({:.6f},{:.6f},{:.6f})", LoadFloat(base, kData + 0xA00), LoadFloat(base, kData + 0xA04),
                          LoadFloat(base, kData + 0xA08)));
  }
  ctx.lr = return_address;
}

void PoseBones(PPCContext& ctx, uint8_t* base) {
  if (ctx.r3.u32 != kModel) return;
  // What the bone routine poses with, kept for the view's line.
  StoreFloat(base, kData + 0xA00, LoadFloat(base, kBones));
  StoreFloat(base, kData + 0xA04, LoadFloat(base, kBones + 4));
  StoreFloat(base, kData + 0xA08, LoadFloat(base, kBones + 4 * 14));
}

void NoteTimeStep(uint8_t* base, uint32_t clock_record) {
  if (clock_record == 0) return;
  if (auto log = TitleLog()) log->info("Title: motion time step {:.7f}", LoadFloat(base, clock_record + 64));
}

}  // namespace motion_scene
