#pragma once
// DXGI as the renderer uses it (stand-in): formats, the factory, adapters and
// the DXGI device interface. The API's numbers; our own declarations.

#include "d3d12/com.h"

enum DXGI_FORMAT : UINT {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
  DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
  DXGI_FORMAT_R16G16B16A16_UNORM = 11,
  DXGI_FORMAT_R32G32_FLOAT = 16,
  DXGI_FORMAT_R32G8X24_TYPELESS = 19,
  DXGI_FORMAT_D32_FLOAT_S8X24_UINT = 20,
  DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS = 21,
  DXGI_FORMAT_R10G10B10A2_UNORM = 24,
  DXGI_FORMAT_R8G8B8A8_TYPELESS = 27,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_R16G16_FLOAT = 34,
  DXGI_FORMAT_R32_TYPELESS = 39,
  DXGI_FORMAT_D32_FLOAT = 40,
  DXGI_FORMAT_R32_FLOAT = 41,
  DXGI_FORMAT_R32_UINT = 42,
  DXGI_FORMAT_D24_UNORM_S8_UINT = 45,
  DXGI_FORMAT_R8G8_UNORM = 49,
  DXGI_FORMAT_R16_UINT = 57,
  DXGI_FORMAT_R8_UNORM = 61,
  DXGI_FORMAT_BC1_UNORM = 71,
  DXGI_FORMAT_BC3_UNORM = 77,
  DXGI_FORMAT_BC5_UNORM = 83,
  DXGI_FORMAT_B5G6R5_UNORM = 85,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
};

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

struct DXGI_ADAPTER_DESC1 {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;
};

inline constexpr UINT DXGI_ADAPTER_FLAG_REMOTE = 1;
inline constexpr UINT DXGI_ADAPTER_FLAG_SOFTWARE = 2;
inline constexpr UINT DXGI_CREATE_FACTORY_DEBUG = 1;

struct IDXGIObject : IUnknown {
 protected:
  ~IDXGIObject() = default;
};

struct IDXGIDevice : IDXGIObject {
  QK_IID(0x54ec77fa, 0x1377, 0x44e6, 0x8c, 0x32, 0x88, 0xfd, 0x5f, 0x44, 0xc8, 0x4c);

 protected:
  ~IDXGIDevice() = default;
};

struct IDXGIAdapter1 : IDXGIObject {
  QK_IID(0x29038f61, 0x3839, 0x4626, 0x91, 0xfd, 0x08, 0x68, 0x79, 0x01, 0x1a, 0x05);
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
  // The user-mode driver version for IDXGIDevice; DXGI_ERROR_UNSUPPORTED otherwise.
  virtual HRESULT CheckInterfaceSupport(REFIID interface_name, LARGE_INTEGER* umd_version) = 0;

 protected:
  ~IDXGIAdapter1() = default;
};

inline constexpr UINT DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20;
inline constexpr UINT DXGI_SWAP_EFFECT_FLIP_DISCARD = 4;
inline constexpr UINT DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING = 0x800;
inline constexpr UINT DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT = 0x40;
inline constexpr UINT DXGI_PRESENT_ALLOW_TEARING = 0x200;
inline constexpr HRESULT DXGI_STATUS_OCCLUDED = 0x087A0001;

struct DXGI_SWAP_CHAIN_DESC1 {
  UINT Width;
  UINT Height;
  DXGI_FORMAT Format;
  BOOL Stereo;
  DXGI_SAMPLE_DESC SampleDesc;
  UINT BufferUsage;
  UINT BufferCount;
  UINT Scaling;
  UINT SwapEffect;
  UINT AlphaMode;
  UINT Flags;
};

// IDXGISwapChain1..3 folded into one.
struct IDXGISwapChain3 : IDXGIObject {
  QK_IID(0x94d99bdb, 0xf1f8, 0x4ab0, 0xb2, 0x36, 0x7d, 0xa0, 0x17, 0x0e, 0xda, 0xb1);
  virtual HRESULT Present(UINT sync_interval, UINT flags) = 0;
  virtual HRESULT GetBuffer(UINT index, REFIID riid, void** surface) = 0;
  virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) = 0;
  virtual HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) = 0;
  virtual HRESULT SetMaximumFrameLatency(UINT latency) = 0;
  // Null unless the swap chain was made with the waitable-object flag.
  virtual HANDLE GetFrameLatencyWaitableObject() = 0;
  virtual UINT GetCurrentBackBufferIndex() = 0;

 protected:
  ~IDXGISwapChain3() = default;
};

struct IDXGIFactory4 : IDXGIObject {
  QK_IID(0x1bc6ea02, 0xef36, 0x464f, 0xbf, 0x0c, 0x21, 0xca, 0x39, 0xe5, 0x16, 0x8a);
  // DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
  // `device` is the direct command queue that presents. Buffers of size 0
  // take the window's client size.
  virtual HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                         const void* fullscreen, void* output, IDXGISwapChain3** swap_chain) = 0;

 protected:
  ~IDXGIFactory4() = default;
};

// DXGI_ERROR_NOT_FOUND-free: fails only when no factory can be made.
HRESULT CreateDXGIFactory2(UINT flags, REFIID riid, void** factory);

// The client-area size of a window (user32); false for no such window.
BOOL GetClientRect(HWND window, RECT* rect);
