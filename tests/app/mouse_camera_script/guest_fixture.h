// Guest memory for the camera tests: the title's input words and one camera
// chain (s -> w1 -> w2 -> o) with its offset vector.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include <vantor/byte_order.h>
#include <vantor/memory.h>

#include "mouse_camera_script/mouse_camera_script.h"

namespace quenmark::mouse_camera_script::testing {

class GuestMemory {
 public:
  GuestMemory() {
    if (!memory_.Initialize()) return;
    vantor::memory::BaseHeap* heap = memory_.LookupHeap(kTitleWordsPage);
    ready_ = heap && heap->AllocFixed(kTitleWordsPage, 0x1000, 0,
                                      vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
                                      vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite);
  }
  bool ready() const { return ready_; }
  vantor::memory::Memory& memory() { return memory_; }
  uint8_t* base() const { return memory_.virtual_membase(); }
  uint32_t Alloc(uint32_t size) { return memory_.SystemHeapAlloc(size, 0x20); }

  uint32_t Word(uint32_t address) const { return vantor::load_and_swap<uint32_t>(memory_.TranslateVirtual(address)); }
  void SetWord(uint32_t address, uint32_t value) {
    vantor::store_and_swap<uint32_t>(memory_.TranslateVirtual(address), value);
  }
  float Float(uint32_t address) const { return std::bit_cast<float>(Word(address)); }
  void SetFloat(uint32_t address, float value) { SetWord(address, std::bit_cast<uint32_t>(value)); }

 private:
  static constexpr uint32_t kTitleWordsPage = kInputSuspendedWord & ~0xFFFu;
  vantor::memory::Memory memory_;
  bool ready_ = false;
};

// One camera: the routine's argument s, the object o and the offset pair f.
struct Camera {
  uint32_t s = 0, w1 = 0, w2 = 0, o = 0, f = 0;

  explicit Camera(GuestMemory& guest) {
    s = guest.Alloc(0x100);
    w1 = guest.Alloc(0x20);
    w2 = guest.Alloc(0x80);
    o = guest.Alloc(0x800);
    f = guest.Alloc(0x10);
    guest.SetWord(s + 32, w1);
    guest.SetWord(w1 + 4, w2);
    guest.SetWord(w2 + 72, o);
    // A plain camera: turn input not negated, pitch input not negated.
    guest.SetWord(o + kTurnUnflippedOffset, 1);
    guest.SetFloat(o + kPitchOffset, 0.5f);
    guest.SetFloat(o + kPitchUpperBoundOffset, 1.0f);
    guest.SetFloat(f, 1.0f);
    guest.SetFloat(f + 4, 0.0f);
  }
};

}  // namespace quenmark::mouse_camera_script::testing
