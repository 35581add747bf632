// Translated routines of the executable that the title patches and mods hook
// (stand-in output of the recompiler): the open-by-name routine and the
// last-error setters, the save-thumbnail request, capture and the block free,
// and the resource loading with the two text tables; plus the boot routine
// that exercises each once, keeping every result in the data section.
#include <cstring>

#include <vantor/system/guest_records.h>

#include "intro_skip/intro_skip.h"
#include "mods/translation_mod/translation.h"
#include "save_thumbnail/save_thumbnail.h"

#include "ppc_recomp_shared.h"

namespace {

// Data-section layout of this boot step, apart from the rest of the title's data.
constexpr uint32_t kPatchData = PPC_DATA_BASE + 0x10000;
constexpr uint32_t kHandleCounter = kPatchData + 0x704;  // handles the stand-in open has given
constexpr uint32_t kOpenResults = kPatchData + 0x710;    // per name: result, last error
constexpr uint32_t kNames = kPatchData + 0x800;          // four names of 64 bytes
constexpr uint32_t kThumbnail = kPatchData + 0x900;      // thumbnail object
constexpr uint32_t kCaptureObject = kPatchData + 0x980;  // capture object (word 56: thumbnail)
constexpr uint32_t kThumbnailResults = kPatchData + 0x9F0;  // capture result, frees seen
constexpr uint32_t kSizeWord = kPatchData + 0xA00;       // size word of the resource read
constexpr uint32_t kTextCopies = kPatchData + 0xA10;     // per table: copy address, size
constexpr uint32_t kTableStart = kPatchData + 0x1000;    // table 0xAB00018A
constexpr uint32_t kTableQuit = kPatchData + 0x1400;     // table 0x5400047A
constexpr uint32_t kCopyArea = kPatchData + 0x2000;      // the texts the title keeps
constexpr uint32_t kCopyAreaSize = 0x2000;
constexpr uint32_t kResourceStart = 0xAB00018Au;
constexpr uint32_t kResourceQuit = 0x5400047Au;

// The calling thread's last error, in its thread record (0 off a guest thread).
uint32_t LastError(PPCContext& ctx, uint8_t* base) {
  const uint32_t pcr = ctx.r13.u32;
  if (pcr == 0) return 0;
  return PPC_LOAD_U32(PPC_LOAD_U32(pcr + vantor::system::guest::pcr::kCurrentThread) + 0x160);
}

constexpr const char* kOpenNames[] = {"game:\\media\\Halvane.bik", "LOGO_CORPO_US.BIK", "logo_corpo_emea.bik",
                                      "game:\\media\\logo_corpo_us.bik2"};

// The two text tables as the title ships them (little-endian TXU).
constexpr uint8_t kStartTable[] = {
    3, 0, 0, 1,                                       // three entries, version 1
    100, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0,             // 100: narrow, 5 characters
    101, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0,             // 101: narrow, 7 characters
    102, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0x80,         // 102: wide, 16 characters
    'S', 't', 'a', 'r', 't', 0,                       //
    'O', 'p', 't', 'i', 'o', 'n', 's', 0,             //
    'S', 0, 'c', 0, 'o', 0, 'r', 0, 'e', 0, ':', 0, ' ', 0, '%', 0, '1', 0, ' ', 0,
    '<', 0, 'i', 0, 'c', 0, 'o', 0, 'n', 0, '>', 0, 0, 0,
};
constexpr uint8_t kQuitTable[] = {
    2, 0, 0, 1,                                       // two entries, version 1
    200, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0,             // 200: narrow, 8 characters
    201, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0x80,          // 201: wide, 4 characters
    'C', 'o', 'n', 't', 'i', 'n', 'u', 'e', 0,        //
    'Q', 0, 'u', 0, 'i', 0, 't', 0, 0, 0,
};

void StoreBytes(uint8_t* base, uint32_t address, const void* bytes, size_t size) {
  std::memcpy(base + address, bytes, size);
}

}  // namespace

// The open-by-name routine (r3: the name): the stand-in title reads no files,
// so every open succeeds with a new handle and clears the last error.
PPC_FUNC_IMPL(__imp__sub_822DCA80) {
  const uint32_t handle = PPC_LOAD_U32(kHandleCounter) + 1;
  PPC_STORE_U32(kHandleCounter, handle);
  ctx.r3.u64 = 0;
  __imp__sub_8217F550(ctx, base);
  ctx.r3.u64 = 0x100 + handle;
}

// Turns the NT status in r3 into the thread's last error.
PPC_FUNC_IMPL(sub_8217F570) {
  const uint64_t return_address = ctx.lr;
  ctx.r3.u64 = ctx.r3.u32 == 0xC0000035u ? 183 : 317;  // ERROR_ALREADY_EXISTS, else no message
  ctx.lr = 0x8217F580;
  __imp__sub_8217F550(ctx, base);
  ctx.lr = return_address;
}


// Requests a save thumbnail (r3: the thumbnail object): marks it requested.
PPC_FUNC_IMPL(__imp__sub_820ECD38) { PPC_STORE_U32(ctx.r3.u32 + 16, 0); }

// Captures the thumbnail of the object at r3 (word 56): marks it and answers 1.
PPC_FUNC_IMPL(__imp__sub_8211D878) {
  PPC_STORE_U32(ctx.r3.u32 + 60, 1);
  ctx.r3.u64 = 1;
}

// Frees the block at r4: the stand-in never reuses memory, it only counts.
PPC_FUNC_IMPL(__imp__sub_820C0018) {
  (void)ctx;
  PPC_STORE_U32(kThumbnailResults + 4, PPC_LOAD_U32(kThumbnailResults + 4) + 1);
}

// Reads the data of resource r4: the table's address in r3, its size in the
// word at r5 (0 and size 0 for an unknown resource).
PPC_FUNC_IMPL(__imp__sub_82687C98) {
  uint32_t address = 0;
  uint32_t size = 0;
  if (ctx.r4.u32 == kResourceStart) {
    address = kTableStart;
    size = sizeof(kStartTable);
  } else if (ctx.r4.u32 == kResourceQuit) {
    address = kTableQuit;
    size = sizeof(kQuitTable);
  }
  PPC_STORE_U32(ctx.r5.u32, size);
  ctx.r3.u64 = address;
}

// Loads resource r3: reads its data through the read routine and copies what
// it received into the title's own area before returning.
PPC_FUNC_IMPL(__imp__sub_8264E3A8) {
  const uint64_t return_address = ctx.lr;
  const uint32_t resource = ctx.r3.u32;
  ctx.r4.u64 = resource;
  ctx.r5.u64 = kSizeWord;
  ctx.lr = 0x8264E3C0;
  quenmark::translation::ReplaceRead(ctx, base);
  const uint32_t data = ctx.r3.u32;
  const uint32_t size = PPC_LOAD_U32(kSizeWord);
  const uint32_t slot = kTextCopies + (resource == kResourceStart ? 0 : 8);
  const uint32_t copy = kCopyArea + (resource == kResourceStart ? 0 : kCopyAreaSize / 2);
  if (data != 0 && size <= kCopyAreaSize / 2) {
    for (uint32_t i = 0; i < size; ++i) PPC_STORE_U8(copy + i, base[data + i]);
    PPC_STORE_U32(slot, copy);
    PPC_STORE_U32(slot + 4, size);
  }
  ctx.r3.u64 = data != 0 ? 0 : 0xFFFFFFFFu;
  ctx.lr = return_address;
}

// Boot step: opens the three intro videos (one behind a path, one in
// capitals) and one other file, saves one thumbnail and loads the two text
// tables.
PPC_FUNC_IMPL(sub_82010800) {
  const uint64_t return_address = ctx.lr;
  StoreBytes(base, kTableStart, kStartTable, sizeof(kStartTable));
  StoreBytes(base, kTableQuit, kQuitTable, sizeof(kQuitTable));
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t name = kNames + i * 64;
    StoreBytes(base, name, kOpenNames[i], std::strlen(kOpenNames[i]) + 1);
    ctx.r3.u64 = name;
    ctx.lr = 0x82010820;
    sub_822DCA80(ctx, base);
    PPC_STORE_U32(kOpenResults + i * 8, ctx.r3.u32);
    PPC_STORE_U32(kOpenResults + i * 8 + 4, LastError(ctx, base));
  }
  // One save: request, capture, then free the thumbnail.
  PPC_STORE_U32(kCaptureObject + 56, kThumbnail);
  ctx.r3.u64 = kThumbnail;
  ctx.lr = 0x82010840;
  sub_820ECD38(ctx, base);
  ctx.r3.u64 = kCaptureObject;
  ctx.lr = 0x82010848;
  sub_8211D878(ctx, base);
  PPC_STORE_U32(kThumbnailResults, ctx.r3.u32);
  ctx.r3.u64 = 0;
  ctx.r4.u64 = kThumbnail;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  ctx.lr = 0x82010858;
  sub_820C0018(ctx, base);
  // The two text tables.
  ctx.r3.u64 = kResourceStart;
  ctx.lr = 0x82010864;
  sub_8264E3A8(ctx, base);
  ctx.r3.u64 = kResourceQuit;
  ctx.lr = 0x8201086C;
  sub_8264E3A8(ctx, base);
  ctx.lr = return_address;
}
