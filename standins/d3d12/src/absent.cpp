// This platform has no Direct3D 12: no factory has an adapter and no device
// can be created.

#include "d3d12/d3d12.h"

// Each entry point refuses: it clears the caller's output when one is given, so no stale pointer
// or size is left to use, and returns a DXGI error, or zero from the window query, so that a
// caller falls back at once.
HRESULT CreateDXGIFactory2(UINT, REFIID, void** factory) {
  if (factory != nullptr) *factory = nullptr;
  return DXGI_ERROR_UNSUPPORTED;
}

HRESULT D3D12CreateDevice(IUnknown*, D3D_FEATURE_LEVEL, REFIID, void** device) {
  if (device != nullptr) *device = nullptr;
  return DXGI_ERROR_UNSUPPORTED;
}

HRESULT D3D12GetDebugInterface(REFIID, void** debug) {
  if (debug != nullptr) *debug = nullptr;
  return DXGI_ERROR_NOT_FOUND;
}

HRESULT D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC*, D3D_ROOT_SIGNATURE_VERSION, ID3DBlob** blob,
                                    ID3DBlob** error) {
  if (blob != nullptr) *blob = nullptr;
  if (error != nullptr) *error = nullptr;
  return DXGI_ERROR_UNSUPPORTED;
}

BOOL GetClientRect(HWND, RECT* rect) {
  if (rect != nullptr) *rect = RECT{0, 0, 0, 0};
  return 0;
}
