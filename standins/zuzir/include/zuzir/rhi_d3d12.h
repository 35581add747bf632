#pragma once
// zuzir's Direct3D 12 half (stand-in): the interface factory, a device chosen
// by preferred name, its direct queue and a command fence with its event. The
// raw Direct3D 12 and DXGI objects are exposed; everything else is called on them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "d3d12/d3d12.h"

namespace zuzir {

struct D3D12DeviceDescription {
  std::string name;  // the adapter's description as UTF-8
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
};

// What the command queue's swap-chain creation takes, in this order.
struct D3D12SwapChainDescription {
  HWND window = nullptr;
  std::uint32_t format = 24;  // the kit's code for B8G8R8A8_UNORM
  std::uint32_t bufferCount = 2;
  std::uint8_t flags = 0;
  std::uint32_t maxFrameLatency = 1;
};

// A flip-model swap chain over one window. The kit asks for a waitable
// latency object and allows tearing.
class D3D12RenderSwapChain {
 public:
  ~D3D12RenderSwapChain();
  D3D12RenderSwapChain(const D3D12RenderSwapChain&) = delete;
  D3D12RenderSwapChain& operator=(const D3D12RenderSwapChain&) = delete;
  // The native swap chain; null when the kit could not get one.
  IDXGISwapChain3* d3d12SwapChain() const { return swap_chain_; }
  // The frame-latency waitable object, or null.
  HANDLE waitableObject() const { return waitable_; }
  void setVsync(bool vsync) { vsync_ = vsync; }
  bool vsync() const { return vsync_; }
  // The window's client size differs from the buffers.
  bool needsResize() const;
  // Resizes the buffers to the client size; true when they were resized.
  bool resize();
  // The window's client area is zero (or the window is gone).
  bool isEmpty() const;
  std::uint32_t getWidth() const { return width_; }
  std::uint32_t getHeight() const { return height_; }
  // The buffer's native texture, null past the last buffer.
  ID3D12Resource* getTexture(std::uint32_t index) const;
  // The current back-buffer index; false without a swap chain.
  bool acquireTexture(std::uint32_t& index);

 private:
  friend class D3D12RenderCommandQueue;
  D3D12RenderSwapChain() = default;
  bool TakeBuffers();
  void DropBuffers();
  IDXGISwapChain3* swap_chain_ = nullptr;
  HANDLE waitable_ = nullptr;
  HWND window_ = nullptr;
  std::vector<ID3D12Resource*> buffers_;
  std::uint32_t width_ = 0, height_ = 0;
  bool vsync_ = true;
};

// The result of the calling thread's last swap-chain creation.
HRESULT LastSwapChainResult();

class D3D12RenderCommandQueue {
 public:
  // Null when the swap chain cannot be made (LastSwapChainResult says why).
  std::unique_ptr<D3D12RenderSwapChain> createSwapChain(const D3D12SwapChainDescription& description);
  ~D3D12RenderCommandQueue();
  D3D12RenderCommandQueue(const D3D12RenderCommandQueue&) = delete;
  D3D12RenderCommandQueue& operator=(const D3D12RenderCommandQueue&) = delete;
  ID3D12CommandQueue* d3d12Queue() const { return queue_; }

 private:
  friend class D3D12RenderDevice;
  D3D12RenderCommandQueue() = default;
  ID3D12CommandQueue* queue_ = nullptr;
  IDXGIFactory4* factory_ = nullptr;
};

class D3D12RenderCommandFence {
 public:
  ~D3D12RenderCommandFence();
  D3D12RenderCommandFence(const D3D12RenderCommandFence&) = delete;
  D3D12RenderCommandFence& operator=(const D3D12RenderCommandFence&) = delete;
  ID3D12Fence* d3d12Fence() const { return fence_; }
  // An auto-reset Win32 event for SetEventOnCompletion.
  HANDLE fenceEvent() const { return event_; }
  // The next value to signal; its user advances it.
  std::uint64_t fenceValue = 1;

 private:
  friend class D3D12RenderDevice;
  D3D12RenderCommandFence() = default;
  ID3D12Fence* fence_ = nullptr;
  HANDLE event_ = nullptr;
};

class D3D12RenderDevice {
 public:
  ~D3D12RenderDevice();
  D3D12RenderDevice(const D3D12RenderDevice&) = delete;
  D3D12RenderDevice& operator=(const D3D12RenderDevice&) = delete;
  ID3D12Device* d3d12Device() const { return device_; }
  IDXGIAdapter1* adapter() const { return adapter_; }
  const D3D12DeviceDescription& description() const { return description_; }
  // Null when the device refuses.
  std::unique_ptr<D3D12RenderCommandQueue> createCommandQueue();
  std::unique_ptr<D3D12RenderCommandFence> createCommandFence();

 private:
  friend class D3D12RenderInterface;
  D3D12RenderDevice() = default;
  ID3D12Device* device_ = nullptr;
  IDXGIAdapter1* adapter_ = nullptr;
  IDXGIFactory4* factory_ = nullptr;
  D3D12DeviceDescription description_;
};

class D3D12RenderInterface {
 public:
  ~D3D12RenderInterface();
  D3D12RenderInterface(const D3D12RenderInterface&) = delete;
  D3D12RenderInterface& operator=(const D3D12RenderInterface&) = delete;
  IDXGIFactory4* factory() const { return factory_; }
  std::vector<std::string> getDeviceNames() const;
  // The adapter of that name; an empty or unknown name gives the first adapter.
  // Null when no device can be created on it.
  std::unique_ptr<D3D12RenderDevice> createDevice(const std::string& preferred_name);

 private:
  friend std::unique_ptr<D3D12RenderInterface> CreateD3D12Interface();
  D3D12RenderInterface() = default;
  IDXGIFactory4* factory_ = nullptr;
};

// Null when there is no DXGI factory or it has no adapter.
std::unique_ptr<D3D12RenderInterface> CreateD3D12Interface();

}  // namespace zuzir
