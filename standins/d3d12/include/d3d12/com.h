/*
 * Gives the Direct3D and DXGI declarations their fixed-width base types, result codes and COM
 * root. An interface carries its IID as a static member, __uuidof reads it from the type, and
 * IID_PPV_ARGS passes that IID together with the output pointer, so the requested interface and
 * the variable receiving it cannot disagree.
 */
#pragma once
// The Windows base types, HRESULT values, GUIDs and IUnknown that the
// Direct3D 12 and DXGI declarations stand on (stand-in; the API's numbers).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "winevent/winevent.h"

using UINT = std::uint32_t;
using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT64 = std::uint64_t;
using INT = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using FLOAT = float;
using SIZE_T = std::size_t;
using WCHAR = char16_t;
using HRESULT = std::int32_t;
using HWND = void*;
using LPCSTR = const char*;

// The failure codes exceed the signed 32-bit maximum, so the cast wraps them negative: 0x80004005
// becomes -2147467259. FAILED depends on that sign.
constexpr HRESULT MakeHresult(std::uint32_t value) { return static_cast<HRESULT>(value); }
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057u);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = MakeHresult(0x887A0001u);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = MakeHresult(0x887A0002u);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = MakeHresult(0x887A0004u);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = MakeHresult(0x887A0005u);
inline constexpr HRESULT DXGI_ERROR_DEVICE_HUNG = MakeHresult(0x887A0006u);

// Only the sign decides, so S_FALSE (1) counts as success; code that must tell it from S_OK has to
// compare for it.
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;
// Comparing raw bytes works because the members fill all 16 bytes (4 + 2 + 2 + 8) without padding.
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

struct LUID {
  std::uint32_t LowPart;
  LONG HighPart;
};

union LARGE_INTEGER {
  struct {
    std::uint32_t LowPart;
    LONG HighPart;
  } u;
  std::int64_t QuadPart;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// Every interface names its IID as a static member, so __uuidof(T) is T::kIid.
#define QK_IID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
  static constexpr IID kIid{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}}
template <typename T>
constexpr const IID& __uuidof() {
  return T::kIid;
}
// Expands to two arguments, the IID and the void**. For &device, with device an ID3D12Device*, the
// traits strip the reference and the pointer and leave ID3D12Device.
#define IID_PPV_ARGS(pp) __uuidof<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(), \
  reinterpret_cast<void**>(pp)

// The protected, non-virtual destructor makes delete through an interface pointer a compile error;
// references are given back with Release.
struct IUnknown {
  QK_IID(0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
