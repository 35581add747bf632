// The software Direct3D 12 device: reference counts, footprints, copies,
// clears, resolves, fences, the validation it reports and the program
// windows it presents into.

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "d3d12/software.h"
#include "planted_files.h"
#include "root_screen.h"
#include "software/report_file.h"
#include "xvfb_display.h"
#include "stand_in_dxbc.h"
#include "zuzir/rhi_d3d12.h"

namespace sw = d3d12::software;

namespace {

// Holds one COM reference and releases it on reset or destruction. It adds no reference of its
// own, so storing a fresh pointer in p, as the draw test does with the result of Create, hands
// that reference over.
template <typename T>
struct Ref {
  T* p = nullptr;
  ~Ref() { reset(); }
  void reset() {
    if (p != nullptr) p->Release();
    p = nullptr;
  }
  T* operator->() const { return p; }
  // Lets a creation call fill the pointer. The old object is released first, since the call would
  // overwrite the only pointer to it; p is therefore null if the call fails without writing.
  T** put() {
    reset();
    return &p;
  }
};

// Direct3D 12 describes a buffer as a single row: the size goes into Width, the other extents are
// 1, the format stays unknown and the layout must be row-major.
D3D12_RESOURCE_DESC BufferDesc(UINT64 size) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc = {1, 0};
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  return desc;
}

// The layout stays zero, which is the unknown layout, so the texture's bytes are reached through
// copies and footprints rather than by assuming a row pitch.
D3D12_RESOURCE_DESC TextureDesc(DXGI_FORMAT format, UINT width, UINT height, UINT16 mips = 1, UINT samples = 1,
                                D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = mips;
  desc.Format = format;
  desc.SampleDesc = {samples, 0};
  desc.Flags = flags;
  return desc;
}

// Sets up one device with a direct queue, a fence, an allocator and an open command list. Tests
// record on the list, call Run to execute it and then look at the bytes, states and errors the
// software device exposes. What a test creates through Create it must release itself; the rest
// goes in TearDown, which then counts what is still alive.
class SoftwareDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The software device's profile is shared by the whole process, so it is reset before a device
    // is made from it.
    sw::ResetProfile();
    ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(device.put())), S_OK);
    D3D12_COMMAND_QUEUE_DESC desc{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, 0, 0};
    ASSERT_EQ(device->CreateCommandQueue(&desc, IID_PPV_ARGS(queue.put())), S_OK);
    ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.put())), S_OK);
    ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.put())), S_OK);
    // A new command list is already recording, so tests can use it at once; Run leaves it in the
    // same state.
    ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.p, nullptr,
                                        IID_PPV_ARGS(list.put())),
              S_OK);
  }

  // The caller owns the returned reference. Creation is checked with EXPECT, as ASSERT cannot be
  // used in a function that returns a value.
  ID3D12Resource* Create(D3D12_HEAP_TYPE heap_type, const D3D12_RESOURCE_DESC& desc, D3D12_RESOURCE_STATES state,
                         const D3D12_CLEAR_VALUE* clear = nullptr) {
    const D3D12_HEAP_PROPERTIES heap{heap_type, 0, 0, 1, 1};
    ID3D12Resource* resource = nullptr;
    EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, clear,
                                              IID_PPV_ARGS(&resource)),
              S_OK);
    return resource;
  }

  // Closes, submits, signals the next value and waits for it; the list is reset for more.
  void Run() {
    ASSERT_EQ(list->Close(), S_OK);
    ID3D12CommandList* lists[] = {list.p};
    queue->ExecuteCommandLists(1, lists);
    // Raises the value before signalling, so each wait is for a number the fence has not reached;
    // waiting for an old one would return at once.
    ASSERT_EQ(queue->Signal(fence.p, ++value), S_OK);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(fence->SetEventOnCompletion(value, event), S_OK);
    // Bounded at five seconds, so a fence that never passes fails the test instead of hanging it.
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    CloseHandle(event);
    // The allocator's memory is in use until the fence has passed, so it is reset only after the
    // wait, and the list is reset on it afterwards.
    ASSERT_EQ(allocator->Reset(), S_OK);
    ASSERT_EQ(list->Reset(allocator.p, nullptr), S_OK);
  }

  // Makes a heap with one descriptor for each view. The handle points into that heap, so the heap
  // is kept in heaps until TearDown. Types other than RTV are treated as depth-stencil.
  D3D12_CPU_DESCRIPTOR_HANDLE View(ID3D12Resource* resource, D3D12_DESCRIPTOR_HEAP_TYPE type) {
    D3D12_DESCRIPTOR_HEAP_DESC desc{type, 1, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ID3D12DescriptorHeap* heap = nullptr;
    EXPECT_EQ(device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap)), S_OK);
    heaps.push_back(heap);
    const D3D12_CPU_DESCRIPTOR_HANDLE handle = heap->GetCPUDescriptorHandleForHeapStart();
    if (type == D3D12_DESCRIPTOR_HEAP_TYPE_RTV) {
      device->CreateRenderTargetView(resource, nullptr, handle);
    } else {
      device->CreateDepthStencilView(resource, nullptr, handle);
    }
    return handle;
  }

  // The before-state is the caller's claim; the device compares it with the state it tracks and
  // reports a mismatch as an error.
  void Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
    list->ResourceBarrier(1, &barrier);
  }

  // Releases by hand, because the Ref members would let go only after this function, too late for
  // the count at the end. A resource a test forgot to release shows up there as a live object.
  void TearDown() override {
    for (auto* heap : heaps) heap->Release();
    list.reset();
    allocator.reset();
    fence.reset();
    queue.reset();
    device.reset();
    EXPECT_EQ(sw::LiveObjects(), 0u);
  }

  Ref<ID3D12Device> device;
  Ref<ID3D12CommandQueue> queue;
  Ref<ID3D12Fence> fence;
  Ref<ID3D12CommandAllocator> allocator;
  Ref<ID3D12GraphicsCommandList> list;
  std::vector<ID3D12DescriptorHeap*> heaps;
  // The last value signalled; the fence starts at 0 and Run counts up from there.
  UINT64 value = 0;
};

TEST_F(SoftwareDevice, FootprintsPitchRowsTo256PlaceSubresourcesAt512AndCountBlockRows) {
  // Offsets are rounded up to 512 and pitches to 256, but the total ends with the last row's real
  // bytes. For the first case 100 * 4 = 400 becomes a pitch of 512, and three rows end at 1536,
  // already a multiple of 512. Mip 1 is 50 pixels wide, so the total is 1536 + 200. BC1 counts
  // rows of 4x4 blocks: 5x5 texels make 2x2 blocks of 8 bytes, giving two rows of 16 bytes.
  const struct {
    DXGI_FORMAT format;
    UINT width, height;
    UINT16 mips;
    std::vector<UINT64> offsets;
    std::vector<UINT> pitches, rows;
    UINT64 total;
  } cases[] = {
      {DXGI_FORMAT_R8G8B8A8_UNORM, 100, 3, 2, {0, 1536}, {512, 256}, {3, 1}, 1536 + 200},
      {DXGI_FORMAT_BC1_UNORM, 5, 5, 1, {0}, {256}, {2}, 256 + 16},
      {DXGI_FORMAT_R8_UNORM, 16, 8, 4, {0, 2048, 3072, 3584}, {256, 256, 256, 256}, {8, 4, 2, 1}, 3584 + 2},
  };
  for (const auto& c : cases) {
    const D3D12_RESOURCE_DESC desc = TextureDesc(c.format, c.width, c.height, c.mips);
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> layouts(c.mips);
    std::vector<UINT> rows(c.mips);
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, c.mips, 0, layouts.data(), rows.data(), nullptr, &total);
    for (UINT i = 0; i < c.mips; ++i) {
      EXPECT_EQ(layouts[i].Offset, c.offsets[i]) << c.format << " mip " << i;
      EXPECT_EQ(layouts[i].Footprint.RowPitch, c.pitches[i]) << c.format << " mip " << i;
      EXPECT_EQ(rows[i], c.rows[i]) << c.format << " mip " << i;
    }
    EXPECT_EQ(total, c.total) << c.format;
  }
}

TEST_F(SoftwareDevice, UploadCopyClearAndReadBackRoundTripInSubmissionOrder) {
  const D3D12_CLEAR_VALUE clear{DXGI_FORMAT_R8G8B8A8_UNORM, {{0.0f, 0.0f, 0.0f, 1.0f}}};
  ID3D12Resource* texture = Create(D3D12_HEAP_TYPE_DEFAULT,
                                   TextureDesc(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 2, 1, 1,
                                               D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                                   D3D12_RESOURCE_STATE_COPY_DEST, &clear);
  ID3D12Resource* upload = Create(D3D12_HEAP_TYPE_UPLOAD, BufferDesc(512), D3D12_RESOURCE_STATE_GENERIC_READ);
  ID3D12Resource* readback = Create(D3D12_HEAP_TYPE_READBACK, BufferDesc(512), D3D12_RESOURCE_STATE_COPY_DEST);
  std::uint8_t* mapped = nullptr;
  ASSERT_EQ(upload->Map(0, nullptr, reinterpret_cast<void**>(&mapped)), S_OK);
  // Gives each byte its own value, row * 16 + i, so a shifted or swapped byte shows in the
  // readback. The rows start 256 apart, the pitch of a 16-byte row, which is why two rows fill the
  // 512-byte buffer.
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 16; ++i) mapped[row * 256 + i] = static_cast<std::uint8_t>(row * 16 + i);
  }
  const D3D12_RESOURCE_DESC desc = texture->GetDesc();
  // The same footprint serves the upload and the readback, as both buffers hold the one
  // subresource from offset 0.
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, nullptr);
  D3D12_TEXTURE_COPY_LOCATION to{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
  to.SubresourceIndex = 0;
  D3D12_TEXTURE_COPY_LOCATION from{upload, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
  from.PlacedFootprint = footprint;
  list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  // A clear needs the render-target state and the copy back needs copy-source, hence a barrier on
  // either side of the clear.
  Transition(texture, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_RENDER_TARGET);
  const FLOAT red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  const D3D12_RECT right_half{2, 1, 9, 9};  // clipped to the texture
  // Of the rectangle from (2, 1) to (9, 9) only pixels 2 and 3 of row 1 lie inside the 4x2
  // texture.
  list->ClearRenderTargetView(View(texture, D3D12_DESCRIPTOR_HEAP_TYPE_RTV), red, 1, &right_half);
  Transition(texture, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);
  D3D12_TEXTURE_COPY_LOCATION back{readback, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
  back.PlacedFootprint = footprint;
  D3D12_TEXTURE_COPY_LOCATION source{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
  source.SubresourceIndex = 0;
  list->CopyTextureRegion(&back, 0, 0, 0, &source, nullptr);
  // Copy, clear and copy back sit in one list, so the result is right only if they run in the
  // order they were recorded.
  Run();

  std::uint8_t* out = nullptr;
  ASSERT_EQ(readback->Map(0, nullptr, reinterpret_cast<void**>(&out)), S_OK);
  for (int row = 0; row < 2; ++row) {
    for (int px = 0; px < 4; ++px) {
      for (int c = 0; c < 4; ++c) {
        // Cleared pixels read 255, 0, 0, 255; the others still hold the uploaded pattern.
        const bool cleared = row == 1 && px >= 2;
        const std::uint8_t expected =
            cleared ? (c == 0 || c == 3 ? 255 : 0) : static_cast<std::uint8_t>(row * 16 + px * 4 + c);
        EXPECT_EQ(out[row * 256 + px * 4 + c], expected) << row << "," << px << "," << c;
      }
    }
  }
  // The mark names the last write to the subresource, so the clear has replaced that of the
  // upload.
  EXPECT_EQ(sw::SubresourceMark(texture, 0), "cleared");
  EXPECT_EQ(sw::TrackedState(texture), D3D12_RESOURCE_STATE_COPY_SOURCE);
  EXPECT_TRUE(sw::Errors().empty());
  texture->Release();
  upload->Release();
  readback->Release();
}

TEST_F(SoftwareDevice, ResolveAveragesSamplesAndDepthClearsWriteTheirParts) {
  ID3D12Resource* ms = Create(D3D12_HEAP_TYPE_DEFAULT,
                              TextureDesc(DXGI_FORMAT_R8G8B8A8_UNORM, 2, 1, 1, 4,
                                          D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                              D3D12_RESOURCE_STATE_RENDER_TARGET);
  ID3D12Resource* single = Create(D3D12_HEAP_TYPE_DEFAULT, TextureDesc(DXGI_FORMAT_R8G8B8A8_UNORM, 2, 1),
                                  D3D12_RESOURCE_STATE_RESOLVE_DEST);
  ID3D12Resource* depth = Create(D3D12_HEAP_TYPE_DEFAULT,
                                 TextureDesc(DXGI_FORMAT_D32_FLOAT_S8X24_UINT, 1, 1, 1, 1,
                                             D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL),
                                 D3D12_RESOURCE_STATE_DEPTH_WRITE);
  const FLOAT grey[4] = {0.5f, 0.25f, 1.0f, 0.0f};
  list->ClearRenderTargetView(View(ms, D3D12_DESCRIPTOR_HEAP_TYPE_RTV), grey, 0, nullptr);
  list->ClearDepthStencilView(View(depth, D3D12_DESCRIPTOR_HEAP_TYPE_DSV),
                              static_cast<D3D12_CLEAR_FLAGS>(D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL), 0.75f,
                              7, 0, nullptr);
  Run();
  // One sample of the first pixel changed by hand: the mean follows it.
  std::vector<std::uint8_t> samples = sw::SubresourceBytes(ms, 0);
  // Two pixels with four samples of four bytes each: every sample is stored on its own.
  ASSERT_EQ(samples.size(), 2u * 4u * 4u);
  EXPECT_EQ(samples[0], 128);
  // A resolve reads its source in the resolve-source state; the destination was created in
  // resolve-dest and needs no barrier.
  Transition(ms, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_RESOLVE_SOURCE);
  list->ResolveSubresource(single, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
  Run();
  const std::vector<std::uint8_t> resolved = sw::SubresourceBytes(single, 0);
  // The samples of a pixel all hold the clear colour, so their mean is that colour: 0.5 * 255 =
  // 127.5 rounds to 128 and 0.25 * 255 = 63.75 to 64.
  EXPECT_EQ(resolved, (std::vector<std::uint8_t>{128, 64, 255, 0, 128, 64, 255, 0}));
  EXPECT_EQ(sw::SubresourceMark(single, 0), "resolved");
  const std::vector<std::uint8_t> depth_bytes = sw::SubresourceBytes(depth, 0);
  float stored = 0;
  // In this format a texel begins with the 32-bit depth, and the stencil value is the byte after
  // it.
  std::memcpy(&stored, depth_bytes.data(), 4);
  EXPECT_EQ(stored, 0.75f);
  EXPECT_EQ(depth_bytes[4], 7);
  EXPECT_TRUE(sw::Errors().empty());
  ms->Release();
  single->Release();
  depth->Release();
}

TEST_F(SoftwareDevice, ValidationReportsWrongStatesDestroyedResourcesAndEarlyReleases) {
  ID3D12Resource* texture = Create(D3D12_HEAP_TYPE_DEFAULT,
                                   TextureDesc(DXGI_FORMAT_R8G8B8A8_UNORM, 2, 2, 1, 1,
                                               D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                                   D3D12_RESOURCE_STATE_COPY_DEST);
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = View(texture, D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  // Before-state not the tracked one; a clear in the wrong state.
  Transition(texture, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  const FLOAT black[4] = {0, 0, 0, 1};
  list->ClearRenderTargetView(rtv, black, 0, nullptr);
  Run();
  std::vector<std::string> errors = sw::Errors();
  ASSERT_EQ(errors.size(), 2u);
  // 128 is pixel-shader-resource and 1024 copy-dest, the state the texture was created in. The
  // wrong barrier still moves the tracked state, which is why the clear's error names 2048,
  // copy-source.
  EXPECT_NE(errors[0].find("before-state 128 is not the tracked state 1024"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("ClearRenderTargetView: the resource is in state 2048"), std::string::npos) << errors[1];

  // Released while the queue still holds work using it (the fence is stalled).
  sw::SetFenceStall(true);
  list->ClearRenderTargetView(rtv, black, 0, nullptr);
  ASSERT_EQ(list->Close(), S_OK);
  ID3D12CommandList* lists[] = {list.p};
  queue->ExecuteCommandLists(1, lists);
  ASSERT_EQ(queue->Signal(fence.p, ++value), S_OK);
  // Returns once the queue has nothing left to run, although the stalled fence has not moved; the
  // completed value therefore stays one behind.
  sw::WaitQueuesIdle();
  EXPECT_EQ(fence->GetCompletedValue(), value - 1);
  texture->Release();
  // The early reset still answers S_OK; only the error list tells of it.
  EXPECT_EQ(allocator->Reset(), S_OK);
  errors = sw::Errors();
  // The two errors from before plus three new ones: index 2 belongs to the second clear, again in
  // the wrong state, then come the release and the allocator reset.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_NE(errors[3].find("resource was released before the fence"), std::string::npos) << errors[3];
  EXPECT_NE(errors[4].find("command allocator was reset before the fence"), std::string::npos) << errors[4];
  // Ending the stall lets the pending signal through.
  sw::SetFenceStall(false);
  sw::WaitQueuesIdle();
  EXPECT_EQ(fence->GetCompletedValue(), value);
  // A view of the destroyed resource.
  ASSERT_EQ(list->Reset(allocator.p, nullptr), S_OK);
  // The descriptor heap is still alive, so the handle is valid, but the resource behind it is
  // gone. The error is read before the list is closed, so it is reported while recording.
  list->ClearRenderTargetView(rtv, black, 0, nullptr);
  EXPECT_NE(sw::Errors().back().find("names no live render target"), std::string::npos);
  // Closing and resetting drops the bad clear without submitting it and leaves the list open.
  ASSERT_EQ(list->Close(), S_OK);
  ASSERT_EQ(list->Reset(allocator.p, nullptr), S_OK);
}

TEST_F(SoftwareDevice, RemovalMakesFencesReadAllOnesAndSignalsFail) {
  sw::RemoveDevice();
  // All ones is greater than or equal to every value, so code that waits for a fence to reach a
  // number does not hang on a removed device.
  EXPECT_EQ(fence->GetCompletedValue(), ~UINT64{0});
  EXPECT_EQ(device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(queue->Signal(fence.p, 1), DXGI_ERROR_DEVICE_REMOVED);
  // Arms one failure: the first CreateFence returns the given error and the next succeeds, even on
  // the removed device.
  sw::FailCall("CreateFence", E_OUTOFMEMORY, 1);
  ID3D12Fence* other = nullptr;
  EXPECT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&other)), E_OUTOFMEMORY);
  EXPECT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&other)), S_OK);
  other->Release();
}

TEST_F(SoftwareDevice, RootSignaturesCarryTheirDescriptionAndPipelineStatesAreChecked) {
  const D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[2]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[0].DescriptorTable = {1, &range};
  parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // Four constants at register 0, space 0. The serializer reads this array through desc, so a
  // change made here later affects the next serialization.
  parameters[1].Constants = {0, 0, 4};
  const D3D12_ROOT_SIGNATURE_DESC desc{2, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  Ref<ID3DBlob> blob, error;
  ASSERT_EQ(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(), error.put()), S_OK);
  Ref<ID3D12RootSignature> root;
  ASSERT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(root.put())),
            S_OK);
  // One byte short must be refused. put() has already released the valid root signature by then,
  // so it is created again below for the pipelines.
  EXPECT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize() - 1,
                                        IID_PPV_ARGS(root.put())),
            E_INVALIDARG);
  ASSERT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(root.put())),
            S_OK);
  // desc points at parameters, so it now describes a constants parameter with no values, which the
  // serializer must refuse with an error blob.
  parameters[1].Constants.Num32BitValues = 0;
  Ref<ID3DBlob> refused;
  EXPECT_EQ(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, refused.put(), error.put()), E_INVALIDARG);
  ASSERT_NE(error.p, nullptr);

  const std::vector<std::uint8_t> vs = StandInDxbcText("stage=vertex variant=0 present_vs");
  const std::vector<std::uint8_t> ps = StandInDxbcText("stage=pixel variant=0 present_ps");
  // Returns a fresh valid description on each call, so every broken case differs from a good one
  // only by its own change. The description points into vs and ps, which must outlive its use.
  const auto graphics = [&] {
    D3D12_GRAPHICS_PIPELINE_STATE_DESC pso{};
    pso.pRootSignature = root.p;
    pso.VS = {vs.data(), vs.size()};
    pso.PS = {ps.data(), ps.size()};
    pso.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
    pso.NumRenderTargets = 1;
    pso.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
    pso.SampleDesc = {1, 0};
    // A zero sample mask or write mask would make a pipeline that writes nothing, so both are set
    // in full.
    pso.SampleMask = ~0u;
    pso.BlendState.RenderTarget[0].RenderTargetWriteMask = 0xF;
    return pso;
  };
  D3D12_GRAPHICS_PIPELINE_STATE_DESC pso = graphics();
  Ref<ID3D12PipelineState> pipeline;
  ASSERT_EQ(device->CreateGraphicsPipelineState(&pso, IID_PPV_ARGS(pipeline.put())), S_OK);
  EXPECT_EQ(sw::PipelineShaderTexts(pipeline.p),
            (std::vector<std::string>{"stage=vertex variant=0 present_vs", "stage=pixel variant=0 present_ps"}));

  // The vertex shader without its last byte, to test that a truncated one is refused.
  std::vector<std::uint8_t> cut = vs;
  cut.pop_back();
  const D3D12_INPUT_ELEMENT_DESC element{"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, 0, 0};
  // Each entry spoils one thing. Among them are a depth format on a colour target, a format in
  // slot 1 while only one target is declared, depth testing without a depth format, and a blend
  // operation of 9, past the last defined value. The lambdas capture by reference, so cut and
  // element have to live until the loop is done.
  const std::vector<std::function<void(D3D12_GRAPHICS_PIPELINE_STATE_DESC&)>> broken = {
      [&](auto& d) { d.VS = {cut.data(), cut.size()}; },
      [&](auto& d) { d.RTVFormats[0] = DXGI_FORMAT_D32_FLOAT; },
      [&](auto& d) { d.RTVFormats[1] = DXGI_FORMAT_R8G8B8A8_UNORM; },
      [&](auto& d) { d.DepthStencilState.DepthEnable = TRUE; },
      [&](auto& d) {
        d.BlendState.RenderTarget[0].BlendEnable = TRUE;
        d.BlendState.RenderTarget[0].BlendOp = 9;
      },
      [&](auto& d) { d.InputLayout = {&element, 1}; },
      [&](auto& d) { d.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED; },
  };
  for (std::size_t i = 0; i < broken.size(); ++i) {
    D3D12_GRAPHICS_PIPELINE_STATE_DESC bad = graphics();
    broken[i](bad);
    ID3D12PipelineState* none = nullptr;
    EXPECT_EQ(device->CreateGraphicsPipelineState(&bad, IID_PPV_ARGS(&none)), E_INVALIDARG) << "case " << i;
    // A refused creation must leave the output pointer null, so there is nothing to release.
    EXPECT_EQ(none, nullptr);
  }
  D3D12_COMPUTE_PIPELINE_STATE_DESC compute{};
  compute.pRootSignature = root.p;
  const std::vector<std::uint8_t> cs = StandInDxbcText("stage=compute fxaa_cs");
  compute.CS = {cs.data(), cs.size()};
  Ref<ID3D12PipelineState> dispatch;
  ASSERT_EQ(device->CreateComputePipelineState(&compute, IID_PPV_ARGS(dispatch.put())), S_OK);
  EXPECT_EQ(sw::PipelineShaderTexts(dispatch.p), std::vector<std::string>{"stage=compute fxaa_cs"});
}

TEST_F(SoftwareDevice, DrawsAreCheckedAgainstTheirBindingsAndLogged) {
  const D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[2]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[0].DescriptorTable = {1, &range};
  parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // Two constants, matching the pair each case sets below.
  parameters[1].Constants = {0, 0, 2};
  const D3D12_ROOT_SIGNATURE_DESC desc{2, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  Ref<ID3DBlob> blob, error;
  ASSERT_EQ(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(), error.put()), S_OK);
  Ref<ID3D12RootSignature> root;
  ASSERT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(root.put())),
            S_OK);
  const std::vector<std::uint8_t> vs = StandInDxbcText("stage=vertex probe_vs");
  const std::vector<std::uint8_t> ps = StandInDxbcText("stage=pixel probe_ps");
  D3D12_GRAPHICS_PIPELINE_STATE_DESC pso{};
  pso.pRootSignature = root.p;
  pso.VS = {vs.data(), vs.size()};
  pso.PS = {ps.data(), ps.size()};
  pso.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  pso.NumRenderTargets = 1;
  pso.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
  pso.SampleDesc = {1, 0};
  pso.SampleMask = ~0u;
  pso.BlendState.RenderTarget[0].RenderTargetWriteMask = 0xF;
  Ref<ID3D12PipelineState> pipeline;
  ASSERT_EQ(device->CreateGraphicsPipelineState(&pso, IID_PPV_ARGS(pipeline.put())), S_OK);

  Ref<ID3D12Resource> target, texture;
  // Create's reference goes straight into the Ref, which releases it before TearDown counts live
  // objects.
  target.p = Create(D3D12_HEAP_TYPE_DEFAULT,
                    TextureDesc(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                    D3D12_RESOURCE_STATE_RENDER_TARGET);
  texture.p = Create(D3D12_HEAP_TYPE_DEFAULT, TextureDesc(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4),
                     D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = View(target.p, D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  // Only a shader-visible heap can be bound for a descriptor table. It has two slots, of which the
  // first is filled.
  const D3D12_DESCRIPTOR_HEAP_DESC views_desc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2,
                                              D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  Ref<ID3D12DescriptorHeap> views;
  ASSERT_EQ(device->CreateDescriptorHeap(&views_desc, IID_PPV_ARGS(views.put())), S_OK);
  device->CreateShaderResourceView(texture.p, nullptr, views->GetCPUDescriptorHandleForHeapStart());
  const D3D12_GPU_DESCRIPTOR_HANDLE table = views->GetGPUDescriptorHandleForHeapStart();

  struct Case {
    const char* name;
    bool set_table, set_constants;
    D3D12_RESOURCE_STATES texture_state, target_state;
    bool expect_error;
  };
  // The first case is valid and the others each change one thing, so an error can be put down to
  // that binding or state.
  const Case cases[] = {
      {"bound as it must be", true, true, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
       D3D12_RESOURCE_STATE_RENDER_TARGET, false},
      {"a parameter not set", true, false, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
       D3D12_RESOURCE_STATE_RENDER_TARGET, true},
      {"a viewed texture being copied into", true, true, D3D12_RESOURCE_STATE_COPY_DEST,
       D3D12_RESOURCE_STATE_RENDER_TARGET, true},
      {"a target not in the render-target state", true, true, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
       D3D12_RESOURCE_STATE_COPY_SOURCE, true},
  };
  for (const Case& c : cases) {
    sw::ClearDrawLog();
    // Errors add up over the cases, so each compares with the count at its own start.
    const std::size_t errors = sw::Errors().size();
    // Moves both resources into the case's states. Where that is the state they already have, the
    // barrier goes from a state to itself, which the device must accept, as the first case expects
    // no error.
    Transition(texture.p, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, c.texture_state);
    Transition(target.p, D3D12_RESOURCE_STATE_RENDER_TARGET, c.target_state);
    // A local array for the call, which hides the fixture's member of the same name.
    ID3D12DescriptorHeap* heaps[] = {views.p};
    list->SetDescriptorHeaps(1, heaps);
    // Root arguments belong to the root signature, so it is set before the table and the
    // constants.
    list->SetGraphicsRootSignature(root.p);
    list->SetPipelineState(pipeline.p);
    if (c.set_table) list->SetGraphicsRootDescriptorTable(0, table);
    const UINT constants[2] = {7, 9};
    if (c.set_constants) list->SetGraphicsRoot32BitConstants(1, 2, constants, 0);
    list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    list->DrawInstanced(3, 1, 0, 0);
    // Returns both resources to their resting states, the ones the next case's barriers name as
    // before-states.
    Transition(texture.p, c.texture_state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    Transition(target.p, c.target_state, D3D12_RESOURCE_STATE_RENDER_TARGET);
    Run();
    // Asks only whether errors were added, not how many, as one bad binding may be reported more
    // than once.
    EXPECT_EQ(sw::Errors().size() > errors, c.expect_error) << c.name;
    if (!c.expect_error) {
      const std::vector<sw::DrawRecord> log = sw::DrawLog();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].shaders, (std::vector<std::string>{"stage=vertex probe_vs", "stage=pixel probe_ps"}));
      // Constants are logged by root parameter, so index 1 is the pair set on parameter 1.
      EXPECT_EQ(log[0].constants[1], (std::vector<UINT>{7, 9}));
      EXPECT_EQ(log[0].views, (std::vector<const ID3D12Resource*>{texture.p}));
      EXPECT_EQ(sw::SubresourceMark(target.p, 0), "drawn");
    }
  }
  sw::ResetProfile();  // the cases' errors are expected
}

// A window the test does not register is the program's SDL window by its ID,
// as the program passes it: the swap chain takes the client size from the X
// server, a present writes the back buffer into the window, a resize is seen
// by the next GetClientRect and a hidden or destroyed window is occluded.
TEST_F(SoftwareDevice, TheProgramsWindowByItsSdlIdShowsWhatIsPresented) {
  // The display has to be up before SDL_Init, which connects to it.
  vantor::test::XvfbDisplay display("320x240x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("device", 0, 0, 64, 48, SDL_WINDOW_SHOWN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  // The handle carries SDL's window ID, not a pointer; the inner cast widens the 32-bit number to
  // pointer size first.
  const auto handle = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(SDL_GetWindowID(window)));
  // Window changes reach the X server with a delay, so this pumps events and asks again every 20
  // ms, for up to 500 tries or about ten seconds.
  const auto client_becomes = [&](LONG width, LONG height) {
    for (int i = 0; i < 500; ++i) {
      SDL_PumpEvents();
      RECT rect{};
      if (GetClientRect(handle, &rect) != 0 && rect.right == width && rect.bottom == height) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(client_becomes(64, 48));
  {
    // The block ends the factory, swap chain and buffer before SDL_Quit and before TearDown counts
    // live objects.
    Ref<IDXGIFactory4> factory;
    ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.put())), S_OK);
    // Width and Height stay 0, which asks for the window's client size; GetDesc1 must then give
    // 64x48.
    DXGI_SWAP_CHAIN_DESC1 desc{};
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.BufferCount = 2;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    Ref<IDXGISwapChain3> swap_chain;
    ASSERT_EQ(factory->CreateSwapChainForHwnd(queue.p, handle, &desc, nullptr, nullptr, swap_chain.put()), S_OK);
    DXGI_SWAP_CHAIN_DESC1 made{};
    ASSERT_EQ(swap_chain->GetDesc1(&made), S_OK);
    EXPECT_EQ(made.Width, 64u);
    EXPECT_EQ(made.Height, 48u);
    Ref<ID3D12Resource> buffer;
    ASSERT_EQ(swap_chain->GetBuffer(swap_chain->GetCurrentBackBufferIndex(), IID_PPV_ARGS(buffer.put())), S_OK);
    // The back buffer starts in the present state and must be back in it before Present, or the
    // error list checked at the end would not be empty.
    Transition(buffer.p, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
    const FLOAT colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    list->ClearRenderTargetView(View(buffer.p, D3D12_DESCRIPTOR_HEAP_TYPE_RTV), colour, 0, nullptr);
    Transition(buffer.p, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PRESENT);
    Run();
    ASSERT_EQ(swap_chain->Present(1, 0), S_OK);
    // The buffers are resized only once the present's fence has passed.
    ASSERT_EQ(queue->Signal(fence.p, ++value), S_OK);
    sw::WaitQueuesIdle();
    ASSERT_EQ(fence->GetCompletedValue(), value);
    // The window lies at the screen's corner: no window manager moves it.
    const std::filesystem::path dump = std::filesystem::temp_directory_path() / "software-device-window.xwd";
    EXPECT_TRUE(vantor::test::WaitForRootScreen(dump, [](const vantor::test::XwdScreen& screen) {
      // (32, 24) is the middle of the 64x48 window and (100, 100) lies outside it. The colour 0.2,
      // 0.4, 0.6 becomes 51, 102, 153; three different values also show red and blue swapped, as
      // the buffer stores blue first.
      const vantor::test::XwdPixel inside = screen.At(32, 24), outside = screen.At(100, 100);
      return inside.r == 51 && inside.g == 102 && inside.b == 153 && outside.r != 51;
    })) << "the window does not show the presented colour";
    std::filesystem::remove(dump);

    SDL_SetWindowSize(window, 100, 60);
    EXPECT_TRUE(client_becomes(100, 60));
    // ResizeBuffers needs every reference to the old back buffers gone, so the test gives up its
    // own first.
    buffer.reset();
    // A count of 0 and the unknown format keep the buffer count and format the swap chain has.
    ASSERT_EQ(swap_chain->ResizeBuffers(0, 100, 60, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    SDL_HideWindow(window);
    // A hidden window reports an empty client area.
    EXPECT_TRUE(client_becomes(0, 0));
    EXPECT_EQ(swap_chain->Present(1, 0), DXGI_STATUS_OCCLUDED);
    const std::vector<sw::PresentedFrame> frames = sw::PresentedFrames();
    // The occluded present is not recorded, so the one frame is the first, still at its width of
    // 64 from before the resize.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].window, handle);
    EXPECT_EQ(frames[0].width, 64u);

    SDL_DestroyWindow(window);
    // SDL's connection destroys it; the device's own connection sees it gone soon after.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      RECT rect{};
      // GetClientRect answers 0 once the handle names no window.
      gone = GetClientRect(handle, &rect) == 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "a destroyed window is no window";
    // A window destroyed under its swap chain shows nothing, as a hidden one.
    EXPECT_EQ(swap_chain->Present(1, 0), DXGI_STATUS_OCCLUDED);
    EXPECT_EQ(sw::PresentedFrames().size(), 1u);
  }
  SDL_Quit();
  // Being occluded is a status and not a validation error, so the list must still be empty.
  EXPECT_EQ(sw::Errors(), std::vector<std::string>{});
}

TEST(SoftwareAdapter, ZuzirPicksTheAdapterByNameAndReadsItsDescriptionAsUtf8) {
  sw::ResetProfile();
  sw::AdapterProfile second;
  second.description = u"Second \u00e9";
  second.vendor_id = 0x10DE;
  // Adds to the adapter the reset profile already holds, so the new one comes second in the list
  // of names.
  sw::TestProfile().adapters.push_back(second);
  {
    // The inner block ends the renderer and its devices before the adapters are cleared and live
    // objects are counted.
    auto renderer = zuzir::CreateD3D12Interface();
    ASSERT_TRUE(renderer);
    // The description is UTF-16 and the names are UTF-8, so U+00E9 turns into the two bytes C3 A9.
    EXPECT_EQ(renderer->getDeviceNames(), (std::vector<std::string>{"Quenmark Software Adapter", "Second \xc3\xa9"}));
    auto chosen = renderer->createDevice("Second \xc3\xa9");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->description().vendorId, 0x10DEu);
    // An unknown name does not fail; it falls back to the first adapter.
    auto fallback = renderer->createDevice("nothing of that name");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->description().name, "Quenmark Software Adapter");
  }
  sw::TestProfile().adapters.clear();
  // Without adapters there is no interface at all, rather than one with an empty list.
  EXPECT_FALSE(zuzir::CreateD3D12Interface());
  EXPECT_EQ(sw::LiveObjects(), 0u);
  sw::ResetProfile();
}

// The report the profile names, written where a link or a FIFO was put at its name
// or at its temporary: the link's file stays as it was and nothing waits.
TEST(SoftwareReport, ReplacesWhatWasPutAtItsFile) {
  namespace fs = std::filesystem;
  // The process ID keeps test processes running at the same time from sharing files.
  const fs::path folder = fs::temp_directory_path() / ("d3d12-report-" + std::to_string(::getpid()));
  const fs::path report = folder / "report.json";
  // Lies outside the folder, so clearing the folder for the next planting does not remove it.
  const fs::path victim = fs::temp_directory_path() / ("d3d12-victim-" + std::to_string(::getpid()));
  for (const planted_files::Planting& planting : planted_files::kPlantings) {
    SCOPED_TRACE(planting.what);
    // Clears the previous round's report and plantings, so each kind is met on its own.
    fs::remove_all(folder);
    const fs::path planted = planted_files::Plant(planting, report, victim);
    bool written = false;
    // Opening a FIFO for writing blocks until someone reads it, so the write runs under a guard
    // that fails the test instead of hanging.
    ASSERT_TRUE(planted_files::EndsWithoutWaiting([&] { written = sw::WriteReportFile(report, "{\"draws\":1}\n"); },
                                                  planted));
    EXPECT_TRUE(written);
    // Writing through the planted link would have changed this text.
    EXPECT_EQ(planted_files::ReadBytes(victim), planted_files::kVictimText);
    // symlink_status does not follow links, so a link left at the report's name fails here even if
    // it leads to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(report)));
    EXPECT_EQ(planted_files::ReadBytes(report), "{\"draws\":1}\n");
    // Also asks without following, so a dangling link left at the temporary's name would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted_files::Temporary(report))));
  }
  fs::remove_all(folder);
  fs::remove(victim);
}

}  // namespace
