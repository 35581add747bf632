// Translated routines of the title's viewport and scissor setters (stand-in
// output of the recompiler). They keep the current viewport and scissor in the
// device record and write the matching render-state words; the tiling hooks
// call them. They need nothing but guest memory, so tests link this file alone.
#include <cstring>

#include <vantor/byte_order.h>
#include <vantor/ppc_context.h>

namespace {

constexpr uint32_t kViewportWords = 0x2908;  // render-state words 27-32
constexpr uint32_t kScissorWords = 0x28C4;   // render-state words 50-51
constexpr uint32_t kCurrentViewport = 0x3160;
constexpr uint32_t kViewportFlags = 0x3178;
constexpr uint32_t kCurrentScissor = 0x317C;

uint32_t Load(const uint8_t* base, uint32_t address) { return vantor::load_and_swap<uint32_t>(base + address); }
void Store(uint8_t* base, uint32_t address, uint32_t value) { vantor::store_and_swap<uint32_t>(base + address, value); }
float LoadFloat(const uint8_t* base, uint32_t address) {
  const uint32_t bits = Load(base, address);
  float value = 0;
  std::memcpy(&value, &bits, 4);
  return value;
}
void StoreFloat(uint8_t* base, uint32_t address, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  Store(base, address, bits);
}

// Viewport x, y, width, height, min z, max z into the device.
void SetViewport(uint8_t* base, uint32_t device, const float (&v)[6], uint32_t flags) {
  for (uint32_t i = 0; i < 6; ++i) StoreFloat(base, device + kCurrentViewport + 4 * i, v[i]);
  Store(base, device + kViewportFlags, flags);
  const float words[6] = {v[2] / 2, v[0] + v[2] / 2, -v[3] / 2, v[1] + v[3] / 2, v[5] - v[4], v[4]};
  for (uint32_t i = 0; i < 6; ++i) StoreFloat(base, device + kViewportWords + 4 * i, words[i]);
}

}  // namespace

// The viewport setter: r3 = device, r4 = viewport record (six floats).
PPC_FUNC_IMPL(sub_8212AC00) {
  float v[6];
  for (uint32_t i = 0; i < 6; ++i) v[i] = LoadFloat(base, ctx.r4.u32 + 4 * i);
  SetViewport(base, ctx.r3.u32, v, 0);
}

// The inner viewport setter: r3 = device, f1 to f6 = the viewport, r10 = its flag word.
PPC_FUNC_IMPL(sub_82128550) {
  const float v[6] = {static_cast<float>(ctx.f1.f64), static_cast<float>(ctx.f2.f64), static_cast<float>(ctx.f3.f64),
                      static_cast<float>(ctx.f4.f64), static_cast<float>(ctx.f5.f64), static_cast<float>(ctx.f6.f64)};
  SetViewport(base, ctx.r3.u32, v, ctx.r10.u32);
}

// The scissor setter: r3 = device, r4 = rectangle x1, y1, x2, y2.
PPC_FUNC_IMPL(sub_8212AB00) {
  const uint32_t device = ctx.r3.u32;
  uint32_t rect[4];
  for (uint32_t i = 0; i < 4; ++i) rect[i] = Load(base, ctx.r4.u32 + 4 * i);
  for (uint32_t i = 0; i < 4; ++i) Store(base, device + kCurrentScissor + 4 * i, rect[i]);
  Store(base, device + kScissorWords, (rect[0] & 0x7FFF) | (rect[1] & 0x7FFF) << 16);
  Store(base, device + kScissorWords + 4, (rect[2] & 0x7FFF) | (rect[3] & 0x7FFF) << 16);
}
