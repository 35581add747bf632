// The matrix hook (a title routine that takes one matrix) and the bone hook
// (the title's bone routine for a skinned model): both record their matrices
// at every logic step and write blends while the view hook collects. The
// matrix hook's writes go back at the end of the view block, the bone hook's
// right after the title's bone routine returns.
#include <vector>

#include "gpu/host/guest_thread.h"
#include "gpu/interpolation/tick/collection.h"
#include "gpu/interpolation/tick/guest_memory.h"
#include "gpu/interpolation/tick/tick.h"
#include "platform/environment.h"
#include "vantor/ppc_context.h"

PPC_EXTERN_FUNC(__imp__sub_82659B88);
PPC_EXTERN_FUNC(__imp__sub_82580968);

namespace gpu::tick {
namespace {

constexpr std::uint32_t kMatrixHoldWord = 0x82C0EB34;
constexpr std::uint32_t kBoneGlobalWord = 0x82C0EFA4;
constexpr std::uint32_t kModelSkinned = 0x200000;
constexpr std::uint32_t kModelBoneRecords = 0x1000000;
constexpr std::uint32_t kGlobalBonesOn = 0x20000;
constexpr std::uint32_t kPoseBonesOn = 8;
constexpr std::uint32_t kOwnerUsesMatrix = 0x01000000;
constexpr std::uint32_t kMarkerOwnerOnly = 0xFFFFFFFF;

// Set by the bone hook around the title's bone routine and 0 outside it. Being per thread, it lets
// BoneCallOwner answer only for the call running on the asking thread.
thread_local std::uint32_t bone_call_owner = 0;

// The matrix hook tolerates larger changes than the view hook: 10.0 units, but
// only 30 degrees.
bool IsMatrixCut(const float (&previous)[16], const float (&current)[16]) {
  // 0.866 is the cosine of the 30 degrees named above.
  return IsDiscontinuity(previous, current, {10.0, true, 0.866});
}

// A negative switch means not decided yet; the answer is then cached in the collection. Only the
// exact text "0" turns bones off, and an unset variable leaves the choice to TransformsEnabled.
bool BonesOn() {
  Collection& c = TheCollection();
  if (c.bones_switch < 0) {
    const auto text = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_INTERPOLATION_BONES");
    c.bones_switch = TransformsEnabled() && !(text && *text == "0") ? 1 : 0;
  }
  return c.bones_switch == 1;
}

// Guest addresses of one bone's matrix and of its owner. The owner stays 0 for models without bone
// records, and BlendBones compares it to notice that a matrix changed hands.
struct Bone {
  std::uint32_t matrix = 0;
  std::uint32_t owner = 0;
};

// An unreadable half counts as 0, so in ListBones an unreadable count gives an empty list and an
// unreadable half at +0x48 skips that reference.
std::uint16_t Half(std::uint32_t address) {
  std::uint16_t value = 0;
  return ReadGuest16(address, value) ? value : 0;
}

// The bone matrices the pose P uses of model O, each read through checked
// accesses (a damaged chain ends the list, never the process).
void ListBones(std::uint32_t model, std::uint32_t pose, std::vector<Bone>& bones) {
  bones.clear();
  const std::uint32_t references = GuestWordOrZero(pose + 0x3C);
  const std::uint32_t global = GuestWordOrZero(kBoneGlobalWord);
  if (references == 0 || global == 0) return;
  const std::uint32_t model_flags = GuestWordOrZero(model);
  if ((model_flags & kModelSkinned) == 0 || (GuestWordOrZero(global + 0xD0) & kGlobalBonesOn) == 0 ||
      (GuestWordOrZero(pose + 0x54) & kPoseBonesOn) == 0) {
    return;
  }
  const std::uint32_t s = GuestWordOrZero(model + 0x1C);
  const std::uint32_t skeleton = s != 0 ? GuestWordOrZero(s + 0xC) : 0;
  const std::uint32_t bone_array = skeleton != 0 ? GuestWordOrZero(skeleton + 4) : 0;
  const std::uint32_t reference_array = GuestWordOrZero(references + 4);
  const std::uint16_t count = Half(references + 2);
  if (s == 0 || skeleton == 0 || bone_array == 0 || reference_array == 0 || count == 0) return;
  const std::uint32_t bone_count = GuestWordOrZero(skeleton);
  const bool records = (model_flags & kModelBoneRecords) != 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t reference = GuestWordOrZero(reference_array + 4 * i);
    if (reference == 0 || Half(reference + 0x48) == 0) continue;
    const std::uint32_t index = Half(reference);
    // The index comes from guest data and is turned into an address below, so it must stay under
    // the skeleton's own count.
    if (index >= bone_count) continue;
    Bone bone;
    if (!records) {
      // Without records the array holds the matrices themselves, 68 bytes apart: index 3 lies at
      // bone_array + 204.
      bone.matrix = bone_array + index * 68;
    } else {
      // With records each bone has three words: matrix, owner, marker. For index 3 they lie at
      // +36, +40 and +44.
      const std::uint32_t record = bone_array + index * 12;
      const std::uint32_t owner = GuestWordOrZero(record + 4);
      const std::uint32_t marker = GuestWordOrZero(record + 8);
      bone.owner = owner;
      // This marker leaves no fallback to the record's own matrix word: without an owner the bone
      // is skipped. With another marker, the owner's matrix is taken only if its flag asks for it.
      if (marker == kMarkerOwnerOnly) {
        if (owner == 0) continue;
        bone.matrix = GuestWordOrZero(owner + 0x14);
      } else if (owner != 0 && (GuestWordOrZero(owner) & kOwnerUsesMatrix) != 0) {
        bone.matrix = GuestWordOrZero(owner + 0x14);
      } else {
        bone.matrix = GuestWordOrZero(record);
      }
    }
    if (bone.matrix != 0) bones.push_back(bone);
  }
}

bool Listed(const std::vector<RestoreRecord>& records, std::uint32_t address) {
  for (const RestoreRecord& record : records) {
    if (record.address == address) return true;
  }
  return false;
}

// Keeps the matrices of the last two logic steps for each matrix address, writes their blend into
// guest memory and adds a restore record for every blend written. The caller must put those
// records back once the title's routine has used the blends.
void BlendBones(Collection& c, std::uint32_t model, const std::vector<Bone>& bones,
                std::vector<RestoreRecord>& restores) {
  const TickState& s = *CurrentState();
  const std::uint64_t f = s.ticks;
  for (const Bone& bone : bones) {
    // Two references can name the same matrix. After the first, the guest holds a blend, and
    // reading it again would record that blend as a logic-step pose.
    if (c.written_set.contains(bone.matrix) || Listed(restores, bone.matrix)) continue;
    float read[16];
    if (!ReadGuestMatrix(bone.matrix, read)) continue;
    BoneEntry& entry = c.bones[bone.matrix];
    // The stamp limits capture to once per logic step, so a second call in the same step reuses
    // the pair instead of shifting it.
    if (s.tick && entry.stamp != f) {
      // With f = 42 only an entry stamped 41 continues; a bone missed for one step has a gap. A
      // changed model or owner also breaks the sequence, since the address may now serve another
      // bone.
      const bool consecutive = entry.stamp + 1 == f && entry.model == model && entry.bone_owner == bone.owner;
      const CaptureResult result = Capture(consecutive, entry.previous, entry.current, read, IsTransformCut);
      entry.valid = result.valid;
      if (result.cut) c.stats.bones_cut += 1;
      entry.model = model;
      entry.bone_owner = bone.owner;
      entry.stamp = f;
    }
    // In frames without a logic step this rejects bones not captured at the latest step, whose
    // pair is stale. Equal matrices need no write.
    if (!entry.valid || entry.stamp != f || SameMatrix(entry.previous, entry.current)) continue;
    // The title changed the matrix after it was captured, so the pair no longer describes it. The
    // entry stays unused until a later logic step captures it again.
    if (!SameMatrix(read, entry.current)) {
      entry.valid = false;
      c.stats.bones_lost += 1;
      continue;
    }
    float blended[16];
    InterpolateTransform(entry.previous, entry.current, s.alpha, blended);
    if (!WriteGuestMatrix(bone.matrix, blended)) continue;
    restores.push_back(MakeRestoreRecord(bone.matrix, blended, read, 0));
    c.stats.bones_interpolated += 1;
  }
}

}  // namespace

std::uint32_t BoneCallOwner() { return bone_call_owner; }

// Null when the matrix has no entry. The pointer leads into the live map, from which the matrix
// hook erases unreadable matrices, so do not keep it across hook calls.
const MatrixEntry* FindMatrixEntry(std::uint32_t matrix) {
  const auto& map = TheCollection().matrices;
  const auto found = map.find(matrix);
  return found != map.end() ? &found->second : nullptr;
}

const BoneEntry* FindBoneEntry(std::uint32_t matrix) {
  const auto& map = TheCollection().bones;
  const auto found = map.find(matrix);
  return found != map.end() ? &found->second : nullptr;
}

}  // namespace gpu::tick

// The matrix hook: r3 = a matrix the title is about to use. Its maps are not
// locked, so it takes part only on the collector thread; elsewhere it only
// runs the title's routine.
PPC_FUNC_IMPL(sub_82659B88) {
  using namespace gpu::tick;
  Collection& c = TheCollection();
  const std::uint32_t address = ctx.r3.u32;
  // The insert comes last so that only a call that takes part marks the address. A repeated call
  // for a marked address goes straight to the title's routine, as the matrix may already hold a
  // blend.
  if (address != 0 && c.collecting && gpu::host::CallingGuestThread() == c.collector &&
      c.matrix_seen.insert(address).second) {
    const TickState& s = *CurrentState();
    const std::uint64_t f = s.ticks;
    MatrixEntry& entry = c.matrices[address];
    bool readable = true;
    if (s.tick) {
      float read[16];
      if (!ReadGuestMatrix(address, read)) {
        // Erasing leaves the entry reference dangling, which is why readable is tested before any
        // use of entry below.
        c.matrices.erase(address);
        readable = false;
      } else {
        const bool consecutive = entry.stamp + 1 == f && entry.matrix_address == address;
        const CaptureResult result = Capture(consecutive, entry.previous, entry.current, read, IsMatrixCut);
        entry.valid = result.valid;
        entry.cut = result.cut;
        if (result.cut) c.stats.matrix_cut = true;
        entry.matrix_address = address;
        entry.stamp = f;
      }
    }
    // A nonzero hold word stops only the blending; the capture above goes on, so the pair is up to
    // date when the word returns to 0.
    if (readable && entry.valid && entry.matrix_address == address && entry.stamp == f &&
        GuestWordOrZero(kMatrixHoldWord) == 0 && !SameMatrix(entry.previous, entry.current)) {
      float guest[16];
      // A frame without a logic step has not read the matrix yet, so the guest's value is checked
      // here against the captured one before it is overwritten.
      if (!ReadGuestMatrix(address, guest) || !SameMatrix(guest, entry.current)) {
        entry.valid = false;
      } else {
        float blended[16];
        InterpolateTransform(entry.previous, entry.current, s.alpha, blended);
        if (WriteGuestMatrix(address, blended)) {
          c.matrix_restore_list.push_back(MakeRestoreRecord(address, blended, entry.current, 0));
          c.stats.matrix_interpolated = true;
        }
      }
    }
  }
  __imp__sub_82659B88(ctx, base);
}

// The bone hook: r3 = the model record, r4 = the pose record.
PPC_FUNC_IMPL(sub_82580968) {
  using namespace gpu::tick;
  Collection& c = TheCollection();
  std::vector<RestoreRecord> restores;
  if (c.collecting && BonesOn()) {
    if (gpu::host::CallingGuestThread() != c.collector) {
      c.stats.bone_calls_other_threads += 1;
    } else {
      c.stats.bone_calls += 1;
      // Reused between calls to keep its capacity. Only the collector thread gets here, so the
      // hook's calls on other threads never touch it.
      static std::vector<Bone> bones;
      ListBones(ctx.r3.u32, ctx.r4.u32, bones);
      BlendBones(c, ctx.r3.u32, bones, restores);
    }
  }
  // Set on every thread, collecting or not, and before the call, because the routine may change
  // r3.
  bone_call_owner = ctx.r3.u32;
  __imp__sub_82580968(ctx, base);
  bone_call_owner = 0;
  // Putting the matrices back here also lets a second bone call in the same logic step find the
  // captured values; BlendBones would otherwise count those bones as lost.
  for (const RestoreRecord& record : restores) RestoreWhenUnchanged(record);
}
