// Translated routines of the executable that load a world and update its
// objects (stand-in output of the recompiler): the world load, the loader it
// calls for the world's objects, the world update and the object update, which
// updates one object and then the next object of its link chain through the
// same routine, so every level of the recursion goes through the routine's
// address. The results stay in the data section.
#include <cstdlib>
#include <string_view>

#include "ppc_recomp_shared.h"

namespace {

// Data-section layout of the world, apart from the rest of the title's data.
constexpr uint32_t kWorldData = PPC_DATA_BASE + 0x20000;
constexpr uint32_t kWorldId = kWorldData + 0x00;         // identifier of the loaded world
constexpr uint32_t kFirstObject = kWorldData + 0x04;     // first object of its chain
constexpr uint32_t kUpdateResult = kWorldData + 0x08;    // r3 of the world update
constexpr uint32_t kObjectsUpdated = kWorldData + 0x0C;  // objects the update reached
constexpr uint32_t kObjects = kWorldData + 0x100;        // objects of 64 bytes

// An object: its flags, how often it was updated, and at +28 the first of the
// two link records that lead to the next object of its chain.
constexpr uint32_t kObjectSize = 64;
constexpr uint32_t kChainMember = 0x400000;
constexpr uint32_t kChainEnd = 0x1;
constexpr uint32_t kFirstWorld = 0x00010003u;

// "object-cycle" (QUENMARK_STANDIN_MUTATE) makes the last object of the
// chain lead back to the first, as a damaged world does.
bool CyclicWorld() {
  const char* mutation = std::getenv("QUENMARK_STANDIN_MUTATE");
  return mutation != nullptr && std::string_view(mutation) == "object-cycle";
}

uint32_t NextObject(uint8_t* base, uint32_t object) {
  const uint32_t first_link = PPC_LOAD_U32(object + 28);
  if (first_link == 0) return 0;
  const uint32_t second_link = PPC_LOAD_U32(first_link + 8);
  if (second_link == 0) return 0;
  return PPC_LOAD_U32(second_link + 4);
}

}  // namespace

// Loads world r4: lays out its three objects as one chain (the last link 0)
// and answers the first object in r3.
PPC_FUNC_IMPL(__imp__sub_8264C358) {
  constexpr uint32_t kCount = 3;
  PPC_STORE_U32(kWorldId, ctx.r4.u32);
  for (uint32_t i = 0; i < kCount; ++i) {
    const uint32_t object = kObjects + i * kObjectSize;
    const uint32_t next = i + 1 < kCount ? object + kObjectSize : CyclicWorld() ? kObjects : 0;
    PPC_STORE_U32(object, kChainMember);
    PPC_STORE_U32(object + 4, 0);
    PPC_STORE_U32(object + 28, object + 32);
    PPC_STORE_U32(object + 32 + 8, object + 48);
    PPC_STORE_U32(object + 48 + 4, next);
  }
  PPC_STORE_U32(kFirstObject, kObjects);
  ctx.r3.u64 = kObjects;
}

// Updates the object at r3, then, when it is a chain member that does not end
// the chain, the rest of its chain; r3 = 1.
PPC_FUNC_IMPL(__imp__sub_8266AE68) {
  const uint64_t return_address = ctx.lr;
  const uint32_t object = ctx.r3.u32;
  PPC_STORE_U32(object + 4, PPC_LOAD_U32(object + 4) + 1);
  PPC_STORE_U32(kObjectsUpdated, PPC_LOAD_U32(kObjectsUpdated) + 1);
  const uint32_t flags = PPC_LOAD_U32(object);
  const uint32_t next = (flags & kChainMember) && !(flags & kChainEnd) ? NextObject(base, object) : 0;
  if (next != 0) {
    ctx.r3.u64 = next;
    ctx.lr = 0x8266AEB0;
    sub_8266AE68(ctx, base);
  }
  ctx.r3.u64 = 1;
  ctx.lr = return_address;
}

// The world update: updates the objects from the first one (r3).
PPC_FUNC_IMPL(sub_8264C098) {
  const uint64_t return_address = ctx.lr;
  ctx.lr = 0x8264C0B0;
  sub_8266AE68(ctx, base);
  PPC_STORE_U32(kUpdateResult, ctx.r3.u32);
  ctx.lr = return_address;
}

// The world load: loads the first world and updates it once.
PPC_FUNC_IMPL(sub_82665F18) {
  const uint64_t return_address = ctx.lr;
  PPC_STORE_U32(kObjectsUpdated, 0);
  ctx.r4.u64 = kFirstWorld;
  ctx.lr = 0x82665F30;
  sub_8264C358(ctx, base);
  ctx.lr = 0x82665F40;
  sub_8264C098(ctx, base);
  ctx.lr = return_address;
}
