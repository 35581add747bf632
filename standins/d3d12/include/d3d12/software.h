#pragma once
// The software Direct3D 12 device's test profile and inspection (tests only;
// the product links the absent library, which has none of this). The profile
// is read when the factory, adapter or device is created; inspection waits
// until the queue thread has run everything submitted so far.

#include <cstdint>
#include <string>
#include <vector>

#include "d3d12/d3d12.h"

namespace d3d12::software {

struct AdapterProfile {
  std::u16string description = u"Quenmark Software Adapter";
  UINT vendor_id = 0x1414;
  UINT device_id = 0x008C;
  UINT subsys_id = 0;
  UINT revision = 0;
  LUID luid{0x1234, 0};
  // DXGI_ADAPTER_DESC1 flags: by default the software device calls itself a software adapter.
  UINT flags = DXGI_ADAPTER_FLAG_SOFTWARE;
  // Whether D3D12CreateDevice at feature level 11_0 succeeds on this adapter.
  bool direct3d12 = true;
  // The user-mode driver version CheckInterfaceSupport answers; false: unsupported.
  bool umd_version_known = true;
  std::int64_t umd_version = (31ll << 48) | (0ll << 32) | (101ll << 16) | 2ll;
};

struct InfoMessage {
  D3D12_MESSAGE_CATEGORY category = D3D12_MESSAGE_CATEGORY_EXECUTION;
  D3D12_MESSAGE_SEVERITY severity = D3D12_MESSAGE_SEVERITY_WARNING;
  UINT id = 0;
  std::string text;
};

struct Profile {
  std::vector<AdapterProfile> adapters{AdapterProfile{}};  // empty: the factory has no adapter
  D3D_SHADER_MODEL shader_model = D3D_SHADER_MODEL_6_6;
  D3D12_RESOURCE_BINDING_TIER binding_tier = D3D12_RESOURCE_BINDING_TIER_3;
  // Support1 bits of the formats the device answers for; others report none.
  bool format_support = true;
  // Sample counts (besides 1) with a quality level, for every format.
  std::vector<UINT> sample_counts{2, 4, 8};
  std::uint32_t fence_delay_ms = 0;  // each queue signal lands that much later
  bool fence_stall = false;          // queue signals wait until the stall is lifted
  std::uint64_t info_queue_limit = 1024;  // stored messages before the queue discards
};

// The profile of the next devices; ResetProfile also forgets failures and errors.
Profile& TestProfile();
void ResetProfile();

// The call named (for example "CreateCommittedResource", "Signal",
// "ExecuteCommandLists" is void and cannot fail) fails with `result` `count`
// times after `skip` successful calls.
void FailCall(const std::string& call, HRESULT result, std::uint32_t count = 0xFFFFFFFFu, std::uint32_t skip = 0);
// Lifts or sets the fence stall of the running queues.
void SetFenceStall(bool stalled);
// The device is removed: fences read all ones, queues drop their work.
void RemoveDevice(HRESULT reason = DXGI_ERROR_DEVICE_REMOVED);
// A message in the info queue of the debug-layer devices (as the layer would store it).
void StoreInfoMessage(const InfoMessage& message);

// Validation errors found so far, in order (also in the info queue with the debug layer).
std::vector<std::string> Errors();
// Objects whose reference count has not reached zero.
std::uint64_t LiveObjects();
// Names of the live objects' kinds, for diagnosing a leak.
std::vector<std::string> LiveObjectKinds();

// The bytes of one subresource: rows of blocks packed without padding, each
// pixel's samples side by side. Empty for an unknown resource.
std::vector<std::uint8_t> SubresourceBytes(ID3D12Resource* resource, UINT subresource);
// Replaces the bytes of one subresource (the layout of SubresourceBytes);
// false when the size differs.
bool WriteSubresourceBytes(ID3D12Resource* resource, UINT subresource, const std::vector<std::uint8_t>& bytes);
// What last wrote the subresource: "", "cleared", "copied", "resolved", "discarded".
std::string SubresourceMark(ID3D12Resource* resource, UINT subresource);
// The tracked state of a resource as the queue last left it.
D3D12_RESOURCE_STATES TrackedState(ID3D12Resource* resource);
// The texts of a pipeline state's stand-in shader modules (VS then PS, or CS);
// empty for anything else.
std::vector<std::string> PipelineShaderTexts(ID3D12PipelineState* pipeline);
// What a slot of a descriptor heap holds: "", "render-target", "depth-stencil",
// "shader-resource", "null-shader-resource" or "sampler".
std::string DescriptorKind(ID3D12DescriptorHeap* heap, UINT slot);
// One draw or dispatch as the queue ran it: nothing is rasterised or shaded,
// the bindings are checked and kept here, and the targets are marked "drawn".
struct DrawRecord {
  bool compute = false;
  std::vector<std::string> shaders;  // the stand-in modules' texts (VS, PS or CS)
  D3D_PRIMITIVE_TOPOLOGY topology = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
  UINT vertices = 0, instances = 0, first_vertex = 0, first_instance = 0;
  // An indexed draw: `vertices` is the index count.
  bool indexed = false;
  UINT first_index = 0;
  INT base_vertex = 0;
  std::vector<D3D12_VERTEX_BUFFER_VIEW> vertex_buffers;
  D3D12_INDEX_BUFFER_VIEW index_buffer{};
  UINT groups[3]{};
  // Per root parameter: its 32-bit constants, and the first 4 KiB of a root
  // constant buffer (empty for other parameter types).
  std::vector<std::vector<UINT>> constants;
  std::vector<std::vector<std::uint8_t>> constant_buffers;
  D3D12_VIEWPORT viewport{};
  D3D12_RECT scissor{};
  std::vector<const ID3D12Resource*> targets;  // render targets, in slot order
  std::vector<const ID3D12Resource*> views;    // resources of the bound tables, in table order
};
std::vector<DrawRecord> DrawLog();
void ClearDrawLog();

// Windows the software swap chains present to, by handle: the client size
// (0 x 0 is an empty, minimised window).
void RegisterWindow(HWND window, UINT width, UINT height);
void ForgetWindow(HWND window);

struct PresentedFrame {
  HWND window = nullptr;
  UINT width = 0, height = 0;
  UINT sync_interval = 0, flags = 0;
  std::vector<std::uint8_t> bytes;  // the back buffer's B8G8R8A8 rows, packed
};
std::vector<PresentedFrame> PresentedFrames();

// Waits until every queue has run all work submitted so far.
void WaitQueuesIdle();

}  // namespace d3d12::software
