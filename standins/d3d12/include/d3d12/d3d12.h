/*
 * Declares the interfaces and plain records through which the renderer drives Direct3D 12; apart
 * from constants and empty destructors it holds no implementation. The device turns description
 * records into queues, heaps, resources, views and pipelines. A command list records barriers,
 * copies and draws into an allocator's memory, is closed, and is executed by a queue, which then
 * signals a fence; the fence value tells when that memory and the resources used may be reused.
 * Virtual slots follow the order written here, so callers and implementers must be built against
 * the same declarations.
 */
#pragma once
// Direct3D 12 as the renderer uses it (stand-in): the interfaces, records,
// values and entry points the backend calls, with the API's numbers and our
// own declarations. Interfaces of several versions (ID3D12Device1..,
// ID3D12GraphicsCommandList1..) are folded into the one the backend names.

#include "d3d12/com.h"
#include "d3d12/dxgi.h"

using D3D12_GPU_VIRTUAL_ADDRESS = UINT64;

// The top hex digit is the major level (0xb is 11, 0xc is 12), so levels can be compared as
// numbers.
enum D3D_FEATURE_LEVEL : UINT { D3D_FEATURE_LEVEL_11_0 = 0xb000, D3D_FEATURE_LEVEL_12_0 = 0xc000 };

// The high hex digit is the major and the low one the minor version, 0x66 being 6.6, so a plain >=
// tests for a minimum model.
enum D3D_SHADER_MODEL : UINT {
  D3D_SHADER_MODEL_5_1 = 0x51,
  D3D_SHADER_MODEL_6_0 = 0x60,
  D3D_SHADER_MODEL_6_1 = 0x61,
  D3D_SHADER_MODEL_6_2 = 0x62,
  D3D_SHADER_MODEL_6_3 = 0x63,
  D3D_SHADER_MODEL_6_4 = 0x64,
  D3D_SHADER_MODEL_6_5 = 0x65,
  D3D_SHADER_MODEL_6_6 = 0x66,
};

enum D3D12_FEATURE : UINT {
  D3D12_FEATURE_D3D12_OPTIONS = 0,
  D3D12_FEATURE_FORMAT_SUPPORT = 2,
  D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS = 4,
  D3D12_FEATURE_SHADER_MODEL = 7,
};

enum D3D12_RESOURCE_BINDING_TIER : UINT {
  D3D12_RESOURCE_BINDING_TIER_1 = 1,
  D3D12_RESOURCE_BINDING_TIER_2 = 2,
  D3D12_RESOURCE_BINDING_TIER_3 = 3,
};

// Used in both directions: the caller stores the highest model it knows before
// CheckFeatureSupport, which lowers it to what the device supports.
struct D3D12_FEATURE_DATA_SHADER_MODEL {
  D3D_SHADER_MODEL HighestShaderModel;
};

// CheckFeatureSupport fills this through a void pointer and a byte size, so the order and types of
// the fields are part of the contract, including those nobody reads.
struct D3D12_FEATURE_DATA_D3D12_OPTIONS {
  BOOL DoublePrecisionFloatShaderOps;
  BOOL OutputMergerLogicOp;
  UINT MinPrecisionSupport;
  UINT TiledResourcesTier;
  D3D12_RESOURCE_BINDING_TIER ResourceBindingTier;
  BOOL PSSpecifiedStencilRefSupported;
  BOOL TypedUAVLoadAdditionalFormats;
  BOOL ROVsSupported;
  UINT ConservativeRasterizationTier;
  UINT MaxGPUVirtualAddressBitsPerResource;
  BOOL StandardSwizzle64KBSupported;
  UINT CrossNodeSharingTier;
  BOOL CrossAdapterRowMajorTextureSupported;
  BOOL VPAndRTArrayIndexFromAnyShaderFeedingRasterizerSupportedWithoutGSEmulation;
  UINT ResourceHeapTier;
};

// Single bits, to be tested with & on Support1. A target that is also blended needs both 0x4000
// and 0x8000, that is (Support1 & 0xC000) == 0xC000.
enum D3D12_FORMAT_SUPPORT1 : UINT {
  D3D12_FORMAT_SUPPORT1_NONE = 0,
  D3D12_FORMAT_SUPPORT1_BUFFER = 0x1,
  D3D12_FORMAT_SUPPORT1_TEXTURE2D = 0x20,
  D3D12_FORMAT_SUPPORT1_SHADER_SAMPLE = 0x200,
  D3D12_FORMAT_SUPPORT1_MIP = 0x1000,
  D3D12_FORMAT_SUPPORT1_RENDER_TARGET = 0x4000,
  D3D12_FORMAT_SUPPORT1_BLENDABLE = 0x8000,
  D3D12_FORMAT_SUPPORT1_DEPTH_STENCIL = 0x10000,
  D3D12_FORMAT_SUPPORT1_MULTISAMPLE_RESOLVE = 0x40000,
  D3D12_FORMAT_SUPPORT1_DISPLAY = 0x80000,
  D3D12_FORMAT_SUPPORT1_MULTISAMPLE_RENDERTARGET = 0x200000,
};

// Format is the question and must be set before the query; the two support masks are the answer.
struct D3D12_FEATURE_DATA_FORMAT_SUPPORT {
  DXGI_FORMAT Format;
  UINT Support1;
  UINT Support2;
};

// Format, SampleCount and Flags go in and NumQualityLevels comes out; 0 levels means that the
// format cannot be used with that sample count.
struct D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS {
  DXGI_FORMAT Format;
  UINT SampleCount;
  UINT Flags;
  UINT NumQualityLevels;
};

enum D3D12_HEAP_TYPE : UINT {
  D3D12_HEAP_TYPE_DEFAULT = 1,
  D3D12_HEAP_TYPE_UPLOAD = 2,
  D3D12_HEAP_TYPE_READBACK = 3,
  D3D12_HEAP_TYPE_CUSTOM = 4,
};

// For the default, upload and readback types the page property and memory pool must stay 0
// (unknown); only a custom heap names them itself.
struct D3D12_HEAP_PROPERTIES {
  D3D12_HEAP_TYPE Type;
  UINT CPUPageProperty;
  UINT MemoryPoolPreference;
  UINT CreationNodeMask;
  UINT VisibleNodeMask;
};

// The values are sums of denials: 0x4 refuses buffers, 0x40 render-target and depth textures, 0x80
// other textures. Buffers only is therefore 0x40 + 0x80 = 0xC0, and other textures only is 0x4 +
// 0x40 = 0x44.
enum D3D12_HEAP_FLAGS : UINT {
  D3D12_HEAP_FLAG_NONE = 0,
  D3D12_HEAP_FLAG_ALLOW_ONLY_BUFFERS = 0xC0,
  D3D12_HEAP_FLAG_ALLOW_ONLY_NON_RT_DS_TEXTURES = 0x44,
  D3D12_HEAP_FLAG_ALLOW_ONLY_RT_DS_TEXTURES = 0x84,
};

struct D3D12_HEAP_DESC {
  UINT64 SizeInBytes;
  D3D12_HEAP_PROPERTIES Properties;
  UINT64 Alignment;
  D3D12_HEAP_FLAGS Flags;
};

enum D3D12_RESOURCE_DIMENSION : UINT {
  D3D12_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D12_RESOURCE_DIMENSION_BUFFER = 1,
  D3D12_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D12_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D12_RESOURCE_DIMENSION_TEXTURE3D = 4,
};

enum D3D12_TEXTURE_LAYOUT : UINT { D3D12_TEXTURE_LAYOUT_UNKNOWN = 0, D3D12_TEXTURE_LAYOUT_ROW_MAJOR = 1 };

enum D3D12_RESOURCE_FLAGS : UINT {
  D3D12_RESOURCE_FLAG_NONE = 0,
  D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET = 0x1,
  D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL = 0x2,
  D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS = 0x4,
  D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE = 0x8,
};

// A buffer puts its byte size in Width, with Height, DepthOrArraySize, MipLevels and the sample
// count at 1, an unknown format and row-major layout. For textures DepthOrArraySize is the depth
// of a 3D texture and otherwise the number of array slices, and MipLevels 0 asks for the full
// chain.
struct D3D12_RESOURCE_DESC {
  D3D12_RESOURCE_DIMENSION Dimension;
  UINT64 Alignment;
  UINT64 Width;
  UINT Height;
  UINT16 DepthOrArraySize;
  UINT16 MipLevels;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D12_TEXTURE_LAYOUT Layout;
  D3D12_RESOURCE_FLAGS Flags;
};

// Read states may be combined with |, while a write state such as RENDER_TARGET or COPY_DEST must
// stand alone. COMMON and PRESENT are the same value, so a barrier between those two names would
// change nothing.
enum D3D12_RESOURCE_STATES : UINT {
  D3D12_RESOURCE_STATE_COMMON = 0,
  D3D12_RESOURCE_STATE_PRESENT = 0,
  D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER = 0x1,
  D3D12_RESOURCE_STATE_INDEX_BUFFER = 0x2,
  D3D12_RESOURCE_STATE_RENDER_TARGET = 0x4,
  D3D12_RESOURCE_STATE_UNORDERED_ACCESS = 0x8,
  D3D12_RESOURCE_STATE_DEPTH_WRITE = 0x10,
  D3D12_RESOURCE_STATE_DEPTH_READ = 0x20,
  D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE = 0x40,
  D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE = 0x80,
  D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT = 0x200,
  D3D12_RESOURCE_STATE_COPY_DEST = 0x400,
  D3D12_RESOURCE_STATE_COPY_SOURCE = 0x800,
  D3D12_RESOURCE_STATE_RESOLVE_DEST = 0x1000,
  D3D12_RESOURCE_STATE_RESOLVE_SOURCE = 0x2000,
  // The union of the read bits 0x1, 0x2, 0x40, 0x80, 0x200 and 0x800; DEPTH_READ is not among
  // them.
  D3D12_RESOURCE_STATE_GENERIC_READ = 0xAC3,
};

struct D3D12_DEPTH_STENCIL_VALUE {
  FLOAT Depth;
  UINT8 Stencil;
};

// Format tells which union member counts: DepthStencil for depth formats, Color for the others.
// Both start at the same bytes, so writing one overwrites the other.
struct D3D12_CLEAR_VALUE {
  DXGI_FORMAT Format;
  union {
    FLOAT Color[4];
    D3D12_DEPTH_STENCIL_VALUE DepthStencil;
  };
};

// Half-open byte range: End is the first byte not included, and Begin equal to End means no bytes
// at all.
struct D3D12_RANGE {
  SIZE_T Begin;
  SIZE_T End;
};

// right, bottom and back are exclusive. A whole 640 x 360 2D image is 0, 0, 0 to 640, 360, 1;
// leaving back at 0 makes the box empty.
struct D3D12_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};

using D3D12_RECT = RECT;

struct D3D12_SUBRESOURCE_FOOTPRINT {
  DXGI_FORMAT Format;
  UINT Width;
  UINT Height;
  UINT Depth;
  UINT RowPitch;
};

struct D3D12_PLACED_SUBRESOURCE_FOOTPRINT {
  UINT64 Offset;
  D3D12_SUBRESOURCE_FOOTPRINT Footprint;
};

// Texture rows inside a buffer start at multiples of 256 bytes, and each subresource at a multiple
// of 512. A row of 100 four-byte pixels holds 400 bytes but needs a RowPitch of 512.
inline constexpr UINT D3D12_TEXTURE_DATA_PITCH_ALIGNMENT = 256;
inline constexpr UINT D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT = 512;
inline constexpr UINT D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES = 0xffffffffu;

enum D3D12_TEXTURE_COPY_TYPE : UINT {
  D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX = 0,
  D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT = 1,
};

struct ID3D12Resource;
struct ID3D12Heap;

// Type selects the union member. A texture side is named by its subresource index, a buffer side
// by a placed footprint, which supplies the layout the buffer itself does not have.
struct D3D12_TEXTURE_COPY_LOCATION {
  ID3D12Resource* pResource;
  D3D12_TEXTURE_COPY_TYPE Type;
  union {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT PlacedFootprint;
    UINT SubresourceIndex;
  };
};

enum D3D12_RESOURCE_BARRIER_TYPE : UINT {
  D3D12_RESOURCE_BARRIER_TYPE_TRANSITION = 0,
  D3D12_RESOURCE_BARRIER_TYPE_ALIASING = 1,
  D3D12_RESOURCE_BARRIER_TYPE_UAV = 2,
};

// StateBefore must be the state the subresource is really in at that point of execution, so
// whoever records barriers has to track it. The two states must differ.
struct D3D12_RESOURCE_TRANSITION_BARRIER {
  ID3D12Resource* pResource;
  UINT Subresource;
  D3D12_RESOURCE_STATES StateBefore;
  D3D12_RESOURCE_STATES StateAfter;
};

// Either pointer may be null, meaning any resource that shares the heap memory.
struct D3D12_RESOURCE_ALIASING_BARRIER {
  ID3D12Resource* pResourceBefore;
  ID3D12Resource* pResourceAfter;
};

// Orders unordered accesses before the barrier against those after it, without a change of state;
// a null resource covers all such accesses.
struct D3D12_RESOURCE_UAV_BARRIER {
  ID3D12Resource* pResource;
};

// Only the union member named by Type is read.
struct D3D12_RESOURCE_BARRIER {
  D3D12_RESOURCE_BARRIER_TYPE Type;
  UINT Flags;
  union {
    D3D12_RESOURCE_TRANSITION_BARRIER Transition;
    D3D12_RESOURCE_ALIASING_BARRIER Aliasing;
    D3D12_RESOURCE_UAV_BARRIER UAV;
  };
};

// The CPU and GPU handles are separate types, so one cannot be passed for the other. Descriptor i
// lies at ptr + i * GetDescriptorHandleIncrementSize(type): with an increment of 32, number 3 is
// 96 past the start.
struct D3D12_CPU_DESCRIPTOR_HANDLE {
  SIZE_T ptr;
};

struct D3D12_GPU_DESCRIPTOR_HANDLE {
  UINT64 ptr;
};

enum D3D12_DESCRIPTOR_HEAP_TYPE : UINT {
  D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV = 0,
  D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER = 1,
  D3D12_DESCRIPTOR_HEAP_TYPE_RTV = 2,
  D3D12_DESCRIPTOR_HEAP_TYPE_DSV = 3,
};

enum D3D12_DESCRIPTOR_HEAP_FLAGS : UINT {
  D3D12_DESCRIPTOR_HEAP_FLAG_NONE = 0,
  // Allowed only for the CBV_SRV_UAV and SAMPLER heap types; render-target and depth views are
  // used through CPU handles.
  D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE = 1,
};

struct D3D12_DESCRIPTOR_HEAP_DESC {
  D3D12_DESCRIPTOR_HEAP_TYPE Type;
  UINT NumDescriptors;
  D3D12_DESCRIPTOR_HEAP_FLAGS Flags;
  UINT NodeMask;
};

// The render-target, depth and shader-resource enumerations number the same shapes differently (2D
// is 4, 3 and 4), so values must not be carried from one to another.
enum D3D12_RTV_DIMENSION : UINT { D3D12_RTV_DIMENSION_TEXTURE2D = 4, D3D12_RTV_DIMENSION_TEXTURE2DMS = 6 };
enum D3D12_DSV_DIMENSION : UINT { D3D12_DSV_DIMENSION_TEXTURE2D = 3, D3D12_DSV_DIMENSION_TEXTURE2DMS = 5 };

struct D3D12_RENDER_TARGET_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D12_RTV_DIMENSION ViewDimension;
  struct {
    UINT MipSlice;
    UINT PlaneSlice;
  } Texture2D;
};

struct D3D12_DEPTH_STENCIL_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D12_DSV_DIMENSION ViewDimension;
  UINT Flags;
  struct {
    UINT MipSlice;
  } Texture2D;
};

enum D3D12_RESOLVE_MODE : UINT { D3D12_RESOLVE_MODE_AVERAGE = 3 };

enum D3D12_SRV_DIMENSION : UINT {
  D3D12_SRV_DIMENSION_BUFFER = 1,
  D3D12_SRV_DIMENSION_TEXTURE2D = 4,
  D3D12_SRV_DIMENSION_TEXTURE2DARRAY = 5,
  D3D12_SRV_DIMENSION_TEXTURE2DMS = 6,
  D3D12_SRV_DIMENSION_TEXTURE3D = 8,
  D3D12_SRV_DIMENSION_TEXTURECUBE = 9,
};

// Identity swizzle: three bits for each component hold 0, 1, 2 and 3, and bit 12 marks the value
// as set. 0x8 + 0x80 + 0x600 + 0x1000 gives 0x1688.
inline constexpr UINT D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING = 0x1688;

struct D3D12_TEX2D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
  UINT PlaneSlice;
  FLOAT ResourceMinLODClamp;
};

// Shader4ComponentMapping has to be filled in even for a plain view, as a zeroed field is not the
// identity mapping.
struct D3D12_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D12_SRV_DIMENSION ViewDimension;
  UINT Shader4ComponentMapping;
  union {
    D3D12_TEX2D_SRV Texture2D;
    struct {
      UINT UnusedField_NothingToDefine;
    } Texture2DMS;
  };
};

// MaxLOD also needs a value: left at 0 together with MinLOD, it clamps sampling to the most
// detailed mip of the view.
struct D3D12_SAMPLER_DESC {
  UINT Filter;
  UINT AddressU;  // 1 wrap, 2 mirror, 3 clamp, 4 border
  UINT AddressV;
  UINT AddressW;
  FLOAT MipLODBias;
  UINT MaxAnisotropy;
  UINT ComparisonFunc;
  FLOAT BorderColor[4];
  FLOAT MinLOD;
  FLOAT MaxLOD;
};

enum D3D12_CLEAR_FLAGS : UINT { D3D12_CLEAR_FLAG_DEPTH = 0x1, D3D12_CLEAR_FLAG_STENCIL = 0x2 };

enum D3D12_COMMAND_LIST_TYPE : UINT {
  D3D12_COMMAND_LIST_TYPE_DIRECT = 0,
  D3D12_COMMAND_LIST_TYPE_BUNDLE = 1,
  D3D12_COMMAND_LIST_TYPE_COMPUTE = 2,
  D3D12_COMMAND_LIST_TYPE_COPY = 3,
};

struct D3D12_COMMAND_QUEUE_DESC {
  D3D12_COMMAND_LIST_TYPE Type;
  INT Priority;
  UINT Flags;
  UINT NodeMask;
};

enum D3D12_FENCE_FLAGS : UINT { D3D12_FENCE_FLAG_NONE = 0 };

enum D3D12_MESSAGE_CATEGORY : UINT {
  D3D12_MESSAGE_CATEGORY_STATE_CREATION = 5,
  D3D12_MESSAGE_CATEGORY_RESOURCE_MANIPULATION = 8,
  D3D12_MESSAGE_CATEGORY_EXECUTION = 9,
};

enum D3D12_MESSAGE_SEVERITY : UINT {
  D3D12_MESSAGE_SEVERITY_CORRUPTION = 0,
  D3D12_MESSAGE_SEVERITY_ERROR = 1,
  D3D12_MESSAGE_SEVERITY_WARNING = 2,
  D3D12_MESSAGE_SEVERITY_INFO = 3,
};

// These messages report a clear whose value differs from the D3D12_CLEAR_VALUE given when the
// resource was created. The clear still works but may be slower.
enum D3D12_MESSAGE_ID : UINT {
  D3D12_MESSAGE_ID_CLEARRENDERTARGETVIEW_MISMATCHINGCLEARVALUE = 820,
  D3D12_MESSAGE_ID_CLEARDEPTHSTENCILVIEW_MISMATCHINGCLEARVALUE = 821,
};

// Variable in size: the description text is stored along with the record, so the storage must have
// the length GetMessage reports, not sizeof(D3D12_MESSAGE).
struct D3D12_MESSAGE {
  D3D12_MESSAGE_CATEGORY Category;
  D3D12_MESSAGE_SEVERITY Severity;
  D3D12_MESSAGE_ID ID;
  const char* pDescription;
  SIZE_T DescriptionByteLength;
};

struct D3D12_VIEWPORT {
  FLOAT TopLeftX;
  FLOAT TopLeftY;
  FLOAT Width;
  FLOAT Height;
  FLOAT MinDepth;
  FLOAT MaxDepth;
};

enum D3D_PRIMITIVE_TOPOLOGY : UINT {
  D3D_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
  D3D_PRIMITIVE_TOPOLOGY_POINTLIST = 1,
  D3D_PRIMITIVE_TOPOLOGY_LINELIST = 2,
  D3D_PRIMITIVE_TOPOLOGY_LINESTRIP = 3,
  D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
  D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
};

struct D3D12_VERTEX_BUFFER_VIEW {
  D3D12_GPU_VIRTUAL_ADDRESS BufferLocation;
  UINT SizeInBytes;
  UINT StrideInBytes;
};

// Format gives the index width and must be a 16-bit or 32-bit unsigned integer format; SizeInBytes
// counts bytes, not indices.
struct D3D12_INDEX_BUFFER_VIEW {
  D3D12_GPU_VIRTUAL_ADDRESS BufferLocation;
  UINT SizeInBytes;
  DXGI_FORMAT Format;
};

enum D3D12_UAV_DIMENSION : UINT { D3D12_UAV_DIMENSION_BUFFER = 1, D3D12_UAV_DIMENSION_TEXTURE2D = 4 };

struct D3D12_UNORDERED_ACCESS_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D12_UAV_DIMENSION ViewDimension;
  struct {
    UINT MipSlice;
    UINT PlaneSlice;
  } Texture2D;
};

struct ID3D12RootSignature;
struct ID3D12PipelineState;
struct ID3D12DescriptorHeap;

// Adds no methods here; it and ID3D12Pageable only give the hierarchy its shape, so derived
// interfaces begin right after Release.
struct ID3D12Object : IUnknown {
 protected:
  ~ID3D12Object() = default;
};

struct ID3D12Pageable : ID3D12Object {
 protected:
  ~ID3D12Pageable() = default;
};

// The layer has to be enabled before the device is created; enabling it later removes an existing
// device.
struct ID3D12Debug : IUnknown {
  QK_IID(0x344488b7, 0x6846, 0x474b, 0xb9, 0x89, 0xf0, 0x27, 0x44, 0x82, 0x45, 0xe0);
  virtual void EnableDebugLayer() = 0;

 protected:
  ~ID3D12Debug() = default;
};

// Reading takes two GetMessage calls for each index, the first for the length and the second for
// the message. Clear the queue only after the loop, since clearing drops the stored messages the
// indices refer to.
struct ID3D12InfoQueue : IUnknown {
  QK_IID(0x0742a90b, 0xc387, 0x483f, 0xb9, 0x46, 0x30, 0xa7, 0xe4, 0xe6, 0x14, 0x58);
  // With a null message the length receives the bytes the message needs.
  virtual HRESULT GetMessage(UINT64 index, D3D12_MESSAGE* message, SIZE_T* length) = 0;
  virtual UINT64 GetNumMessagesDiscardedByMessageCountLimit() = 0;
  virtual UINT64 GetNumStoredMessages() = 0;
  virtual UINT64 GetNumStoredMessagesAllowedByRetrievalFilter() = 0;
  virtual void ClearStoredMessages() = 0;

 protected:
  ~ID3D12InfoQueue() = default;
};

struct ID3D12Heap : ID3D12Pageable {
  QK_IID(0x6b3b2502, 0x6e51, 0x45b3, 0x90, 0xee, 0x98, 0x84, 0x26, 0x5e, 0x8d, 0xf3);
  virtual D3D12_HEAP_DESC GetDesc() = 0;

 protected:
  ~ID3D12Heap() = default;
};

struct ID3D12Resource : ID3D12Pageable {
  QK_IID(0x696442be, 0xa72e, 0x4059, 0xbc, 0x79, 0x5b, 0x5c, 0x98, 0x04, 0x0f, 0xad);
  // A null read range means the CPU may read the whole subresource; an empty one (Begin equal to
  // End) declares that it only writes.
  virtual HRESULT Map(UINT subresource, const D3D12_RANGE* read_range, void** data) = 0;
  // The range names the bytes the CPU changed: null stands for the whole subresource, an empty
  // range for none.
  virtual void Unmap(UINT subresource, const D3D12_RANGE* written_range) = 0;
  virtual D3D12_RESOURCE_DESC GetDesc() = 0;
  // Meaningful for buffers; a texture gives 0 and is reached through descriptors instead.
  virtual D3D12_GPU_VIRTUAL_ADDRESS GetGPUVirtualAddress() = 0;

 protected:
  ~ID3D12Resource() = default;
};

struct ID3D12CommandAllocator : ID3D12Pageable {
  QK_IID(0x6102dee4, 0xaf59, 0x4b09, 0xb9, 0x99, 0xb4, 0x4d, 0x73, 0xf0, 0x9b, 0x24);
  // Takes back the memory of all commands recorded from this allocator, so the GPU must have
  // finished them first; wait on a fence value signalled after their submission.
  virtual HRESULT Reset() = 0;

 protected:
  ~ID3D12CommandAllocator() = default;
};

struct ID3D12Fence : ID3D12Pageable {
  QK_IID(0x0a753dcf, 0xc4d8, 0x4b91, 0xad, 0xf6, 0xbe, 0x5a, 0x60, 0xd9, 0x5a, 0x76);
  // UINT64_MAX once the device is removed.
  virtual UINT64 GetCompletedValue() = 0;
  // The event is set once the completed value reaches or passes the given one, so waiting for 5
  // also ends when 6 is signalled. After a device removal the completed value passes any such
  // comparison, so a finished wait alone does not prove that the work was done.
  virtual HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) = 0;
  // Sets the value at once from the CPU; the queue's Signal does so in order with the submitted
  // work.
  virtual HRESULT Signal(UINT64 value) = 0;

 protected:
  ~ID3D12Fence() = default;
};

struct ID3D12PipelineState : ID3D12Pageable {
  QK_IID(0x765a30f3, 0xf624, 0x4c6f, 0xa8, 0x28, 0xac, 0xe9, 0x48, 0x62, 0x24, 0x45);

 protected:
  ~ID3D12PipelineState() = default;
};

struct ID3D12DescriptorHeap : ID3D12Pageable {
  QK_IID(0x8efb471d, 0x616c, 0x4f49, 0x90, 0xf7, 0x12, 0x7b, 0xb7, 0x63, 0xfa, 0x51);
  virtual D3D12_DESCRIPTOR_HEAP_DESC GetDesc() = 0;
  virtual D3D12_CPU_DESCRIPTOR_HANDLE GetCPUDescriptorHandleForHeapStart() = 0;
  // Usable only when the heap was created shader visible.
  virtual D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() = 0;

 protected:
  ~ID3D12DescriptorHeap() = default;
};

struct ID3D12CommandList : ID3D12Object {
  virtual D3D12_COMMAND_LIST_TYPE GetType() = 0;

 protected:
  ~ID3D12CommandList() = default;
};

struct ID3D12GraphicsCommandList : ID3D12CommandList {
  QK_IID(0x5b160d0f, 0xac1b, 0x4185, 0x8b, 0xa8, 0xb3, 0xae, 0x42, 0xa5, 0xa4, 0x55);
  // Recording methods mostly return nothing, so a mistake made while recording can first appear in
  // the result here. A list must be closed before it is executed.
  virtual HRESULT Close() = 0;
  // Unlike the allocator, a closed list may be reset as soon as it has been submitted, provided it
  // goes on with an allocator the GPU is no longer reading.
  virtual HRESULT Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial_state) = 0;
  virtual void CopyBufferRegion(ID3D12Resource* destination, UINT64 destination_offset, ID3D12Resource* source,
                                UINT64 source_offset, UINT64 bytes) = 0;
  // x, y and z place the copy in the destination, while the box cuts from the source; a null box
  // takes the whole source subresource.
  virtual void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* destination, UINT x, UINT y, UINT z,
                                 const D3D12_TEXTURE_COPY_LOCATION* source, const D3D12_BOX* source_box) = 0;
  virtual void CopyResource(ID3D12Resource* destination, ID3D12Resource* source) = 0;
  // The source is multisampled and the destination has one sample; they must be in the
  // RESOLVE_SOURCE and RESOLVE_DEST states.
  virtual void ResolveSubresource(ID3D12Resource* destination, UINT destination_subresource, ID3D12Resource* source,
                                  UINT source_subresource, DXGI_FORMAT format) = 0;
  virtual void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) = 0;
  // With a count of 0 and null rectangles the whole view is cleared. The flags choose which planes
  // are touched, so stencil is ignored unless its bit is set.
  virtual void ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE view, D3D12_CLEAR_FLAGS flags, FLOAT depth,
                                     UINT8 stencil, UINT rect_count, const D3D12_RECT* rects) = 0;
  virtual void ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE view, const FLOAT color[4], UINT rect_count,
                                     const D3D12_RECT* rects) = 0;
  virtual void DiscardResource(ID3D12Resource* resource, const void* region) = 0;
  // Of ID3D12GraphicsCommandList1: null rectangle, the whole source.
  virtual void ResolveSubresourceRegion(ID3D12Resource* destination, UINT destination_subresource, UINT x, UINT y,
                                        ID3D12Resource* source, UINT source_subresource, D3D12_RECT* source_rect,
                                        DXGI_FORMAT format, D3D12_RESOLVE_MODE mode) = 0;
  // Bindings and work: the software device checks and logs draws and
  // dispatches, and changes no bytes for them.
  virtual void SetGraphicsRootSignature(ID3D12RootSignature* root_signature) = 0;
  // Graphics and compute keep separate root signatures and root arguments, hence the paired
  // setters. Setting a different signature makes the earlier arguments of that side invalid.
  virtual void SetComputeRootSignature(ID3D12RootSignature* root_signature) = 0;
  virtual void SetPipelineState(ID3D12PipelineState* pipeline) = 0;
  // Replaces the whole set of bound heaps, at most one of each shader-visible type. Both heaps
  // must therefore be passed together, before the tables that point into them are set.
  virtual void SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) = 0;
  virtual void SetGraphicsRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base) = 0;
  virtual void SetComputeRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base) = 0;
  virtual void SetGraphicsRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address) = 0;
  // count and first are in 32-bit units, not bytes: a 4 x 4 float matrix is 16 values, and a
  // second one behind it starts at 16.
  virtual void SetGraphicsRoot32BitConstants(UINT parameter, UINT count, const void* values, UINT first) = 0;
  virtual void SetComputeRoot32BitConstants(UINT parameter, UINT count, const void* values, UINT first) = 0;
  // When single_range is true, targets points to one handle and the others follow it in the heap;
  // otherwise it is an array of count handles. A null depth_stencil binds none.
  virtual void OMSetRenderTargets(UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE* targets, BOOL single_range,
                                  const D3D12_CPU_DESCRIPTOR_HANDLE* depth_stencil) = 0;
  virtual void RSSetViewports(UINT count, const D3D12_VIEWPORT* viewports) = 0;
  // Scissoring cannot be turned off, so a list that sets no rectangle draws nothing.
  virtual void RSSetScissorRects(UINT count, const D3D12_RECT* rects) = 0;
  virtual void IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY topology) = 0;
  virtual void OMSetBlendFactor(const FLOAT factor[4]) = 0;
  virtual void OMSetStencilRef(UINT reference) = 0;
  virtual void IASetVertexBuffers(UINT first_slot, UINT count, const D3D12_VERTEX_BUFFER_VIEW* views) = 0;
  virtual void IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) = 0;
  virtual void DrawInstanced(UINT vertices, UINT instances, UINT first_vertex, UINT first_instance) = 0;
  // base_vertex is signed and is added to each index after it is read, so one index buffer can
  // serve several vertex ranges.
  virtual void DrawIndexedInstanced(UINT indices, UINT instances, UINT first_index, INT base_vertex,
                                    UINT first_instance) = 0;
  virtual void Dispatch(UINT x, UINT y, UINT z) = 0;

 protected:
  ~ID3D12GraphicsCommandList() = default;
};

struct ID3D12CommandQueue : ID3D12Pageable {
  QK_IID(0x0ec870a6, 0x5d7e, 0x4c22, 0x8c, 0xfc, 0x5b, 0xaa, 0xe0, 0x76, 0x16, 0xed);
  // Lists run in array order, and the call returns without waiting for them.
  virtual void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) = 0;
  // The fence gets the value after the work submitted earlier to this queue has finished, so it
  // belongs behind ExecuteCommandLists.
  virtual HRESULT Signal(ID3D12Fence* fence, UINT64 value) = 0;

 protected:
  ~ID3D12CommandQueue() = default;
};

// Root signatures (version 1.0) and pipeline states.

struct ID3DBlob : IUnknown {
  QK_IID(0x8ba5fb08, 0x5195, 0x40e2, 0xac, 0x58, 0x0d, 0x98, 0x9c, 0x3a, 0x01, 0x02);
  // The memory belongs to the blob and lasts only while a reference to it is held.
  virtual void* GetBufferPointer() = 0;
  virtual SIZE_T GetBufferSize() = 0;

 protected:
  ~ID3DBlob() = default;
};

enum D3D_ROOT_SIGNATURE_VERSION : UINT { D3D_ROOT_SIGNATURE_VERSION_1 = 1 };

enum D3D12_DESCRIPTOR_RANGE_TYPE : UINT {
  D3D12_DESCRIPTOR_RANGE_TYPE_SRV = 0,
  D3D12_DESCRIPTOR_RANGE_TYPE_UAV = 1,
  D3D12_DESCRIPTOR_RANGE_TYPE_CBV = 2,
  D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER = 3,
};

// Places a range directly behind the previous one of its table: after 4 SRVs at offset 0, an
// appended UAV range starts at 4.
inline constexpr UINT D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND = 0xffffffffu;

struct D3D12_DESCRIPTOR_RANGE {
  D3D12_DESCRIPTOR_RANGE_TYPE RangeType;
  UINT NumDescriptors;
  UINT BaseShaderRegister;
  UINT RegisterSpace;
  UINT OffsetInDescriptorsFromTableStart;
};

// Only points to the ranges, so the array must outlive the call that serializes the signature.
struct D3D12_ROOT_DESCRIPTOR_TABLE {
  UINT NumDescriptorRanges;
  const D3D12_DESCRIPTOR_RANGE* pDescriptorRanges;
};

struct D3D12_ROOT_CONSTANTS {
  UINT ShaderRegister;
  UINT RegisterSpace;
  UINT Num32BitValues;
};

struct D3D12_ROOT_DESCRIPTOR {
  UINT ShaderRegister;
  UINT RegisterSpace;
};

enum D3D12_ROOT_PARAMETER_TYPE : UINT {
  D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE = 0,
  D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS = 1,
  D3D12_ROOT_PARAMETER_TYPE_CBV = 2,
  D3D12_ROOT_PARAMETER_TYPE_SRV = 3,
  D3D12_ROOT_PARAMETER_TYPE_UAV = 4,
};

enum D3D12_SHADER_VISIBILITY : UINT {
  D3D12_SHADER_VISIBILITY_ALL = 0,
  D3D12_SHADER_VISIBILITY_VERTEX = 1,
  D3D12_SHADER_VISIBILITY_PIXEL = 5,
};

// ParameterType picks the union member; CBV, SRV and UAV all use Descriptor. The position in
// pParameters is the index that the command list's root setters take.
struct D3D12_ROOT_PARAMETER {
  D3D12_ROOT_PARAMETER_TYPE ParameterType;
  union {
    D3D12_ROOT_DESCRIPTOR_TABLE DescriptorTable;
    D3D12_ROOT_CONSTANTS Constants;
    D3D12_ROOT_DESCRIPTOR Descriptor;
  };
  D3D12_SHADER_VISIBILITY ShaderVisibility;
};

// Becomes part of the root signature and takes no descriptor. BorderColor is one of a few preset
// numbers here, unlike the four floats of D3D12_SAMPLER_DESC.
struct D3D12_STATIC_SAMPLER_DESC {
  UINT Filter;
  UINT AddressU;
  UINT AddressV;
  UINT AddressW;
  FLOAT MipLODBias;
  UINT MaxAnisotropy;
  UINT ComparisonFunc;
  UINT BorderColor;
  FLOAT MinLOD;
  FLOAT MaxLOD;
  UINT ShaderRegister;
  UINT RegisterSpace;
  D3D12_SHADER_VISIBILITY ShaderVisibility;
};

enum D3D12_ROOT_SIGNATURE_FLAGS : UINT {
  D3D12_ROOT_SIGNATURE_FLAG_NONE = 0,
  // Needed when a pipeline that uses this signature has input elements; without it vertex data
  // cannot come through the input layout.
  D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT = 0x1,
};

// The parameters together may cost at most 64 32-bit units: a table costs 1, a root descriptor 2,
// and constants 1 for each value. 16 constants, one CBV and three tables make 16 + 2 + 3 = 21.
struct D3D12_ROOT_SIGNATURE_DESC {
  UINT NumParameters;
  const D3D12_ROOT_PARAMETER* pParameters;
  UINT NumStaticSamplers;
  const D3D12_STATIC_SAMPLER_DESC* pStaticSamplers;
  D3D12_ROOT_SIGNATURE_FLAGS Flags;
};

struct ID3D12RootSignature : ID3D12Pageable {
  QK_IID(0xc54a6b66, 0x72df, 0x4ee8, 0x8b, 0xe5, 0xa9, 0x46, 0xa1, 0x42, 0x92, 0x14);

 protected:
  ~ID3D12RootSignature() = default;
};

// A null pointer with length 0 leaves the stage out.
struct D3D12_SHADER_BYTECODE {
  const void* pShaderBytecode;
  SIZE_T BytecodeLength;
};

// RenderTargetWriteMask has one bit for each channel, 1, 2, 4 and 8 for red to alpha. A zeroed
// record therefore writes no colour at all; 0xF writes all four.
struct D3D12_RENDER_TARGET_BLEND_DESC {
  BOOL BlendEnable;
  BOOL LogicOpEnable;
  UINT SrcBlend;
  UINT DestBlend;
  UINT BlendOp;
  UINT SrcBlendAlpha;
  UINT DestBlendAlpha;
  UINT BlendOpAlpha;
  UINT LogicOp;
  UINT8 RenderTargetWriteMask;
};

struct D3D12_BLEND_DESC {
  BOOL AlphaToCoverageEnable;
  // While this is false, only RenderTarget[0] is used and applies to every target.
  BOOL IndependentBlendEnable;
  D3D12_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};

struct D3D12_RASTERIZER_DESC {
  UINT FillMode;  // 2 wireframe, 3 solid
  UINT CullMode;  // 1 none, 2 front, 3 back
  BOOL FrontCounterClockwise;
  INT DepthBias;
  FLOAT DepthBiasClamp;
  FLOAT SlopeScaledDepthBias;
  // A zeroed record turns depth clipping off, so ordinary drawing has to set this to true.
  BOOL DepthClipEnable;
  BOOL MultisampleEnable;
  BOOL AntialiasedLineEnable;
  UINT ForcedSampleCount;
  UINT ConservativeRaster;
};

struct D3D12_DEPTH_STENCILOP_DESC {
  UINT StencilFailOp;
  UINT StencilDepthFailOp;
  UINT StencilPassOp;
  UINT StencilFunc;
};

// The stencil functions compare against the reference set by OMSetStencilRef, which is list state
// and not part of the pipeline.
struct D3D12_DEPTH_STENCIL_DESC {
  BOOL DepthEnable;
  UINT DepthWriteMask;  // 0 zero, 1 all
  UINT DepthFunc;       // 1 never .. 8 always
  BOOL StencilEnable;
  UINT8 StencilReadMask;
  UINT8 StencilWriteMask;
  D3D12_DEPTH_STENCILOP_DESC FrontFace;
  D3D12_DEPTH_STENCILOP_DESC BackFace;
};

// InputSlotClass 0 advances per vertex and requires a step rate of 0; class 1 advances per
// instance, once every InstanceDataStepRate instances.
struct D3D12_INPUT_ELEMENT_DESC {
  LPCSTR SemanticName;
  UINT SemanticIndex;
  DXGI_FORMAT Format;
  UINT InputSlot;
  UINT AlignedByteOffset;
  UINT InputSlotClass;
  UINT InstanceDataStepRate;
};

struct D3D12_INPUT_LAYOUT_DESC {
  const D3D12_INPUT_ELEMENT_DESC* pInputElementDescs;
  UINT NumElements;
};

struct D3D12_STREAM_OUTPUT_DESC {
  const void* pSODeclaration;
  UINT NumEntries;
  const UINT* pBufferStrides;
  UINT NumStrides;
  UINT RasterizedStream;
};

struct D3D12_CACHED_PIPELINE_STATE {
  const void* pCachedBlob;
  SIZE_T CachedBlobSizeInBytes;
};

// Only the kind of primitive is fixed in the pipeline. TRIANGLE covers both the list and the
// strip, which IASetPrimitiveTopology then tells apart.
enum D3D12_PRIMITIVE_TOPOLOGY_TYPE : UINT {
  D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED = 0,
  D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT = 1,
  D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE = 2,
  D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE = 3,
};

// A zeroed record is not a usable default: SampleMask 0 discards every sample, so it is normally
// 0xffffffff. The formats and sample count must match the targets bound when drawing, and
// RTVFormats entries from NumRenderTargets on must be unknown.
struct D3D12_GRAPHICS_PIPELINE_STATE_DESC {
  ID3D12RootSignature* pRootSignature;
  D3D12_SHADER_BYTECODE VS;
  D3D12_SHADER_BYTECODE PS;
  D3D12_SHADER_BYTECODE DS;
  D3D12_SHADER_BYTECODE HS;
  D3D12_SHADER_BYTECODE GS;
  D3D12_STREAM_OUTPUT_DESC StreamOutput;
  D3D12_BLEND_DESC BlendState;
  UINT SampleMask;
  D3D12_RASTERIZER_DESC RasterizerState;
  D3D12_DEPTH_STENCIL_DESC DepthStencilState;
  D3D12_INPUT_LAYOUT_DESC InputLayout;
  UINT IBStripCutValue;
  D3D12_PRIMITIVE_TOPOLOGY_TYPE PrimitiveTopologyType;
  UINT NumRenderTargets;
  DXGI_FORMAT RTVFormats[8];
  DXGI_FORMAT DSVFormat;
  DXGI_SAMPLE_DESC SampleDesc;
  UINT NodeMask;
  D3D12_CACHED_PIPELINE_STATE CachedPSO;
  UINT Flags;
};

struct D3D12_COMPUTE_PIPELINE_STATE_DESC {
  ID3D12RootSignature* pRootSignature;
  D3D12_SHADER_BYTECODE CS;
  UINT NodeMask;
  D3D12_CACHED_PIPELINE_STATE CachedPSO;
  UINT Flags;
};

// The blob holds the description; `error` receives a text blob on refusal.
HRESULT D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc, D3D_ROOT_SIGNATURE_VERSION version,
                                    ID3DBlob** blob, ID3DBlob** error);

// The creation methods take an IID and a void**, which IID_PPV_ARGS supplies; on success the
// caller owns one reference and must release it.
struct ID3D12Device : ID3D12Object {
  QK_IID(0x189819f1, 0x1db6, 0x4b57, 0xbe, 0x54, 0x18, 0x21, 0x33, 0x9b, 0x85, 0xf7);
  virtual HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** queue) = 0;
  virtual HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** allocator) = 0;
  virtual HRESULT CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator,
                                    ID3D12PipelineState* initial_state, REFIID riid, void** list) = 0;
  // size must be that of the record belonging to the feature, since data itself has no type.
  virtual HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT size) = 0;
  virtual HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** heap) = 0;
  virtual UINT GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
  virtual void CreateRenderTargetView(ID3D12Resource* resource, const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                      D3D12_CPU_DESCRIPTOR_HANDLE destination) = 0;
  virtual void CreateDepthStencilView(ID3D12Resource* resource, const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                      D3D12_CPU_DESCRIPTOR_HANDLE destination) = 0;
  // A null resource with a description writes a null view.
  virtual void CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                        D3D12_CPU_DESCRIPTOR_HANDLE destination) = 0;
  virtual void CreateSampler(const D3D12_SAMPLER_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE destination) = 0;
  virtual void CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                         const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                         D3D12_CPU_DESCRIPTOR_HANDLE destination) = 0;
  // Upload heaps require GENERIC_READ as the initial state and readback heaps COPY_DEST.
  // optimized_clear must be null for buffers and for textures without the render-target or depth
  // flag.
  virtual HRESULT CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS heap_flags,
                                          const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initial_state,
                                          const D3D12_CLEAR_VALUE* optimized_clear, REFIID riid, void** resource) = 0;
  virtual HRESULT CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid, void** heap) = 0;
  // heap_offset must be a multiple of the resource's alignment. Resources may overlap in one heap,
  // in which case aliasing barriers mark the change from one to the other.
  virtual HRESULT CreatePlacedResource(ID3D12Heap* heap, UINT64 heap_offset, const D3D12_RESOURCE_DESC* desc,
                                       D3D12_RESOURCE_STATES initial_state, const D3D12_CLEAR_VALUE* optimized_clear,
                                       REFIID riid, void** resource) = 0;
  virtual HRESULT CreateFence(UINT64 initial_value, D3D12_FENCE_FLAGS flags, REFIID riid, void** fence) = 0;
  virtual HRESULT GetDeviceRemovedReason() = 0;
  // row_bytes is the data in a row without padding, so an upload copies row_bytes but advances by
  // RowPitch. For 100 x 50 four-byte pixels these are 400 and 512, and the total is 49 * 512 + 400
  // = 25488, as the last row is not padded.
  virtual void GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT first_subresource, UINT count,
                                     UINT64 base_offset, D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts, UINT* rows,
                                     UINT64* row_bytes, UINT64* total_bytes) = 0;
  // Expects the bytes made by D3D12SerializeRootSignature, not the description record.
  virtual HRESULT CreateRootSignature(UINT node_mask, const void* blob, SIZE_T size, REFIID riid,
                                      void** root_signature) = 0;
  virtual HRESULT CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc, REFIID riid,
                                              void** pipeline) = 0;
  virtual HRESULT CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                                             void** pipeline) = 0;

 protected:
  ~ID3D12Device() = default;
};

// Without an adapter (the absent library, or no software adapter registered)
// these answer DXGI_ERROR_UNSUPPORTED / DXGI_ERROR_NOT_FOUND.
HRESULT D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL minimum_level, REFIID riid, void** device);
// Call this ahead of D3D12CreateDevice, so that the debug layer is on when the device is made.
HRESULT D3D12GetDebugInterface(REFIID riid, void** debug);
