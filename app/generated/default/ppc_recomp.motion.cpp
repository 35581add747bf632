// The stand-in title's moving scene (stand-in output of the recompiler for the
// routines its view and logic call). Every logic step k moves and turns three
// transforms: the drawn object's matrix (translation x = k, turned 20 degrees
// a step about z), a matrix the view hands to its matrix routine (y = 2k, 10
// degrees) and the one bone of a skinned model (z = 1.5k, 15 degrees). The
// view logs what it sees of each ("Title: motion view ..."), the logic step
// logs whether the last view block left them at step k.
//
// Each display updates the camera, lists the object, submits the draw list
// and poses the skinned model, whose bone routine copies three bone poses;
// the effects update runs on a guest thread of its own, kicked by the display
// and waited for before its swap. The view function hands two timed records
// to their routines and the display's line logs what those found.
#include "motion_scene.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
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
constexpr uint32_t kMeshHolder = kData + 0xC00;   // +4 the mesh
constexpr uint32_t kMesh = kData + 0xC20;         // its first word's top bit: built
constexpr uint32_t kDisplayEntries = kData + 0xC40;  // 8 bytes an entry: the object, 0
constexpr uint32_t kCopyPoses = kData + 0xD00;       // the pose of copy j at +64 j, its point at +48
constexpr uint32_t kPhaseRecord = kData + 0xE00;     // +0x10 the rate, +0x48 the phase
constexpr uint32_t kLengthRecord = kData + 0xE80;    // +0x24 the length
constexpr uint32_t kSeen = kData + 0xF00;            // phase, length and time step the view found
constexpr uint32_t kCameraUpdates = kData + 0xF20;
constexpr uint32_t kEffectsList = kData + 0x1000;    // the array, its length
constexpr uint32_t kEffectsArray = kData + 0x1020;
constexpr uint32_t kEffects = kData + 0x1040;        // effect i at +0x20 i, its kind at +0
constexpr uint32_t kEffectKinds = kData + 0x1080;    // kind i at +0x20 i, its key at +12
constexpr uint32_t kEffectsKick = kData + 0x1100, kEffectsDone = kData + 0x1104;  // event handles
constexpr uint32_t kEffectsThread = kData + 0x1108, kEffectsThreadId = kData + 0x110C;
constexpr uint32_t kEffectsQuit = kData + 0x1110, kEffectsRuns = kData + 0x1114;
constexpr uint32_t kPoseGlobalsWord = 0x82C0EFA4;
constexpr uint32_t kTitleRecordWord = 0x82C0F008;
constexpr uint32_t kDisplayRecordWord = 0x82709C3C;
constexpr uint32_t kClockRecordWord = 0x82C0F080;
constexpr uint32_t kEffectsRoutine = 0x82010F00;

// The view's timed records as the title sets them before each view.
constexpr float kPhase = 2.0f, kRate = 0.5f, kLength = 0.25f;
// The effect kinds' keys; the list holds kind 0, kind 1, a free slot, kind 0.
constexpr uint32_t kEffectKeys[] = {0x0E0F0001, 0x0E0F0002};
// The bone copies the bone routine makes, by bone index.
constexpr uint32_t kCopiedBones[] = {0, 3, 6};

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

void Call(PPCContext& ctx, uint8_t* base, PPCFunc* routine, uint32_t lr) {
  ctx.lr = lr;
  routine(ctx, base);
}

// What the view function saw of the object and of the matrix, for the line
// the display logs once the bones are posed.
std::string seen_object, seen_matrix;

std::string Seen(uint8_t* base, const Motion& motion) {
  return fmt::format("({:.6f},{:.6f},{:.6f})", LoadFloat(base, motion.matrix), LoadFloat(base, motion.matrix + 4),
                     LoadFloat(base, motion.matrix + 4 * motion.axis));
}

// The effects thread: a synchronisation event kicks each run, another tells
// the display it ended.
void MakeEffectsThread(PPCContext& ctx, uint8_t* base) {
  PPC_STORE_U32(kEffectsList, kEffectsArray);
  PPC_STORE_U32(kEffectsList + 4, 4);
  for (uint32_t i = 0; i < 2; ++i) {
    PPC_STORE_U32(kEffects + 0x20 * i, kEffectKinds + 0x20 * i);
    PPC_STORE_U32(kEffectKinds + 0x20 * i + 12, kEffectKeys[i]);
  }
  const uint32_t slots[4] = {kEffects, kEffects + 0x20, 0, kEffects};
  for (uint32_t i = 0; i < 4; ++i) PPC_STORE_U32(kEffectsArray + 4 * i, slots[i]);
  PPC_STORE_U32(kEffectsQuit, 0);
  PPC_STORE_U32(kEffectsRuns, 0);
  const uint64_t return_address = ctx.lr;
  for (const uint32_t handle : {kEffectsKick, kEffectsDone}) {
    // NtCreateEvent(&handle, no attributes, synchronisation, not signalled)
    ctx.r3.u64 = handle;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = 1;
    ctx.r6.u64 = 0;
    Call(ctx, base, __imp__NtCreateEvent, 0x826ACF40);
  }
  // ExCreateThread(&handle, 0, &thread_id, 0, the effects routine, 0, 0)
  ctx.r3.u64 = kEffectsThread;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = kEffectsThreadId;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = kEffectsRoutine;
  ctx.r8.u64 = 0;
  ctx.r9.u64 = 0;
  Call(ctx, base, __imp__ExCreateThread, 0x826ACF50);
  ctx.lr = return_address;
}

void SetEvent(PPCContext& ctx, uint8_t* base, uint32_t handle, uint32_t lr) {
  ctx.r3.u64 = PPC_LOAD_U32(handle);
  ctx.r4.u64 = 0;
  Call(ctx, base, __imp__NtSetEvent, lr);
}

void WaitFor(PPCContext& ctx, uint8_t* base, uint32_t handle, uint32_t lr) {
  ctx.r4.u64 = 1;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  ctx.r3.u64 = handle;
  Call(ctx, base, __imp__NtWaitForSingleObjectEx, lr);
}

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

void SetUp(PPCContext& ctx, uint8_t* base) {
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
  // The object is drawn with a built mesh, and the skinned model with the
  // object's matrix; the display list holds the object.
  PPC_STORE_U32(kObject + 28, kMeshHolder);
  PPC_STORE_U32(kMeshHolder + 4, kMesh);
  PPC_STORE_U32(kMesh, 0x80000000u);
  PPC_STORE_U32(kModel + 20, kObjectMatrix);
  PPC_STORE_U32(kDisplayEntries, kObject);
  PPC_STORE_U32(kDisplayEntries + 4, 0);
  if (const uint32_t display = PPC_LOAD_U32(kDisplayRecordWord); display != 0) {
    PPC_STORE_U32(display + 240, kDisplayEntries);
    PPC_STORE_U32(display + 228, kDisplayEntries + 8);
  }
  // The point each bone copy carries.
  for (uint32_t j = 0; j < 3; ++j) {
    const float point[3] = {0.5f * (j + 1), 0.25f * (j + 1), 1.0f * (j + 1)};
    for (uint32_t i = 0; i < 3; ++i) StoreFloat(base, kCopyPoses + 64 * j + 48 + 4 * i, point[i]);
  }
  PPC_STORE_U32(kCameraUpdates, 0);
  const PPCContext saved = ctx;
  MakeEffectsThread(ctx, base);
  ctx = saved;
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
  seen_object = Seen(base, kMotions[0]);
  ctx.r3.u64 = kMatrix;
  ctx.lr = 0x82684080;
  sub_82659B88(ctx, base);
  seen_matrix = Seen(base, kMotions[1]);
  // The view's phase advances by its rate over the step, and its length
  // follows the step: both routines read the time the view runs at.
  StoreFloat(base, kPhaseRecord + 0x10, kRate);
  StoreFloat(base, kPhaseRecord + 0x48, kPhase);
  StoreFloat(base, kLengthRecord + 0x24, kLength);
  for (uint32_t i = 0; i < 3; ++i) PPC_STORE_U32(kSeen + 4 * i, 0xFFFFFFFFu);
  const uint32_t clock = PPC_LOAD_U32(kClockRecordWord);
  if (clock != 0) PPC_STORE_U32(kSeen + 8, PPC_LOAD_U32(clock + 64));
  ctx.r3.u64 = 0;
  ctx.r4.u64 = kPhaseRecord;
  ctx.lr = 0x82684090;
  sub_8269E838(ctx, base);
  ctx.r3.u64 = kLengthRecord;
  ctx.lr = 0x826840A0;
  sub_82599CD8(ctx, base);
  ctx.lr = return_address;
}

void NoteViewTime(uint8_t* base, uint32_t record) {
  if (record == kPhaseRecord) PPC_STORE_U32(kSeen, PPC_LOAD_U32(kPhaseRecord + 0x48));
  if (record == kLengthRecord) PPC_STORE_U32(kSeen + 4, PPC_LOAD_U32(kLengthRecord + 0x24));
}

void UpdateCamera(PPCContext& ctx, uint8_t* base) {
  const uint32_t camera = ctx.r3.u32;
  if (camera == 0) return;
  // The camera stands at x = the step, y = its own count of updates, z = 10,
  // and looks along the step's heading, 12 degrees a step.
  const uint32_t step = PPC_LOAD_U32(kStepWord), updates = PPC_LOAD_U32(kCameraUpdates) + 1;
  PPC_STORE_U32(kCameraUpdates, updates);
  const double heading = 12.0 * step * 3.14159265358979323846 / 180.0;
  const float position[3] = {static_cast<float>(step), static_cast<float>(updates), 10.0f};
  const float looking[3] = {static_cast<float>(std::cos(heading)), static_cast<float>(std::sin(heading)), 0.0f};
  for (uint32_t i = 0; i < 3; ++i) {
    StoreFloat(base, camera + 476 + 4 * i, position[i]);
    StoreFloat(base, camera + 460 + 4 * i, looking[i]);
  }
}

void BeforeDraw(PPCContext& ctx, uint8_t* base) {
  const uint64_t return_address = ctx.lr;
  const PPCContext saved = ctx;
  ctx.r3.u64 = saved.r4.u32;  // the camera record
  Call(ctx, base, sub_8267A2A0, 0x8265A06C);
  ctx.r3.u64 = kDrawList;
  Call(ctx, base, sub_825E2A08, 0x8265A070);
  SetEvent(ctx, base, kEffectsKick, 0x8265A074);
  ctx = saved;
  ctx.lr = return_address;
}

void AfterDraw(PPCContext& ctx, uint8_t* base) {
  const uint64_t return_address = ctx.lr;
  const PPCContext saved = ctx;
  ctx.r3.u64 = kDrawList;
  Call(ctx, base, sub_820FC008, 0x8265A080);
  ctx.r3.u64 = kModel;
  ctx.r4.u64 = kPose;
  Call(ctx, base, sub_82580968, 0x8265A084);
  WaitFor(ctx, base, PPC_LOAD_U32(kEffectsDone), 0x8265A088);
  if (auto log = TitleLog()) {
    log->info("Title: motion view step {} object {} matrix {} bone {} time ({:.7f},{:.7f},{:.7f},{:.7f},{:.7f})",
              PPC_LOAD_U32(kStepWord), seen_object, seen_matrix,
              fmt::format("({:.6f},{:.6f},{:.6f})", LoadFloat(base, kData + 0xA00), LoadFloat(base, kData + 0xA04),
                          LoadFloat(base, kData + 0xA08)),
              LoadFloat(base, kSeen + 8), LoadFloat(base, kSeen), LoadFloat(base, kSeen + 4),
              LoadFloat(base, kPhaseRecord + 0x48), LoadFloat(base, kLengthRecord + 0x24));
  }
  ctx = saved;
  ctx.lr = return_address;
}

void PoseBones(PPCContext& ctx, uint8_t* base) {
  if (ctx.r3.u32 != kModel) return;
  // What the bone routine poses with, kept for the view's line.
  StoreFloat(base, kData + 0xA00, LoadFloat(base, kBones));
  StoreFloat(base, kData + 0xA04, LoadFloat(base, kBones + 4));
  StoreFloat(base, kData + 0xA08, LoadFloat(base, kBones + 4 * 14));
  const PPCContext saved = ctx;
  for (uint32_t j = 0; j < 3; ++j) {
    ctx.r3.u64 = kCopiedBones[j];
    ctx.r4.u64 = kCopyPoses + 64 * j;
    Call(ctx, base, sub_820E91E0, 0x82580BF4);
  }
  ctx = saved;
}

void EffectsThread(PPCContext& ctx, uint8_t* base) {
  for (;;) {
    WaitFor(ctx, base, PPC_LOAD_U32(kEffectsKick), 0x82010F20);
    if (PPC_LOAD_U32(kEffectsQuit) != 0) break;
    ctx.r3.u64 = kEffectsList;
    Call(ctx, base, sub_826AB438, 0x82010F30);
    SetEvent(ctx, base, kEffectsDone, 0x82010F40);
  }
  ctx.r3.u64 = 0;
}

void EndEffects(PPCContext& ctx, uint8_t* base) {
  const PPCContext saved = ctx;
  PPC_STORE_U32(kEffectsQuit, 1);
  SetEvent(ctx, base, kEffectsKick, 0x82684990);
  WaitFor(ctx, base, PPC_LOAD_U32(kEffectsThread), 0x82684994);
  ctx.r3.u64 = PPC_LOAD_U32(kEffectsThread);
  Call(ctx, base, __imp__NtClose, 0x82684998);
  ctx = saved;
}

void UpdateEffects(uint8_t* base) { PPC_STORE_U32(kEffectsRuns, PPC_LOAD_U32(kEffectsRuns) + 1); }

void NoteTimeStep(uint8_t* base, uint32_t clock_record) {
  if (clock_record == 0) return;
  if (auto log = TitleLog()) log->info("Title: motion time step {:.7f}", LoadFloat(base, clock_record + 64));
}

}  // namespace motion_scene

// The effects thread's routine (r3 = its context, unused).
PPC_FUNC_IMPL(sub_82010F00) { motion_scene::EffectsThread(ctx, base); }
