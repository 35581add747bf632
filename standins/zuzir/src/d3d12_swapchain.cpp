/*
 * Creates a flip-model swap chain for a window and keeps its back buffers and size in step with
 * the window's client area. Creation goes through the command queue, then TakeBuffers reads back
 * the actual size and collects one reference per buffer. Resizing drops those references, resizes,
 * and collects again. The outcome of the latest creation is stored per thread for
 * LastSwapChainResult.
 */
#include "zuzir/rhi_d3d12.h"

namespace zuzir {
namespace {

thread_local HRESULT last_swap_chain_result = S_OK;

// Shared by creation and ResizeBuffers, because DXGI does not let a resize add or remove the
// waitable-object flag.
constexpr UINT kSwapChainFlags =
    DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT | DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;

DXGI_FORMAT FormatOf(std::uint32_t code) { return code == 24 ? DXGI_FORMAT_B8G8R8A8_UNORM : DXGI_FORMAT_UNKNOWN; }

bool ClientSize(HWND window, std::uint32_t& width, std::uint32_t& height) {
  RECT rect{};
  if (!GetClientRect(window, &rect)) return false;
  // An inverted or empty rectangle gives 0, where a plain subtraction cast to unsigned would give
  // a huge size.
  width = static_cast<std::uint32_t>(rect.right > rect.left ? rect.right - rect.left : 0);
  height = static_cast<std::uint32_t>(rect.bottom > rect.top ? rect.bottom - rect.top : 0);
  return true;
}

}  // namespace

HRESULT LastSwapChainResult() { return last_swap_chain_result; }

D3D12RenderSwapChain::~D3D12RenderSwapChain() {
  DropBuffers();
  if (swap_chain_ != nullptr) swap_chain_->Release();
}

void D3D12RenderSwapChain::DropBuffers() {
  for (ID3D12Resource* buffer : buffers_) buffer->Release();
  buffers_.clear();
}

bool D3D12RenderSwapChain::TakeBuffers() {
  DXGI_SWAP_CHAIN_DESC1 desc{};
  if (FAILED(swap_chain_->GetDesc1(&desc))) return false;
  // Creation leaves width and height at 0, which tells DXGI to use the window's size, so the real
  // numbers have to be read back.
  width_ = desc.Width;
  height_ = desc.Height;
  for (UINT i = 0; i < desc.BufferCount; ++i) {
    ID3D12Resource* buffer = nullptr;
    // Buffers already collected stay in the list on failure, and DropBuffers releases them later.
    if (FAILED(swap_chain_->GetBuffer(i, IID_PPV_ARGS(&buffer)))) return false;
    buffers_.push_back(buffer);
  }
  return true;
}

bool D3D12RenderSwapChain::needsResize() const {
  std::uint32_t width = 0, height = 0;
  // A minimized window has a zero client area; it is reported as needing no resize, and the old
  // buffers stay.
  if (!ClientSize(window_, width, height) || width == 0 || height == 0) return false;
  return width != width_ || height != height_;
}

bool D3D12RenderSwapChain::resize() {
  std::uint32_t width = 0, height = 0;
  if (swap_chain_ == nullptr || !ClientSize(window_, width, height) || width == 0 || height == 0) return false;
  // ResizeBuffers fails while any back-buffer reference is outstanding, so callers must also
  // release references they took themselves.
  DropBuffers();
  // A count of 0 and an unknown format keep the existing buffer count and format.
  if (FAILED(swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, kSwapChainFlags))) return false;
  return TakeBuffers();
}

bool D3D12RenderSwapChain::isEmpty() const {
  std::uint32_t width = 0, height = 0;
  return !ClientSize(window_, width, height) || width == 0 || height == 0;
}

ID3D12Resource* D3D12RenderSwapChain::getTexture(std::uint32_t index) const {
  // The pointer is borrowed: no reference is added, and resize invalidates it.
  return index < buffers_.size() ? buffers_[index] : nullptr;
}

bool D3D12RenderSwapChain::acquireTexture(std::uint32_t& index) {
  if (swap_chain_ == nullptr) return false;
  index = swap_chain_->GetCurrentBackBufferIndex();
  return true;
}

std::unique_ptr<D3D12RenderSwapChain> D3D12RenderCommandQueue::createSwapChain(
    const D3D12SwapChainDescription& description) {
  // Set up front so that the missing-factory return below also reports a failure.
  last_swap_chain_result = E_FAIL;
  if (factory_ == nullptr) return nullptr;
  DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Format = FormatOf(description.format);
  // Flip-model swap chains do not support multisampling, so the sample count has to be 1.
  desc.SampleDesc = {1, 0};
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = description.bufferCount;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.Flags = kSwapChainFlags;
  std::unique_ptr<D3D12RenderSwapChain> swap_chain(new D3D12RenderSwapChain());
  swap_chain->window_ = description.window;
  last_swap_chain_result =
      factory_->CreateSwapChainForHwnd(queue_, description.window, &desc, nullptr, nullptr, &swap_chain->swap_chain_);
  if (FAILED(last_swap_chain_result)) return nullptr;
  swap_chain->swap_chain_->SetMaximumFrameLatency(description.maxFrameLatency);
  swap_chain->waitable_ = swap_chain->swap_chain_->GetFrameLatencyWaitableObject();
  if (!swap_chain->TakeBuffers()) {
    // The creation call itself succeeded, so its success code must be replaced before returning
    // null.
    last_swap_chain_result = E_FAIL;
    return nullptr;
  }
  return swap_chain;
}

}  // namespace zuzir
