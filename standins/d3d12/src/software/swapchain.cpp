// Flip-model swap chains of the software device over test-registered windows
// and the program's own windows: the buffers are textures of the window's
// client size, a present runs on the queue after the work before it, keeps the
// back buffer's bytes (a program window shows them), signals the latency
// waitable and flips to the next buffer.

#include <algorithm>

#include "software/program_window.h"
#include "software/queue.h"
#include "software/system.h"

namespace d3d12::software {
namespace {

// Takes the system mutex itself, and std::mutex is not recursive, so a caller must not already
// hold it. When the handle is not registered, rect is left as it was, which lets WindowRect go on
// to the program's windows.
bool RegisteredRect(HWND window, RECT& rect) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  for (const auto& [handle, client] : s.windows) {
    if (handle == window) {
      rect = client;
      return true;
    }
  }
  return false;
}

// A window a test registered, else the program's window of that handle.
bool WindowRect(HWND window, RECT& rect) { return RegisteredRect(window, rect) || ProgramWindowRect(window, rect); }

// The size and the centre pixel of packed B8G8R8A8 rows.
System::ShownFrame ShownFrameOf(const std::uint8_t* bytes, UINT width, UINT height) {
  System::ShownFrame frame{width, height, {}};
  // The byte offset of the centre pixel at four bytes each: for 5 x 4 it is (2 * 5 + 2) * 4 = 48.
  // The cast comes before the multiplication so that a large frame does not wrap in 32 bits. The
  // frame must have at least one pixel.
  const std::size_t centre = (static_cast<std::size_t>(height / 2) * width + width / 2) * 4;
  std::copy_n(bytes + centre, frame.centre.size(), frame.centre.begin());
  return frame;
}

void Count(std::uint64_t System::*counter) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  ++(s.*counter);
}

// Cycles through its buffers by index_: Present queues the work for the current one and flips at
// once, while the bytes are shown and recorded later, when the queue gets there. ResizeBuffers
// replaces the whole set through MakeBuffers.
class SwapChainObject final : public IDXGISwapChain3, public Tracked {
 public:
  SwapChainObject(std::shared_ptr<Queue> queue, HWND window, bool program_window, const DXGI_SWAP_CHAIN_DESC1& desc)
      : Tracked("swap-chain"),
        queue_(std::move(queue)),
        window_(window),
        program_window_(program_window),
        desc_(desc) {
    if ((desc_.Flags & DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT) != 0) {
      // An auto-reset event that starts signalled: the first wait passes before anything was
      // presented, and each wait uses up the signal. Signals do not add up, so two presents run
      // without a wait between them release one wait.
      waitable_ = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    }
  }
  QK_SOFTWARE_UNKNOWN(IDXGISwapChain3)

  HRESULT MakeBuffers() {
    RECT client{};
    // One zero side replaces both: 800 x 0 over a 1024 x 768 client area makes 1024 x 768 buffers.
    // The floor of 1 keeps an empty client area from asking for a texture without pixels. The
    // result stays in desc_, so GetDesc1 reports the real size.
    if (desc_.Width == 0 || desc_.Height == 0) {
      if (!WindowRect(window_, client)) return DXGI_ERROR_INVALID_CALL;
      desc_.Width = static_cast<UINT>(std::max<LONG>(1, client.right - client.left));
      desc_.Height = static_cast<UINT>(std::max<LONG>(1, client.bottom - client.top));
    }
    const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    const D3D12_RESOURCE_DESC texture{D3D12_RESOURCE_DIMENSION_TEXTURE2D, 0, desc_.Width, desc_.Height, 1, 1,
                                      desc_.Format, {1, 0}, D3D12_TEXTURE_LAYOUT_UNKNOWN,
                                      D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET};
    for (UINT i = 0; i < desc_.BufferCount; ++i) {
      HRESULT result = S_OK;
      auto buffer = ResourceObject::Create(heap, texture, D3D12_RESOURCE_STATE_PRESENT, nullptr, nullptr, 0, result);
      if (!buffer) return result;
      Tracked::Publish(buffer);
      buffers_.push_back(std::move(buffer));
    }
    index_ = 0;
    return S_OK;
  }

  HRESULT Present(UINT sync_interval, UINT flags) override {
    // Every early return below comes before the enqueue and the flip, so a refused or occluded
    // present leaves the current back buffer current.
    if (const HRESULT planned = PlannedResult("Present"); FAILED(planned)) return planned;
    if (DeviceRemoved()) return DXGI_ERROR_DEVICE_REMOVED;
    const bool tearing = (flags & DXGI_PRESENT_ALLOW_TEARING) != 0;
    // Tearing needs both interval 0 and the flag given to the swap chain: interval 1 with tearing
    // fails even on a chain that allows it.
    if (sync_interval > 4 ||
        (tearing && (sync_interval != 0 || (desc_.Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING) == 0))) {
      return DXGI_ERROR_INVALID_CALL;
    }
    // The window was there when the swap chain was made: one that is gone
    // now (closed from outside between the caller's size check and this
    // present) shows nothing, as an empty one does.
    RECT client{};
    if (!WindowRect(window_, client) || client.right <= client.left || client.bottom <= client.top) {
      Count(&System::occluded);
      return DXGI_STATUS_OCCLUDED;
    }
    // The closure gets copies instead of this: index_ moves on below, so reading buffers_[index_]
    // when the work runs could pick a later buffer. The shared pointer also keeps the texture
    // alive until then.
    auto buffer = buffers_[index_];
    const HWND window = window_;
    const bool program_window = program_window_;
    const HANDLE waitable = waitable_;
    queue_->Enqueue(
        [buffer, window, program_window, waitable, sync_interval, flags] {
          // Checked when the queue arrives here, so state changes made by earlier work on it
          // count. A wrong state is only reported; the present still goes on.
          if (buffer->state != D3D12_RESOURCE_STATE_PRESENT) {
            ReportError("Present of a back buffer in state " + std::to_string(buffer->state), 1003);
          }
          // The window is written from the back buffer itself: nothing else
          // runs on this queue until the present is done, so no copy is
          // needed, and a session's presents allocate nothing.
          const std::uint8_t* bytes = buffer->bytes();
          const auto width = static_cast<UINT>(buffer->desc().Width);
          const UINT height = buffer->desc().Height;
          // Runs before the mutex is taken, so other threads are not held up while the window is
          // drawn. A test-registered window is never drawn to; its frames are only counted and
          // recorded.
          const bool shown = program_window && ShowOnProgramWindow(window, bytes, width, height);
          {
            System& s = Sys();
            std::lock_guard lock(s.mutex);
            ++s.presents;
            ++s.sync_intervals[sync_interval];
            if (shown) {
              ++s.presents_shown;
              s.last_shown = ShownFrameOf(bytes, width, height);
            }
            if (s.keep_records) {
              s.presented.push_back(
                  {window, width, height, sync_interval, flags, {bytes, bytes + buffer->layout(0).size}});
            }
          }
          // Signalled last, so a thread woken by the waitable already finds this present in the
          // counts and records.
          if (waitable != nullptr) SetEvent(waitable);
        },
        {buffer});
    // With three buffers the index runs 0, 1, 2, 0. It changes when the present is queued, not
    // when it has run.
    index_ = (index_ + 1) % desc_.BufferCount;
    return S_OK;
  }

  HRESULT GetBuffer(UINT index, REFIID riid, void** surface) override {
    if (surface == nullptr) return E_POINTER;
    *surface = nullptr;
    if (index >= buffers_.size()) return DXGI_ERROR_INVALID_CALL;
    if (!(riid == ID3D12Resource::kIid)) return E_NOINTERFACE;
    // Answer adds a reference for the caller, who must release it before ResizeBuffers can really
    // free the buffer.
    return Answer(static_cast<ID3D12Resource*>(buffers_[index].get()), buffers_[index].get(), surface);
  }

  HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) override {
    if (desc == nullptr) return E_POINTER;
    *desc = desc_;
    return S_OK;
  }

  HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) override {
    if (const HRESULT planned = PlannedResult("ResizeBuffers"); FAILED(planned)) return planned;
    for (auto& buffer : buffers_) {
      // Reported but not refused: the resize continues, and work already queued keeps its own
      // shared pointer to the old buffer.
      if (buffer->pending()) ReportError("ResizeBuffers while the queue still uses a back buffer", 1004);
    }
    ReleaseBuffers();
    // A zero count and an unknown format keep the current values, while the flags are always
    // replaced. A zero width or height is resolved from the window in MakeBuffers.
    if (count != 0) desc_.BufferCount = count;
    if (format != DXGI_FORMAT_UNKNOWN) desc_.Format = format;
    desc_.Flags = flags;
    desc_.Width = width;
    desc_.Height = height;
    const HRESULT made = MakeBuffers();
    if (SUCCEEDED(made)) {
      System& s = Sys();
      {
        std::lock_guard lock(s.mutex);
        ++s.resizes;
        s.resized_width = desc_.Width;
        s.resized_height = desc_.Height;
      }
      if (void (*report)() = s.report) report();
    }
    return made;
  }

  HRESULT SetMaximumFrameLatency(UINT latency) override { return latency >= 1 && latency <= 16 ? S_OK : E_INVALIDARG; }
  HANDLE GetFrameLatencyWaitableObject() override { return waitable_; }
  UINT GetCurrentBackBufferIndex() override { return index_; }

 protected:
  void OnFinalRelease() override {
    ReleaseBuffers();
    if (waitable_ != nullptr) CloseHandle(waitable_);
    waitable_ = nullptr;
  }

 private:
  void ReleaseBuffers() {
    // Release gives up the swap chain's counted reference and clear its shared pointer; both are
    // needed, as the two kinds of ownership are separate.
    for (auto& buffer : buffers_) buffer->Release();
    buffers_.clear();
  }

  std::shared_ptr<Queue> queue_;
  HWND window_;
  // Decided once at creation; registering the same handle later does not change it.
  bool program_window_;
  DXGI_SWAP_CHAIN_DESC1 desc_;
  std::vector<std::shared_ptr<ResourceObject>> buffers_;
  UINT index_ = 0;
  HANDLE waitable_ = nullptr;
};

}  // namespace

HRESULT CreateSwapChain(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain3** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (const HRESULT planned = PlannedResult("CreateSwapChainForHwnd"); FAILED(planned)) return planned;
  // The argument must be the command queue, since presents are queued on it. The cast gives null
  // for any other object, a device included.
  auto* queue_interface = dynamic_cast<ID3D12CommandQueue*>(device);
  auto queue = Hold(static_cast<Queue*>(queue_interface));
  RECT client{};
  const bool registered = RegisteredRect(window, client);
  // The rectangle only proves that the window exists here; MakeBuffers reads the size again if it
  // needs it.
  if (!queue || desc == nullptr || (!registered && !ProgramWindowRect(window, client)) || desc->BufferCount < 2 ||
      desc->BufferCount > 16 || desc->SwapEffect != DXGI_SWAP_EFFECT_FLIP_DISCARD || desc->SampleDesc.Count != 1) {
    return DXGI_ERROR_INVALID_CALL;
  }
  auto swap_chain = std::make_shared<SwapChainObject>(std::move(queue), window, !registered, *desc);
  if (const HRESULT made = swap_chain->MakeBuffers(); FAILED(made)) return made;
  *out = Tracked::Publish(swap_chain);
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  // Reached only once the buffers exist, so failed creations are not counted.
  ++s.swap_chains;
  ++s.swap_chain_buffers[desc->BufferCount];
  return S_OK;
}

void RegisterWindow(HWND window, UINT width, UINT height) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  const RECT client{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  // A known handle gets its rectangle replaced, which is how a test resizes a window. Existing
  // buffers keep their size until ResizeBuffers.
  for (auto& [handle, rect] : s.windows) {
    if (handle == window) {
      rect = client;
      return;
    }
  }
  s.windows.emplace_back(window, client);
}

void ForgetWindow(HWND window) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.windows, [&](const auto& entry) { return entry.first == window; });
}

std::vector<PresentedFrame> PresentedFrames() {
  // Must come before the lock: queued presents take the same mutex, so waiting while holding it
  // would deadlock.
  WaitQueuesIdle();
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  return s.presented;
}

}  // namespace d3d12::software

BOOL GetClientRect(HWND window, RECT* rect) {
  if (rect == nullptr) return 0;
  return d3d12::software::WindowRect(window, *rect) ? 1 : 0;
}
