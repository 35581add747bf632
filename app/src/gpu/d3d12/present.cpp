// Slot 20: a staged slot drawn into the swap chain's back buffer (directly
// with the gamma ramp, or through the gamma, FXAA and scaling passes), then
// presented, optionally read back.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/output_passes.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "platform/clock.h"
#include "platform/events.h"

namespace gpu::d3d12 {
namespace {

// Fits a staged slot into the back buffer with its aspect ratio kept, shows it and can return the
// pixels. Present first does whatever may wait for the GPU or replace textures, then acquires a
// buffer, opens a batch, records the draws, closes the batch, presents and signals the fence.
// Without effects one draw applies the ramp and the scaling; with them RecordEffects runs a chain
// in which output target 0 holds the gamma result, 1 the FXAA result and 2 onwards the scaling
// steps. Failures leave through PresentRefusal, which writes the JSON report and returns false.
constexpr std::uint32_t kLatencyWaitMs = 100;
// The ramp takes 256 entries of four 32-bit words: 256 * 4 * 4 = 4096 bytes.
constexpr std::uint64_t kRampBytes = 4096;

bool PresentRefusal(std::string& report, std::string_view reason, std::uint32_t slot, std::uint32_t hresult) {
  report = fmt::format(R"({{"presented":false,"reason":"{}","slot":{},"hresult":{}}})", reason, slot, hresult);
  return false;
}

std::uint32_t Bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// One image edge fitted into the window at scale `s`: between 1 and the window edge.
std::uint32_t FitEdge(std::uint32_t edge, double s, std::uint32_t window) {
  // Halves round away from zero. A 1280x720 image in a 1000x1000 window has scale 0.78125, giving
  // 1000 by 562.5, which becomes 563.
  const long fitted = std::lround(static_cast<double>(edge) * s);
  if (fitted < 1) return 1;
  return static_cast<std::uint32_t>(std::min<long>(fitted, window));
}

const char* PassShader(OutputPassKind kind) {
  switch (kind) {
    case OutputPassKind::kCasSharpen: return "guest_output_ffx_cas_sharpen_ps";
    case OutputPassKind::kCasResample: return "guest_output_ffx_cas_resample_ps";
    case OutputPassKind::kFsrEasu: return "guest_output_ffx_fsr_easu_ps";
    case OutputPassKind::kFsrRcas: return "guest_output_ffx_fsr_rcas_ps";
    case OutputPassKind::kBilinear: break;
  }
  // Bilinear leaves the switch to get here, and so would a value outside the enumeration.
  return "guest_output_bilinear_ps";
}

// The fitted image in the back buffer.
struct Placement {
  std::uint32_t W = 0, H = 0;  // back buffer
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The scissor is set along with the viewport because Direct3D 12 always applies it, and an empty
// scissor rectangle would discard every pixel.
void Viewport(ID3D12GraphicsCommandList* list, std::uint32_t width, std::uint32_t height) {
  const D3D12_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
  const D3D12_RECT scissor{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  list->RSSetViewports(1, &viewport);
  list->RSSetScissorRects(1, &scissor);
}

// The gamma pass, FXAA when asked, and the planned scaling passes into the back buffer.
bool RecordEffects(State& s, const StageSlot& slot, std::uint32_t slot_index, const std::vector<OutputPass>& plan,
                   const Placement& place, D3D12_CPU_DESCRIPTOR_HANDLE back_buffer, D3D12_GPU_VIRTUAL_ADDRESS ramp,
                   std::uint32_t& hresult) {
  ID3D12GraphicsCommandList* list = s.list.Get();
  const PresentOptions& options = s.present_options;
  const bool fxaa = options.swap_post_effect != 0;
  // The heap has to be bound before any descriptor table is set, since the table handles below
  // point into it.
  ID3D12DescriptorHeap* heaps[] = {s.present_heap.Get()};
  list->SetDescriptorHeaps(1, heaps);

  OutputTarget& gamma = s.output_targets[0];
  ID3D12PipelineState* gamma_pipeline =
      s.EffectPipeline("present_vs", fxaa ? "present_gamma_luma_ps" : "present_gamma_ps", gamma.format, hresult);
  if (gamma_pipeline == nullptr) return false;
  s.Transition(gamma.texture.Get(), gamma.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  const D3D12_CPU_DESCRIPTOR_HANDLE gamma_view = s.CpuHandle(s.effect_rtv_heap.Get(), 0);
  list->OMSetRenderTargets(1, &gamma_view, 0, nullptr);
  Viewport(list, gamma.width, gamma.height);
  list->SetGraphicsRootSignature(s.present_root.Get());
  list->SetPipelineState(gamma_pipeline);
  // Descriptors 0 and 1 of this heap are the staged slots, so the slot index serves directly as
  // the descriptor index.
  list->SetGraphicsRootDescriptorTable(0, s.GpuHandle(s.present_heap.Get(), slot_index));
  list->SetGraphicsRootConstantBufferView(1, ramp);
  // The gamma target has the slot's own size, so no offset or scale is passed, unlike in the
  // direct draw in Present.
  const std::uint32_t zeros[8]{};
  list->SetGraphicsRoot32BitConstants(2, 8, zeros, 0);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->DrawInstanced(3, 1, 0, 0);

  // This is the index of the output target that the next pass reads: 0 after gamma, 1 after FXAA,
  // then 2 + i after scaling pass i.
  std::uint32_t source = 0;
  if (fxaa) {
    ID3D12PipelineState* pipeline =
        s.EffectPipeline(nullptr, options.swap_post_effect == 2 ? "fxaa_extreme_cs" : "fxaa_cs", DXGI_FORMAT_UNKNOWN,
                         hresult);
    if (pipeline == nullptr) return false;
    OutputTarget& out = s.output_targets[1];
    // A compute shader may not read a texture that is only in the pixel shader resource state, so
    // the gamma target changes state here and goes back after the dispatch.
    s.Transition(gamma.texture.Get(), gamma.state, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    s.Transition(out.texture.Get(), out.state, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    list->SetComputeRootSignature(s.output_compute_root.Get());
    list->SetPipelineState(pipeline);
    const std::uint32_t constants[4]{slot.width, slot.height, Bits(1.0f / static_cast<float>(slot.width)),
                                     Bits(1.0f / static_cast<float>(slot.height))};
    list->SetComputeRoot32BitConstants(0, 4, constants, 0);
    // Descriptor 5 is the unordered access view of target 1, and descriptor 2 below is the shader
    // resource view of target 0.
    list->SetComputeRootDescriptorTable(1, s.GpuHandle(s.present_heap.Get(), 2 * 1 + 3));
    list->SetComputeRootDescriptorTable(2, s.GpuHandle(s.present_heap.Get(), 2 * 0 + 2));
    // The group counts round up so that a partial tile at the right or bottom edge is still
    // processed: a 1000 by 562 slot takes 63 by 71 groups.
    list->Dispatch((slot.width + 15) / 16, (slot.height + 7) / 8, 1);
    s.Transition(out.texture.Get(), out.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    source = 1;
  }
  // The gamma target arrives here as a render target without FXAA and as a compute input with it;
  // the tracked state covers both cases.
  s.Transition(gamma.texture.Get(), gamma.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  // Changing the root signature invalidates the arguments set for the old one, so each pass below
  // sets all three parameters.
  list->SetGraphicsRootSignature(s.output_root.Get());
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);

  // A sharpness of 0 gives -1/8 and a sharpness of 1 gives -1/5, so larger values strengthen the
  // negative weight.
  const float cas = -1.0f / (8.0f - 3.0f * options.cas_additional_sharpness);
  // Each unit of reduction halves the value: 0 gives 1, 1 gives 0.5, 2 gives 0.25.
  const float rcas = std::exp2(-options.fsr_sharpness_reduction);
  std::uint32_t in_width = slot.width, in_height = slot.height;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const OutputPass& pass = plan[i];
    const bool last = i + 1 == plan.size();
    std::uint32_t target_width = place.W, target_height = place.H, x = place.x, y = place.y;
    // This is the format for the last pass and must match the swap chain's buffers. Earlier passes
    // take the format of their own target.
    DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM;
    if (last) {
      const float black[4]{0.0f, 0.0f, 0.0f, 1.0f};
      list->OMSetRenderTargets(1, &back_buffer, 0, nullptr);
      // The image may not fill the window, so the clear supplies the black bars around it.
      list->ClearRenderTargetView(back_buffer, black, 0, nullptr);
    } else {
      // Targets 0 and 1 are reserved for gamma and FXAA even when FXAA is off, so pass i always
      // writes target 2 + i.
      OutputTarget& target = s.output_targets[2 + i];
      s.Transition(target.texture.Get(), target.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
      const D3D12_CPU_DESCRIPTOR_HANDLE view = s.CpuHandle(s.effect_rtv_heap.Get(), static_cast<std::uint32_t>(2 + i));
      list->OMSetRenderTargets(1, &view, 0, nullptr);
      target_width = target.width;
      target_height = target.height;
      x = y = 0;
      format = target.format;
    }
    Viewport(list, target_width, target_height);
    ID3D12PipelineState* pipeline =
        s.EffectPipeline("guest_output_triangle_strip_rect_vs", PassShader(pass.kind), format, hresult);
    if (pipeline == nullptr) return false;
    list->SetPipelineState(pipeline);
    // The meaning of the eight words depends on the pass. Words a pass does not set stay zero, and
    // offsets go in as integers while ratios go in as float bits.
    std::uint32_t constants[8]{};
    const float out_w = static_cast<float>(pass.width), out_h = static_cast<float>(pass.height);
    const float in_w = static_cast<float>(in_width), in_h = static_cast<float>(in_height);
    switch (pass.kind) {
      case OutputPassKind::kCasSharpen:
        constants[0] = x, constants[1] = y, constants[2] = Bits(cas);
        break;
      case OutputPassKind::kCasResample:
        // The ratios are input pixels per output pixel: going from 1280 to 1920 wide gives about
        // 0.667.
        constants[0] = x, constants[1] = y, constants[2] = Bits(in_w / out_w), constants[3] = Bits(in_h / out_h);
        constants[4] = Bits(cas);
        break;
      case OutputPassKind::kFsrEasu:
        constants[0] = Bits(in_w / out_w), constants[1] = Bits(in_h / out_h), constants[2] = Bits(1.0f / in_w);
        constants[3] = Bits(1.0f / in_h);
        break;
      case OutputPassKind::kFsrRcas:
        constants[0] = x, constants[1] = y, constants[2] = Bits(rcas);
        break;
      case OutputPassKind::kBilinear:
        constants[0] = x, constants[1] = y, constants[2] = Bits(1.0f / out_w), constants[3] = Bits(1.0f / out_h);
        break;
    }
    list->SetGraphicsRoot32BitConstants(2, 8, constants, 0);
    list->SetGraphicsRootDescriptorTable(0, s.GpuHandle(s.present_heap.Get(), 2 * source + 2));
    const float tw = static_cast<float>(target_width), th = static_cast<float>(target_height);
    // The rectangle is in clip space, as left, top, width and height. In a target 1920 wide, an
    // image at x 240 and 1440 wide gives left -0.75 and width 1.5. The height is negative because
    // clip space points up while pixel rows run down.
    const std::uint32_t rect[4]{Bits(2.0f * static_cast<float>(x) / tw - 1.0f),
                                Bits(1.0f - 2.0f * static_cast<float>(y) / th), Bits(2.0f * out_w / tw),
                                Bits(-2.0f * out_h / th)};
    list->SetGraphicsRoot32BitConstants(1, 4, rect, 0);
    list->DrawInstanced(4, 1, 0, 0);
    if (!last) {
      OutputTarget& target = s.output_targets[2 + i];
      // The next pass samples this target, so it must leave the render target state first.
      s.Transition(target.texture.Get(), target.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      source = static_cast<std::uint32_t>(2 + i);
    }
    // The ratios of the next pass are based on this pass's output, not on the slot.
    in_width = pass.width;
    in_height = pass.height;
  }
  return true;
}

}  // namespace

// True means the call was handled, not that a frame was seen: an empty window and a status other
// than S_OK from the swap chain also return true. `presented_out` tells them apart. The pixel
// outputs are cleared first, so they stay empty when an early refusal returns.
bool Backend::Present(std::uint32_t slot_index, bool capture, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
                      std::uint32_t& height, std::string& report, bool* presented_out) {
  State& s = *state_;
  pixels.clear();
  width = height = 0;
  if (presented_out != nullptr) *presented_out = false;
  if (!s.MayRecord()) return PresentRefusal(report, "native-present-owner-or-state", slot_index, kEFail);
  if (!s.swap_chain) return PresentRefusal(report, "native-present-no-swapchain", slot_index, kEFail);
  // The range test has to come first, as it guards the array access after it.
  if (slot_index >= 2 || !s.stage_slots[slot_index].staged) {
    return PresentRefusal(report, "native-present-slot-not-staged", slot_index, kEFail);
  }
  StageSlot& slot = s.stage_slots[slot_index];
  zuzir::D3D12RenderSwapChain& chain = *s.swap_chain;
  std::string idle;
  std::uint32_t hresult = 0;

  bool resized = false;
  if (chain.needsResize()) {
    // The swap chain's buffers cannot be resized while the GPU still uses them, so the wait comes
    // before the views are dropped and the chain is resized.
    if (!s.WaitForIdle(true, idle)) return PresentRefusal(report, "native-present-resize-wait", slot_index, kEFail);
    s.swap_chain_views.Reset();
    if (chain.resize()) {
      if (!s.EnsureSwapChainViews(hresult)) {
        return PresentRefusal(report, "native-present-resize-views", slot_index, hresult);
      }
      ++s.resizes;
      resized = true;
    } else if (!chain.isEmpty()) {
      return PresentRefusal(report, "native-present-resize", slot_index, kEFail);
    }
  }
  // The views are also missing when an earlier resize met an empty window; frames are then skipped
  // until a resize succeeds and rebuilds them. The slot still counts as presented, but
  // `presented_out` stays false.
  if (chain.isEmpty() || !s.swap_chain_views) {
    slot.presented = true;
    ++s.skipped_empty;
    report = fmt::format(R"({{"presented":false,"skipped":"window-empty","slot":{},"skipped_empty":{}}})", slot_index,
                         s.skipped_empty);
    return true;
  }

  const std::int64_t wait_start = quenmark::platform::QueryCounter();
  if (HANDLE waitable = chain.waitableObject(); waitable != nullptr) {
    ++s.latency_waits;
    // A timeout is only counted. The frame goes on, so a waitable that is never signaled costs at
    // most 100 ms per present.
    if (quenmark::platform::WaitForEvent(waitable, kLatencyWaitMs).result != 0) ++s.latency_timeouts;
  }
  const std::int64_t wait_end = quenmark::platform::QueryCounter();

  Placement place;
  place.W = chain.getWidth();
  place.H = chain.getHeight();
  // The smaller of the two ratios makes the whole image fit; the other axis gets the bars.
  const double scale = std::min(static_cast<double>(place.W) / slot.width, static_cast<double>(place.H) / slot.height);
  place.width = FitEdge(slot.width, scale, place.W);
  place.height = FitEdge(slot.height, scale, place.H);
  // The division rounds down, so an odd remainder puts the extra pixel at the right or bottom:
  // 1000 - 563 leaves 218 rows above and 219 below.
  place.x = (place.W - place.width) / 2;
  place.y = (place.H - place.height) / 2;

  const PresentOptions& options = s.present_options;
  const bool effects = options.present_effect != 0 || options.swap_post_effect != 0;
  const bool fxaa = options.swap_post_effect != 0;
  std::string passes = effects ? (fxaa ? "ramp+fxaa" : "ramp") : "present";
  std::vector<OutputPass> plan;
  if (effects) {
    plan = PlanOutputPasses(options, slot.width, slot.height, place.width, place.height);
    // All passes but the last need a target, starting at index 2, so the highest index is
    // plan.size(): three passes use targets 2 and 3. That index must stay below kOutputTargets.
    if (plan.size() >= kOutputTargets) {
      return PresentRefusal(report, "native-present-effects-plan", slot_index, kEFail);
    }
    struct Wanted {
      std::uint32_t index, width, height;
      DXGI_FORMAT format;
      bool unordered;
    };
    // With FXAA the gamma target has 16 bits in each channel, where R10G10B10A2 has only two for
    // the fourth.
    std::vector<Wanted> wanted{{0, slot.width, slot.height,
                                fxaa ? DXGI_FORMAT_R16G16B16A16_UNORM : DXGI_FORMAT_R10G10B10A2_UNORM, false}};
    if (fxaa) wanted.push_back({1, slot.width, slot.height, DXGI_FORMAT_R10G10B10A2_UNORM, true});
    // The last pass is left out because it draws into the back buffer.
    for (std::size_t i = 0; i + 1 < plan.size(); ++i) {
      wanted.push_back({static_cast<std::uint32_t>(2 + i), plan[i].width, plan[i].height,
                        DXGI_FORMAT_R10G10B10A2_UNORM, false});
    }
    // Only an existing texture with another size or format calls for a wait, because
    // EnsureOutputTarget will drop it. Empty targets have nothing in flight and matching ones are
    // reused.
    const bool changes = std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& w) {
      const OutputTarget& target = s.output_targets[w.index];
      return target.texture && (target.width != w.width || target.height != w.height || target.format != w.format);
    });
    if (changes && !s.WaitForIdle(true, idle)) {
      return PresentRefusal(report, "native-present-effects-wait", slot_index, kEFail);
    }
    if (!s.EnsureOutputRootSignatures(hresult)) {
      return PresentRefusal(report, "native-present-effects-root", slot_index, hresult);
    }
    for (const Wanted& w : wanted) {
      if (!s.EnsureOutputTarget(w.index, w.width, w.height, w.format, w.unordered, hresult)) {
        return PresentRefusal(report, "native-present-effects-target", slot_index, hresult);
      }
    }
    // The report names the whole chain, for example
    // "ramp+fxaa+fsr-easu:1920x1080+fsr-rcas:1920x1080".
    for (const OutputPass& pass : plan) {
      passes += fmt::format("+{}:{}x{}", OutputPassName(pass.kind), pass.width, pass.height);
    }
  }

  std::uint32_t buffer = 0;
  if (!chain.acquireTexture(buffer) || buffer >= s.swap_buffers) {
    return PresentRefusal(report, "native-present-acquire", slot_index, kEFail);
  }
  const char* reason = "";
  if (!s.OpenBatch(reason, hresult)) return PresentRefusal(report, reason, slot_index, hresult);
  const bool ui = s.UiFrameDrawable();
  // The UI pipeline is obtained before the frame's draws are recorded, so its failure is reported
  // before any of them enters the list.
  if (ui && !s.EnsureUiPipeline(reason, hresult)) return PresentRefusal(report, reason, slot_index, hresult);

  UploadPage* page = nullptr;
  std::uint64_t offset = 0;
  if (!s.AllocateUpload(kRampBytes, page, offset, hresult)) {
    return PresentRefusal(report, "native-present-ramp-upload", slot_index, hresult);
  }
  auto* ramp_words = reinterpret_cast<std::uint32_t*>(page->mapped + offset);
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      std::uint32_t value = s.gamma_ramp[c][i];
      // The index is capped at 1023, so a ramp value of 1100 reads the same entry as 1023.
      if (s.brightness_changed) value = s.brightness_table[std::min<std::uint32_t>(value, 1023)];
      ramp_words[i * 4 + c] = value;
    }
    // Array elements in a constant buffer are 16 bytes apart, so each red, green and blue triple
    // is padded with a fourth word.
    ramp_words[i * 4 + 3] = 0;
  }
  const D3D12_GPU_VIRTUAL_ADDRESS ramp = page->address + offset;

  ID3D12GraphicsCommandList* list = s.list.Get();
  ID3D12Resource* back = chain.getTexture(buffer);
  // The state is tracked locally because the buffer is put back into the present state before the
  // batch closes, so each frame starts from there.
  D3D12_RESOURCE_STATES back_state = D3D12_RESOURCE_STATE_PRESENT;
  s.Transition(slot.texture.Get(), slot.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  s.Transition(back, back_state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  const D3D12_CPU_DESCRIPTOR_HANDLE back_view = s.CpuHandle(s.swap_chain_views.Get(), buffer);
  list->OMSetRenderTargets(1, &back_view, 0, nullptr);
  s.open_batch.draw.valid = false;  // the next draw binds its own state again
  if (effects) {
    if (!RecordEffects(s, slot, slot_index, plan, place, back_view, ramp, hresult)) {
      return PresentRefusal(report, "native-present-effects", slot_index, hresult);
    }
  } else {
    Viewport(list, place.W, place.H);
    ID3D12DescriptorHeap* heaps[] = {s.present_heap.Get()};
    list->SetDescriptorHeaps(1, heaps);
    list->SetGraphicsRootSignature(s.present_root.Get());
    list->SetPipelineState(s.present_pipeline.Get());
    list->SetGraphicsRootDescriptorTable(0, s.GpuHandle(s.present_heap.Get(), slot_index));
    list->SetGraphicsRootConstantBufferView(1, ramp);
    // The words are the image offset, the slot pixels per image pixel on each axis, the slot size
    // as integers and the image size as floats. A slot 1280 wide shown 1920 wide has a step of
    // about 0.667.
    const std::uint32_t constants[8]{Bits(static_cast<float>(place.x)),
                                     Bits(static_cast<float>(place.y)),
                                     Bits(static_cast<float>(slot.width) / static_cast<float>(place.width)),
                                     Bits(static_cast<float>(slot.height) / static_cast<float>(place.height)),
                                     slot.width,
                                     slot.height,
                                     Bits(static_cast<float>(place.width)),
                                     Bits(static_cast<float>(place.height))};
    list->SetGraphicsRoot32BitConstants(2, 8, constants, 0);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    list->DrawInstanced(3, 1, 0, 0);
  }

  if (ui) {
    // The UI is drawn after the image and before the capture copy, so it lies on top and appears
    // in the captured pixels.
    if (!s.RecordUiPass(back_view, place.W, place.H, reason, hresult)) {
      return PresentRefusal(report, reason, slot_index, hresult);
    }
    passes += "+ui";
  }

  // Declared outside the capture block because the buffer is mapped only after the present,
  // further down.
  Com<ID3D12Resource> readback;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT rows = 0;
  if (capture) {
    const D3D12_RESOURCE_DESC desc = back->GetDesc();
    UINT64 row_bytes = 0, total = 0;
    // Rows in the copy buffer are aligned to 256 bytes, so its size comes from the device: a row
    // of 1000 pixels has 4000 bytes but takes 4096.
    s.device->d3d12Device()->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, &rows, &row_bytes, &total);
    const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_READBACK, 0, 0, 1, 1};
    const D3D12_RESOURCE_DESC buffer_desc{D3D12_RESOURCE_DIMENSION_BUFFER, 0, total, 1, 1, 1, DXGI_FORMAT_UNKNOWN,
                                          {1, 0}, D3D12_TEXTURE_LAYOUT_ROW_MAJOR, D3D12_RESOURCE_FLAG_NONE};
    if (const HRESULT hr = s.device->d3d12Device()->CreateCommittedResource(
            &heap, D3D12_HEAP_FLAG_NONE, &buffer_desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
            IID_PPV_ARGS(readback.Put()));
        FAILED(hr)) {
      return PresentRefusal(report, "native-present-capture-buffer", slot_index, Unsigned(hr));
    }
    s.Transition(back, back_state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION to{};
    to.pResource = readback.Get();
    to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    to.PlacedFootprint = footprint;
    D3D12_TEXTURE_COPY_LOCATION from{};
    from.pResource = back;
    from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    from.SubresourceIndex = 0;
    list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    // The buffer must be in the present state again when the swap chain shows it, whichever branch
    // was taken.
    s.Transition(back, back_state, D3D12_RESOURCE_STATE_PRESENT);
    // The batch holds its own reference, so the copy's destination outlives an early return from
    // this function.
    s.open_batch.kept_alive.push_back(readback);
  } else {
    s.Transition(back, back_state, D3D12_RESOURCE_STATE_PRESENT);
  }

  // The slot remembers the fence value of the batch that reads it. The separate signal after the
  // present gets its own value.
  slot.fence = s.open_batch.fence_value;
  const std::uint64_t fence_value = slot.fence;
  ++s.open_batch.operations;
  ++s.operations;
  if (!s.CloseBatch(reason, hresult)) return PresentRefusal(report, reason, slot_index, hresult);

  IDXGISwapChain3* native = chain.d3d12SwapChain();
  DXGI_SWAP_CHAIN_DESC1 desc{};
  native->GetDesc1(&desc);
  // DXGI accepts the tearing flag only with a sync interval of 0 and on a chain created with
  // tearing allowed, so all three conditions are needed.
  const bool tearing = !s.swap_vsync && s.swap_tearing && (desc.Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING) != 0;
  const HRESULT shown = native->Present(s.swap_vsync ? 1 : 0, tearing ? DXGI_PRESENT_ALLOW_TEARING : 0);
  const std::int64_t present_end = quenmark::platform::QueryCounter();
  if (FAILED(shown)) return PresentRefusal(report, "native-present-swapchain", slot_index, Unsigned(shown));
  // Success codes other than S_OK, such as the one for an occluded window, mean that nothing was
  // shown. The fence is still signaled and the call still succeeds.
  const bool presented = shown == S_OK;

  const std::uint64_t signal = s.fence->fenceValue;
  // Neither value can be used for a new signal, so the call is refused before the queue is
  // touched.
  if (signal == 0 || signal == kFenceRemoved) {
    return PresentRefusal(report, "native-present-fence-exhausted", slot_index, kEFail);
  }
  if (const HRESULT hr = s.queue->d3d12Queue()->Signal(s.fence->d3d12Fence(), signal); FAILED(hr)) {
    // The present has already been issued but no fence value will mark its end, so the state is
    // flagged as poisoned.
    s.poisoned = true;
    return PresentRefusal(report, "native-present-signal", slot_index, Unsigned(hr));
  }
  // The idle wait covers the present too, so nothing the presentation engine
  // still reads is released before it.
  s.pending_signal = signal;
  s.target = signal;
  // The counter moves on only after a successful signal, so the next one gets a higher value.
  ++s.fence->fenceValue;
  slot.presented = true;
  ++s.presents;

  if (capture) {
    // The wait must follow the signal above, and the copy has to be complete before the buffer is
    // mapped.
    if (!s.WaitForIdle(true, idle)) return PresentRefusal(report, "native-present-capture-wait", slot_index, kEFail);
    void* mapped = nullptr;
    if (const HRESULT hr = readback->Map(0, nullptr, &mapped); FAILED(hr)) {
      return PresentRefusal(report, "native-present-capture-map", slot_index, Unsigned(hr));
    }
    width = footprint.Footprint.Width;
    height = footprint.Footprint.Height;
    pixels.resize(std::size_t{width} * height * 4);
    // Copying row by row drops the alignment padding: rows are RowPitch bytes apart in the buffer
    // but exactly width * 4 bytes apart in `pixels`.
    for (std::uint32_t row = 0; row < height; ++row) {
      std::memcpy(pixels.data() + std::size_t{row} * width * 4,
                  static_cast<const std::uint8_t*>(mapped) + footprint.Offset +
                      std::size_t{row} * footprint.Footprint.RowPitch,
                  std::size_t{width} * 4);
    }
    readback->Unmap(0, nullptr);
    ++s.captures;
  }
  if (presented_out != nullptr) *presented_out = presented;
  const std::int64_t frequency = quenmark::platform::CounterFrequency();
  // A frequency of zero would divide by zero, so the times are then reported as 0.
  const auto micros = [&](std::int64_t ticks) { return frequency > 0 ? ticks * 1000000 / frequency : 0; };
  report = fmt::format(
      R"({{"presented":{},"slot":{},"key":{},"buffer":{},"size":[{},{}],"image":[{},{},{},{}],"vsync":{},)"
      R"("tearing":{},"resized":{},"fence":{},"latency_wait_us":{},"present_us":{},"gamma_from_title":{},)"
      R"("gamma_updates":{},"presents":{},"captured":{},"passes":"{}"}})",
      presented, slot_index, slot.key, buffer, place.W, place.H, place.x, place.y, place.width, place.height,
      s.swap_vsync, tearing, resized, fence_value, micros(wait_end - wait_start), micros(present_end - wait_end),
      s.title_ramp, s.gamma_updates, s.presents, capture, passes);
  return true;
}

}  // namespace gpu::d3d12
