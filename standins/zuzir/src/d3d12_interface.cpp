/*
 * Walks from a DXGI factory to an adapter, a device, and then the device's queue and fence. Each
 * wrapper holds its own COM references and drops them in its destructor, so a device or queue can
 * outlive the interface that made it. Creation functions store each object in its wrapper as soon
 * as they have it, which lets an early return clean up through that destructor. Adapter names are
 * converted to UTF-8 and serve as the key for choosing a device.
 */
#include <utf8.h>

#include <iterator>

#include "zuzir/rhi_d3d12.h"

namespace zuzir {
namespace {

// Clears the pointer after releasing it, so a second call on the same variable does nothing.
template <typename T>
void ReleaseObject(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// The description field as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string AdapterName(const DXGI_ADAPTER_DESC1& desc) {
  std::u16string text;
  // The array size bounds the loop, so a description that fills the field without a terminator is
  // not read past its end.
  const std::size_t count = std::size(desc.Description);
  for (std::size_t i = 0; i < count && desc.Description[i] != 0; ++i) {
    const char16_t c = desc.Description[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    const char16_t next = i + 1 < count ? desc.Description[i + 1] : 0;
    // D83D followed by DE00 is copied as a pair and both units are consumed. D83D followed by 0041
    // yields U+FFFD, and 0041 is handled in the next round. The replacement matters because
    // utf16to8 throws on invalid UTF-16.
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      text.push_back(c);
      text.push_back(next);
      ++i;
    } else {
      text.push_back(high || low ? u'\uFFFD' : c);
    }
  }
  std::string name;
  utf8::utf16to8(text.begin(), text.end(), std::back_inserter(name));
  return name;
}

bool Describe(IDXGIAdapter1* adapter, D3D12DeviceDescription& description) {
  DXGI_ADAPTER_DESC1 desc{};
  if (FAILED(adapter->GetDesc1(&desc))) return false;
  description.name = AdapterName(desc);
  description.vendorId = desc.VendorId;
  description.deviceId = desc.DeviceId;
  return true;
}

}  // namespace

D3D12RenderCommandQueue::~D3D12RenderCommandQueue() {
  ReleaseObject(queue_);
  ReleaseObject(factory_);
}

D3D12RenderCommandFence::~D3D12RenderCommandFence() {
  ReleaseObject(fence_);
  // The event can be null here when fence creation failed before the event was made.
  if (event_ != nullptr) CloseHandle(event_);
}

D3D12RenderDevice::~D3D12RenderDevice() {
  ReleaseObject(device_);
  ReleaseObject(adapter_);
  ReleaseObject(factory_);
}

std::unique_ptr<D3D12RenderCommandQueue> D3D12RenderDevice::createCommandQueue() {
  std::unique_ptr<D3D12RenderCommandQueue> queue(new D3D12RenderCommandQueue());
  D3D12_COMMAND_QUEUE_DESC desc{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, 0, 0};
  if (FAILED(device_->CreateCommandQueue(&desc, IID_PPV_ARGS(&queue->queue_)))) return nullptr;
  // The queue takes its own factory reference because createSwapChain needs the factory later.
  queue->factory_ = factory_;
  if (factory_ != nullptr) factory_->AddRef();
  return queue;
}

std::unique_ptr<D3D12RenderCommandFence> D3D12RenderDevice::createCommandFence() {
  std::unique_ptr<D3D12RenderCommandFence> fence(new D3D12RenderCommandFence());
  // The fence starts at 0 while fenceValue starts at 1, so the first value to be signaled does not
  // count as already reached.
  if (FAILED(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence->fence_)))) return nullptr;
  fence->event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return fence;
}

D3D12RenderInterface::~D3D12RenderInterface() { ReleaseObject(factory_); }

std::vector<std::string> D3D12RenderInterface::getDeviceNames() const {
  std::vector<std::string> names;
  IDXGIAdapter1* adapter = nullptr;
  for (UINT i = 0; SUCCEEDED(factory_->EnumAdapters1(i, &adapter)); ++i) {
    D3D12DeviceDescription description;
    // Adapters that cannot be described are left out, so a position in this list need not equal
    // the DXGI adapter index.
    if (Describe(adapter, description)) names.push_back(description.name);
    ReleaseObject(adapter);
  }
  return names;
}

std::unique_ptr<D3D12RenderDevice> D3D12RenderInterface::createDevice(const std::string& preferred_name) {
  IDXGIAdapter1* chosen = nullptr;
  D3D12DeviceDescription chosen_description;
  IDXGIAdapter1* adapter = nullptr;
  for (UINT i = 0; SUCCEEDED(factory_->EnumAdapters1(i, &adapter)); ++i) {
    D3D12DeviceDescription description;
    const bool described = Describe(adapter, description);
    const bool matches = described && !preferred_name.empty() && description.name == preferred_name;
    // The first describable adapter is held as a fallback until a match turns up. With adapters A
    // and B and B preferred, A is chosen first, then released when B matches. If two adapters
    // share the name, the earlier one wins.
    if (described && (chosen == nullptr || matches)) {
      ReleaseObject(chosen);
      chosen = adapter;
      chosen_description = description;
      // Ownership has moved to chosen; without this the release below would drop the reference
      // just kept.
      adapter = nullptr;
      if (matches) break;
    }
    ReleaseObject(adapter);
  }
  if (chosen == nullptr) return nullptr;
  std::unique_ptr<D3D12RenderDevice> device(new D3D12RenderDevice());
  device->adapter_ = chosen;
  device->factory_ = factory_;
  // Taken before device creation can fail, since the destructor releases the factory on that path
  // too.
  factory_->AddRef();
  device->description_ = chosen_description;
  if (FAILED(D3D12CreateDevice(chosen, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device->device_)))) return nullptr;
  return device;
}

std::unique_ptr<D3D12RenderInterface> CreateD3D12Interface() {
  std::unique_ptr<D3D12RenderInterface> renderer(new D3D12RenderInterface());
  if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(&renderer->factory_)))) return nullptr;
  // Only probes that an adapter exists; the reference is given back at once.
  IDXGIAdapter1* first = nullptr;
  if (FAILED(renderer->factory_->EnumAdapters1(0, &first))) return nullptr;
  ReleaseObject(first);
  return renderer;
}

}  // namespace zuzir
