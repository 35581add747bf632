// Bindings, draws and dispatches of the software device's command lists. No
// shader runs: a draw is checked against what is bound (root arguments set,
// tables inside their bound heaps and written, views of live resources in a
// state that allows the use, targets matching the pipeline) and logged; its
// targets are marked "drawn" and keep their bytes.

#include <algorithm>
#include <cstring>

#include "software/queue.h"
#include "software/system.h"

namespace d3d12::software {
namespace {

// Turns binding calls and draws into checked log records in two stages. While a list is recorded,
// the setters fill bindings_ and RecordWork checks them, copies them into a record and queues a
// function. When the queue runs that function, it reads the table slots, resource states and
// constant data as they are then, marks the targets, counts the draw and may log it. A fault found
// while recording drops the draw, but one found while running is only reported and the draw still
// counts.
constexpr std::size_t kLoggedConstantBytes = 4096;

// Only reports; the caller decides whether to return, skip one item or go on.
void Fault(const std::string& text) { ReportError(text, 1010); }

// An unbounded range reaches to the end of the heap; its slots are not
// checked one by one (a bindless table names them through other data).
constexpr UINT kUnbounded = 0xffffffffu;

// Tells how many slots from its base a table must have inside the heap. A range of 3 at the start
// and a range of 2 at offset 8 give 10. An unbounded range makes the answer 1, so then only the
// base slot has to fit.
UINT TableSize(const RootParameter& parameter) {
  UINT end = 0, next = 0;
  for (const D3D12_DESCRIPTOR_RANGE& range : parameter.ranges) {
    if (range.NumDescriptors == kUnbounded) return 1;
    // An appended range starts where the range declared before it ended, not at the furthest end
    // so far. After 2 slots at offset 8 and 1 slot at offset 0, it starts at 1, which is why the
    // end is tracked apart.
    const UINT start = range.OffsetInDescriptorsFromTableStart == D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND
                           ? next
                           : range.OffsetInDescriptorsFromTableStart;
    next = start + range.NumDescriptors;
    end = std::max(end, next);
  }
  return end;
}

// The first range is enough, since Direct3D 12 does not let samplers share a table with other
// views.
bool SamplerTable(const RootParameter& parameter) {
  return !parameter.ranges.empty() && parameter.ranges.front().RangeType == D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
}

// What the queue thread checks for one table slot.
struct ViewUse {
  // Shared ownership keeps the heap alive until the queue thread has read the slot.
  std::shared_ptr<DescriptorHeapObject> heap;
  UINT slot = 0;
  D3D12_DESCRIPTOR_RANGE_TYPE type = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  // True when only the pixel shader sees the table; it decides which resource states are accepted.
  bool pixel = true;
};

// Returns a mask of which StateAllows needs just one bit. A table seen by other stages than the
// pixel shader alone therefore passes in either of the two shader resource states.
UINT AllowedState(const ViewUse& use) {
  if (use.type == D3D12_DESCRIPTOR_RANGE_TYPE_UAV) return D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  if (use.type == D3D12_DESCRIPTOR_RANGE_TYPE_CBV) return D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER;
  return use.pixel ? D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE
                   : D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
}

bool DescriptorMatches(const Descriptor& descriptor, D3D12_DESCRIPTOR_RANGE_TYPE type) {
  switch (type) {
    case D3D12_DESCRIPTOR_RANGE_TYPE_SRV: return descriptor.kind == Descriptor::Kind::kShaderResource;
    case D3D12_DESCRIPTOR_RANGE_TYPE_UAV: return descriptor.kind == Descriptor::Kind::kUnorderedAccess;
    case D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER: return descriptor.kind == Descriptor::Kind::kSampler;
    // A constant buffer range takes any slot that has been written and refuses only an empty one.
    case D3D12_DESCRIPTOR_RANGE_TYPE_CBV: return descriptor.kind != Descriptor::Kind::kNone;
  }
  return false;
}

bool StateAllows(const ResourceObject& resource, UINT allowed) {
  const UINT state = resource.state;
  // The common state is zero and can never match a bit test, so it needs its own clause. Buffers
  // pass in it because Direct3D 12 promotes them on first use; textures do not get that allowance
  // here.
  return (state & allowed) != 0 || (resource.is_buffer() && state == D3D12_RESOURCE_STATE_COMMON);
}

// Under the lock. Draws are counted by their shaders' texts; a session's
// title shaders are many, so past 64 kinds the rest count as "other".
void CountDraw(System& s, const std::vector<std::string>& shaders) {
  std::string key;
  // Joins the shader texts with a plus sign, so the same shaders in the same order share one
  // count.
  for (const std::string& text : shaders) key += (key.empty() ? "" : " + ") + text;
  auto known = s.draws.find(key);
  if (known == s.draws.end()) {
    // Once 64 kinds are known, a new one goes to "other", which the first such draw creates and
    // later ones reuse. The map thus stops at 65 entries.
    known = s.draws.size() < 64 ? s.draws.emplace(key, 0).first : s.draws.try_emplace("other", 0).first;
  }
  ++known->second;
}

}  // namespace

// Searches the live objects for the buffer that contains an address. For a buffer of 256 bytes at
// 0x10000, address 0x10040 gives offset 64, while 0x10100 is already outside. The offset is
// written only on success. It locks the system mutex itself, so recorded work calls it before
// taking that lock.
std::shared_ptr<ResourceObject> FindBuffer(D3D12_GPU_VIRTUAL_ADDRESS address, std::size_t& offset) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  for (Tracked* object : s.live) {
    auto* resource = dynamic_cast<ResourceObject*>(object);
    if (resource == nullptr || !resource->is_buffer()) continue;
    const D3D12_GPU_VIRTUAL_ADDRESS base = resource->GetGPUVirtualAddress();
    if (address >= base && address < base + resource->size()) {
      offset = static_cast<std::size_t>(address - base);
      // A shared pointer is made while the lock is held, so the buffer stays valid after the
      // function returns.
      return std::static_pointer_cast<ResourceObject>(resource->shared_from_this());
    }
  }
  return nullptr;
}

void CommandListObject::SetGraphicsRootSignature(ID3D12RootSignature* root_signature) {
  bindings_.graphics_root = Hold(static_cast<RootSignatureObject*>(root_signature));
  // All arguments start again as unset, even when the same signature is set twice, so the
  // signature has to come before its arguments.
  bindings_.graphics_arguments.assign(bindings_.graphics_root ? bindings_.graphics_root->parameters.size() : 0, {});
  // The list keeps what it refers to in this collection, so the object outlives a later change of
  // binding.
  if (bindings_.graphics_root) uses.push_back(bindings_.graphics_root);
}

// Compute has its own signature and arguments, so setting these leaves the graphics ones alone.
void CommandListObject::SetComputeRootSignature(ID3D12RootSignature* root_signature) {
  bindings_.compute_root = Hold(static_cast<RootSignatureObject*>(root_signature));
  bindings_.compute_arguments.assign(bindings_.compute_root ? bindings_.compute_root->parameters.size() : 0, {});
  if (bindings_.compute_root) uses.push_back(bindings_.compute_root);
}

void CommandListObject::SetPipelineState(ID3D12PipelineState* pipeline) {
  // Draws and dispatches share this one binding; RecordWork checks that the pipeline is of the
  // right sort.
  bindings_.pipeline = Hold(static_cast<PipelineStateObject*>(pipeline));
  if (bindings_.pipeline) uses.push_back(bindings_.pipeline);
}

void CommandListObject::SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) {
  // Each call replaces both heaps, so a call that names only a view heap unbinds the sampler heap.
  bindings_.view_heap.reset();
  bindings_.sampler_heap.reset();
  for (UINT i = 0; i < count; ++i) {
    auto heap = Hold(static_cast<DescriptorHeapObject*>(heaps[i]));
    if (!heap || (heap->GetDesc().Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) == 0) {
      Fault("SetDescriptorHeaps of a heap that is not shader-visible");
      continue;
    }
    (heap->GetDesc().Type == D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER ? bindings_.sampler_heap : bindings_.view_heap) = heap;
    uses.push_back(heap);
  }
}

// All root argument setters end here, where the value is checked against the declared parameter. A
// refused argument leaves the stored one as it was. The first index matters only for constants.
void CommandListObject::SetArgument(bool compute, UINT parameter, const Bindings::Argument& argument, UINT first) {
  auto& root = compute ? bindings_.compute_root : bindings_.graphics_root;
  auto& arguments = compute ? bindings_.compute_arguments : bindings_.graphics_arguments;
  if (!root || parameter >= arguments.size()) {
    Fault("a root argument set without a root signature that has that parameter");
    return;
  }
  const RootParameter& declared = root->parameters[parameter];
  Bindings::Argument& stored = arguments[parameter];
  if (declared.type == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
    // With 4 declared constants, 2 values from index 2 fit, while 2 values from index 3 are
    // refused.
    if (first + argument.values.size() > declared.values) {
      Fault("root constants beyond the parameter's count");
      return;
    }
    // Constants may arrive in several calls: values from earlier calls stay, and those not yet
    // given are zero.
    stored.values.resize(declared.values, 0);
    std::copy(argument.values.begin(), argument.values.end(), stored.values.begin() + first);
  } else {
    const bool table = declared.type == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    // A zero table handle counts as no table. Of the root descriptors, only constant buffer views
    // are accepted.
    if (table != (argument.table != 0) || (!table && declared.type != D3D12_ROOT_PARAMETER_TYPE_CBV)) {
      Fault("a root argument of another type than its parameter");
      return;
    }
    stored.table = argument.table;
    stored.address = argument.address;
  }
  stored.set = true;
}

void CommandListObject::SetGraphicsRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base) {
  Bindings::Argument argument;
  argument.table = base.ptr;
  SetArgument(false, parameter, argument, 0);
}

void CommandListObject::SetComputeRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base) {
  Bindings::Argument argument;
  argument.table = base.ptr;
  SetArgument(true, parameter, argument, 0);
}

void CommandListObject::SetGraphicsRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address) {
  Bindings::Argument argument;
  argument.address = address;
  SetArgument(false, parameter, argument, 0);
}

void CommandListObject::SetGraphicsRoot32BitConstants(UINT parameter, UINT count, const void* values, UINT first) {
  Bindings::Argument argument;
  argument.values.resize(count);
  // With no values the pointer may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (count != 0) std::memcpy(argument.values.data(), values, count * sizeof(UINT));
  SetArgument(false, parameter, argument, first);
}

void CommandListObject::SetComputeRoot32BitConstants(UINT parameter, UINT count, const void* values, UINT first) {
  Bindings::Argument argument;
  argument.values.resize(count);
  if (count != 0) std::memcpy(argument.values.data(), values, count * sizeof(UINT));
  SetArgument(true, parameter, argument, first);
}

void CommandListObject::OMSetRenderTargets(UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE* targets, BOOL single_range,
                                           const D3D12_CPU_DESCRIPTOR_HANDLE* depth_stencil) {
  bindings_.targets.clear();
  for (UINT i = 0; i < count; ++i) {
    // For a single range only the first handle is read and the rest are derived: three targets lie
    // at the base, at 32 and at 64 bytes.
    D3D12_CPU_DESCRIPTOR_HANDLE handle = single_range ? D3D12_CPU_DESCRIPTOR_HANDLE{targets[0].ptr + i * 32u}
                                                      : targets[i];
    bindings_.targets.push_back(handle);
  }
  // The old depth handle is left in place when none is given, so this flag must be checked before
  // it is used.
  bindings_.depth_bound = depth_stencil != nullptr;
  if (depth_stencil != nullptr) bindings_.depth = *depth_stencil;
}

void CommandListObject::RSSetViewports(UINT count, const D3D12_VIEWPORT* viewports) {
  // Only the first viewport is kept, and a count of zero keeps the previous one. Scissor
  // rectangles work the same way.
  if (count > 0) bindings_.viewport = viewports[0];
}

void CommandListObject::RSSetScissorRects(UINT count, const D3D12_RECT* rects) {
  if (count > 0) bindings_.scissor = rects[0];
}

void CommandListObject::IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY topology) { bindings_.topology = topology; }

void CommandListObject::OMSetBlendFactor(const FLOAT factor[4]) {
  std::copy(factor, factor + 4, bindings_.blend_factor.begin());
}

void CommandListObject::OMSetStencilRef(UINT reference) { bindings_.stencil_reference = reference; }

void CommandListObject::IASetVertexBuffers(UINT first_slot, UINT count, const D3D12_VERTEX_BUFFER_VIEW* views) {
  // The list only grows, so slots outside the given range keep their views.
  if (bindings_.vertex_buffers.size() < first_slot + count) bindings_.vertex_buffers.resize(first_slot + count);
  for (UINT i = 0; i < count; ++i) bindings_.vertex_buffers[first_slot + i] = views[i];
}

void CommandListObject::IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) {
  // A null view unbinds the index buffer, and an indexed draw is then refused.
  bindings_.index_bound = view != nullptr;
  if (view != nullptr) bindings_.index_buffer = *view;
}

void CommandListObject::DrawInstanced(UINT vertices, UINT instances, UINT first_vertex, UINT first_instance) {
  RecordWork(false, false, vertices, instances, first_vertex, 0, first_instance);
}

void CommandListObject::DrawIndexedInstanced(UINT indices, UINT instances, UINT first_index, INT base_vertex,
                                             UINT first_instance) {
  RecordWork(false, true, indices, instances, first_index, base_vertex, first_instance);
}

void CommandListObject::Dispatch(UINT x, UINT y, UINT z) { RecordWork(true, false, x, y, z, 0, 0); }

// The letters carry what the three callers pass. For a draw they are the vertex or index count,
// instance count, first vertex or index, base vertex and first instance; for a dispatch, the three
// group counts followed by zeros.
void CommandListObject::RecordWork(bool compute, bool indexed, UINT a, UINT b, UINT c, INT d, UINT e) {
  const char* what = compute ? "Dispatch" : indexed ? "DrawIndexedInstanced" : "DrawInstanced";
  const auto& root = compute ? bindings_.compute_root : bindings_.graphics_root;
  const auto& arguments = compute ? bindings_.compute_arguments : bindings_.graphics_arguments;
  const auto& pipeline = bindings_.pipeline;
  // The pipeline must have been built with the very root signature object that is bound; an equal
  // layout in another object does not pass.
  if (!root || !pipeline || pipeline->compute != compute || pipeline->root_signature != root) {
    Fault(std::string(what) + " without a matching root signature and pipeline state");
    return;
  }
  // The record takes copies, so later setters on the list do not alter a draw already recorded.
  DrawRecord record;
  record.compute = compute;
  record.shaders = pipeline->shader_texts;
  if (compute) {
    record.groups[0] = a;
    record.groups[1] = b;
    record.groups[2] = c;
  } else {
    record.topology = bindings_.topology;
    record.vertices = a;
    record.instances = b;
    record.indexed = indexed;
    (indexed ? record.first_index : record.first_vertex) = c;
    record.base_vertex = d;
    record.first_instance = e;
    record.viewport = bindings_.viewport;
    record.scissor = bindings_.scissor;
    record.vertex_buffers = bindings_.vertex_buffers;
    if (indexed && !bindings_.index_bound) {
      Fault("DrawIndexedInstanced without an index buffer");
      return;
    }
    if (indexed) record.index_buffer = bindings_.index_buffer;
  }
  // Both lists have one entry for each root parameter, so an index means the same parameter
  // everywhere. Entries for parameters of another type stay empty.
  record.constants.resize(arguments.size());
  record.constant_buffers.resize(arguments.size());

  std::vector<ViewUse> views;
  std::vector<std::pair<std::size_t, D3D12_GPU_VIRTUAL_ADDRESS>> buffers;
  for (std::size_t p = 0; p < arguments.size(); ++p) {
    const RootParameter& declared = root->parameters[p];
    const Bindings::Argument& argument = arguments[p];
    // Each declared parameter must be set, whether or not a shader reads it, since shaders are not
    // run.
    if (!argument.set) {
      Fault(std::string(what) + ": root parameter " + std::to_string(p) + " is not set");
      return;
    }
    if (declared.type == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
      record.constants[p] = argument.values;
    } else if (declared.type == D3D12_ROOT_PARAMETER_TYPE_CBV) {
      buffers.emplace_back(p, argument.address);
    } else if (declared.type == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      const bool sampler = SamplerTable(declared);
      const auto& bound = sampler ? bindings_.sampler_heap : bindings_.view_heap;
      UINT first = 0;
      auto heap = FindDescriptorHeap(D3D12_GPU_DESCRIPTOR_HANDLE{argument.table}, first);
      // The handle must lead to the heap that is bound now, not just to a live one. In a heap of
      // 100 slots, a table of 10 may start at slot 90 but not at 91.
      if (!heap || heap != bound || first + TableSize(declared) > heap->slots.size()) {
        Fault(std::string(what) + ": the table of parameter " + std::to_string(p) + " is outside its bound heap");
        return;
      }
      UINT next = 0;
      for (const D3D12_DESCRIPTOR_RANGE& range : declared.ranges) {
        const UINT start = range.OffsetInDescriptorsFromTableStart == D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND
                               ? next
                               : range.OffsetInDescriptorsFromTableStart;
        // Slots of an unbounded range, and of ranges declared after it, are not queued for
        // checking.
        if (range.NumDescriptors == kUnbounded) break;
        next = start + range.NumDescriptors;
        for (UINT i = 0; i < range.NumDescriptors; ++i) {
          // Only the place of the slot is noted. Its content is read when the queue runs, so a
          // descriptor written after recording still counts.
          views.push_back({heap, first + start + i, range.RangeType,
                           !compute && declared.visibility == D3D12_SHADER_VISIBILITY_PIXEL});
        }
      }
    }
  }

  std::vector<std::pair<std::shared_ptr<ResourceObject>, UINT>> targets;
  if (!compute) {
    if (bindings_.targets.size() != pipeline->targets.size()) {
      Fault("DrawInstanced: the bound render targets do not match the pipeline state");
      return;
    }
    for (std::size_t i = 0; i < bindings_.targets.size(); ++i) {
      UINT slot = 0;
      auto heap = FindDescriptorHeap(bindings_.targets[i], slot);
      Descriptor descriptor;
      if (heap) {
        // Render target descriptors, unlike table slots, are read while recording, so rewriting
        // the slot later does not redirect this draw.
        std::lock_guard lock(heap->mutex);
        descriptor = heap->slots[slot];
      }
      auto resource = descriptor.resource.lock();
      // A resource can still exist in memory after the application has released it, because lists
      // hold references; released() catches that case.
      if (descriptor.kind != Descriptor::Kind::kRenderTarget || !resource || resource->released()) {
        Fault("DrawInstanced: a render target view of no live resource");
        return;
      }
      if (descriptor.format != pipeline->targets[i]) {
        Fault("DrawInstanced: render target " + std::to_string(i) + " has another format than the pipeline state");
        return;
      }
      // Keeps the target alive for the list, because the record itself stores only plain pointers.
      uses.push_back(resource);
      targets.emplace_back(resource, descriptor.subresource);
    }
  }
  for (const auto& use : views) uses.push_back(use.heap);

  // The function owns all it needs by move, and its name text is a literal, so nothing refers back
  // to this call's variables. It is mutable because it completes the record and then moves it out.
  Record([record = std::move(record), views = std::move(views), buffers = std::move(buffers),
          targets = std::move(targets), what]() mutable {
    for (const ViewUse& use : views) {
      Descriptor descriptor;
      {
        // The lock covers only the copy of one slot, so it is not held while faults are reported.
        std::lock_guard lock(use.heap->mutex);
        descriptor = use.heap->slots[use.slot];
      }
      if (!DescriptorMatches(descriptor, use.type)) {
        Fault(std::string(what) + ": a table slot holds no view of the range's type");
        continue;
      }
      // Null views and samplers have no resource whose life or state could be checked.
      if (descriptor.null_view || descriptor.kind == Descriptor::Kind::kSampler) continue;
      auto resource = descriptor.resource.lock();
      if (!resource || resource->released()) {
        Fault(std::string(what) + ": a view of a destroyed resource");
        continue;
      }
      // A wrong state is reported, yet the view is still logged.
      if (!StateAllows(*resource, AllowedState(use))) {
        Fault(std::string(what) + ": a viewed resource is in state " + std::to_string(resource->state));
      }
      record.views.push_back(resource.get());
    }
    for (const auto& [parameter, address] : buffers) {
      std::size_t offset = 0;
      auto buffer = FindBuffer(address, offset);
      if (!buffer) {
        Fault(std::string(what) + ": a root constant buffer outside every live buffer");
        continue;
      }
      // Copies at most 4096 bytes and never past the buffer's end: in a buffer of 65536 bytes,
      // offset 62000 leaves 3536.
      const std::size_t bytes = std::min(kLoggedConstantBytes, buffer->size() - offset);
      // The bytes are copied now, so the log shows what the buffer held when the draw ran.
      record.constant_buffers[parameter].assign(buffer->bytes() + offset, buffer->bytes() + offset + bytes);
    }
    std::vector<std::pair<D3D12_GPU_VIRTUAL_ADDRESS, UINT>> ranges;
    for (const D3D12_VERTEX_BUFFER_VIEW& view : record.vertex_buffers) {
      ranges.emplace_back(view.BufferLocation, view.SizeInBytes);
    }
    if (record.indexed) ranges.emplace_back(record.index_buffer.BufferLocation, record.index_buffer.SizeInBytes);
    for (const auto& [address, size] : ranges) {
      std::size_t offset = 0;
      auto buffer = FindBuffer(address, offset);
      // A view may end exactly at the buffer's end.
      if (!buffer || offset + size > buffer->size()) {
        Fault(std::string(what) + ": a vertex or index buffer view outside every live buffer");
      }
    }
    for (const auto& [target, subresource] : targets) {
      if (!StateAllows(*target, D3D12_RESOURCE_STATE_RENDER_TARGET)) {
        Fault("DrawInstanced: a render target is in state " + std::to_string(target->state));
      }
      if (subresource < target->marks.size()) target->marks[subresource] = "drawn";
      record.targets.push_back(target.get());
    }
    System& s = Sys();
    // Taken only at the end, because FindBuffer and Fault lock this mutex themselves.
    std::lock_guard lock(s.mutex);
    // Counting comes before the record is moved into the log, and it happens even when records are
    // not kept.
    CountDraw(s, record.shaders);
    if (s.keep_records) s.draw_log.push_back(std::move(record));
  });
}

std::vector<DrawRecord> DrawLog() {
  // Waiting first lets submitted draws reach the log. It must happen before locking, since those
  // draws need the same mutex to finish.
  WaitQueuesIdle();
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  return s.draw_log;
}

void ClearDrawLog() {
  // Without the wait, draws still queued would appear in the log after it was cleared. The counts
  // by shader are kept.
  WaitQueuesIdle();
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  s.draw_log.clear();
}

}  // namespace d3d12::software
