#pragma once
// The stand-in title up to its first frame on recording backends, in a guest
// memory of its own: its image and function table, a device record as device
// creation leaves it (the initializer and defaults models' words), its
// surfaces, shaders, texture and quad made by its own routines, and an engine
// published over a recording backend. Frame runs the title's scene routine,
// then its swap through the swap hook, as the title's frame does.

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recording_backend.h"
#include "stand_in_image.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/host/device_models.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_completion.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/presentation/presentation.h"
#include "gpu/presentation/swap_hook.h"
#include "gpu/resources/render_target_backings.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_registry.h"
#include "gpu/shaders/shader_cache.h"
#include "ppc_recomp_shared.h"
#include "scene_data.h"
#include "vantor/byte_order.h"
#include "vantor/function_dispatcher.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

#define QUENMARK_HOOK(address, name) PPC_EXTERN_FUNC(__imp__##name);
#include "hooks.def"
#undef QUENMARK_HOOK

namespace gpu::testing {

class StandInTitle {
 public:
  // Sets up everything up to the title's first frame; a failed step is
  // noted in failures_.
  void Start(bool deferred) {
    Require(MapStandInImage(memory_, dispatcher_), "the title's image maps");
    Require(Commit(0x70000000 - 0x10000, 0x10000), "the render thread's stack");
    Require(Commit(scene_data::kPhysicalArena, scene_data::kPhysicalArenaSize), "the scene's physical arena");
    for (const auto& [address, bytes] : scene_data::ImageRecords()) std::memcpy(base() + address, bytes.data(), bytes.size());
    device_ = memory_.SystemHeapAlloc(24576, 128);
    Word(scene_data::kDeviceWord, device_);
    // The fence write-back word the title's device creation points the device at.
    writeback_ = memory_.SystemHeapAlloc(96, 32);
    owner_.AdoptForTest(&memory_, device_, 1, 14, writeback_);
    owner_.PublishForTest();
    PublishDeviceOwner(&owner_);
    ApplyDeviceModels();
    host::SwitchNativeRendererOn();
    script_ = InstallRecordingBackends();
    auto dispatcher = std::make_unique<Dispatcher>(true, deferred);
    RenderMode mode;
    mode.api = 1;
    std::string report;
    Require(dispatcher->Initialize(report, mode), report);
    {
      std::lock_guard lock(host::RegistrationLock());
      host::PublishDispatcher(std::move(dispatcher));
    }
    LoadShaderCache(kShaderBackendVulkan);
    Require(GlobalShaderCache().loaded, GlobalShaderCache().failure_reason);
    Require(EnsureInlineAreas(), "the inline areas");
    ctx_.r1.u64 = 0x70000000;
    TitleResources();
  }

  // The device record as device creation leaves it: the initializer's words,
  // then the defaults model's bytes.
  void ApplyDeviceModels() {
    const auto models = NewModels();
    Require(InitializerCapture(owner_, *models) && InitializerCommit(owner_, *models), "the initializer model");
    std::vector<std::uint8_t> image(65536, 0);
    std::memcpy(image.data(), base() + device_, 22400);
    // The title's device creation leaves the frame's viewport and scissor rectangles.
    const float rect[4] = {0.0f, 0.0f, 1280.0f, 720.0f};
    for (std::uint32_t i = 0; i < 4; ++i) {
      vantor::store_and_swap<std::uint32_t>(image.data() + 12640 + 4 * i, std::bit_cast<std::uint32_t>(rect[i]));
      vantor::store_and_swap<std::uint32_t>(image.data() + 12668 + 4 * i, static_cast<std::uint32_t>(rect[i]));
    }
    const std::vector<std::uint32_t> rows(121 * 3, 0);
    int helper = 0;
    const char* failure = DefaultsStages(image, device_, 0, rows, helper);
    Require(failure == nullptr, failure != nullptr ? failure : "");
    std::memcpy(base() + device_, image.data(), 22400);
    Set(0x30, 0x80000000u);  // the command window is closed while the renderer owns the device
    Set(0x2A9C, 0xB00C);     // the kick counter a resolve stamps its destination with
    if (Get(10908) == 0) Set(10908, 1);  // the fence counter the swap's frame ends take their fences from
  }

  // What the title makes before its first frame, through its own routines.
  void TitleResources() {
    Call(sub_8212D330, {scene_data::kTileWidth, scene_data::kTileHeight, scene_data::kColourFormat, 0, 0});
    Call(sub_8212D330, {scene_data::kTileWidth, scene_data::kTileHeight, scene_data::kDepthFormat, 0, 0});
    Call(sub_8212ADA0, {device_, 0, scene_data::kColourHeader});
    Call(sub_8212B108, {device_, scene_data::kDepthHeader});
    Call(sub_82010900, {});  // the two shaders
    Call(sub_8212D210, {scene_data::kTextureSize, scene_data::kTextureSize, 1, 0, scene_data::kColourFormat});
    Call(sub_8212D210, {scene_data::kFrameWidth, scene_data::kFrameHeight, 1, 0, scene_data::kColourFormat});
    for (std::uint32_t v = 0; v < scene_data::kVertices.size(); ++v)
      for (std::uint32_t i = 0; i < 5; ++i) Word(scene_data::kVertexData + 20 * v + 4 * i, std::bit_cast<std::uint32_t>(scene_data::kVertices[v][i]));
    for (std::uint32_t i = 0; i < scene_data::kIndices.size(); ++i)
      vantor::store_and_swap<std::uint16_t>(base() + scene_data::kIndexData + 2 * i, scene_data::kIndices[i]);
    Word(scene_data::kIndexHeader, scene_data::kIndexCommon);
    Word(scene_data::kIndexHeader + 24, scene_data::kIndexData);
  }

  // The title's draw call alone, on the state its quad routine left.
  void DrawQuad() {
    Call(sub_82137E00, {device_, 4, 0, 0, 6});
    std::string report;
    host::ActiveDispatcher()->Drain(report);
  }

  // One frame of the scene, then the title's swap of its frame texture.
  void Frame() {
    Call(sub_82010B00, {});
    std::string report;
    host::ActiveDispatcher()->Drain(report);
    Swap();
  }

  // The title's swap through the swap hook, the one raiser of the renderer's
  // swap clock: the title's own routines, no display-mode calls, a
  // frame-completion thread that publishes each closed frame, and no pacing.
  void Swap() {
    if (!window_set_) {
      SetPresentationWindowForTest(quenmark::platform::MakeNativeWindow(1));
      window_set_ = true;
    }
    SwapRoutines routines;
    routines.translated = __imp__sub_82138A20;
    routines.prepare = sub_82146AE0;
    routines.display_default = sub_82138698;
    routines.display = sub_82138848;
    routines.callbacks = sub_821441D8;
    routines.dirty = __imp__sub_821280B0;
    routines.set_display_mode = routines.display_information = routines.persist_display = routines.free_physical =
        [](PPCContext& ctx, std::uint8_t*) { ctx.r3.u64 = 0; };
    routines.start_completion = [this](std::uint32_t device, std::string& report) {
      return host::frame_completion::Start(device, PublishingCompletion(owner_, completion_), report);
    };
    routines.pace = [](const PPCContext*, std::uint8_t*, std::uint32_t) {};
    const PPCContext saved = ctx_;
    ctx_.r3.u64 = device_;
    ctx_.r4.u64 = scene_data::kFrontHeader;
    ctx_.r5.u64 = 0;
    ctx_.lr = 0x82684580;
    SwapHook(ctx_, base(), routines);
    ctx_ = saved;
    std::string report;
    host::ActiveDispatcher()->Drain(report);
  }

  // Shuts the engine down, unpublishes what Start published and forgets the
  // title's resources.
  void Close() {
    host::frame_completion::Close();
    std::string joined;
    host::frame_completion::Join(2000, joined);
    if (Dispatcher* dispatcher = host::ActiveDispatcher()) {
      std::string report;
      dispatcher->Shutdown(report);
      std::lock_guard lock(host::RegistrationLock());
      host::PublishDispatcher(nullptr);
    }
    ReleaseInlineAreas();
    PublishDeviceOwner(nullptr);
    // The process-wide resource records of the title's surfaces and textures.
    ClearBackings();
    for (const std::uint32_t header : {scene_data::kColourHeader, scene_data::kDepthHeader, scene_data::kTextureHeader,
                                       scene_data::kFrontHeader}) {
      ResourceEntry entry;
      if (Resources().Find(header, entry)) Resources().Release(header, entry.generation, entry);
    }
    for (const std::uint32_t header : {scene_data::kTextureHeader, scene_data::kFrontHeader}) TextureLocks().Forget(header);
    Textures().ForgetBase(scene_data::kTextureFetch[1] & 0x1FFFF000u);
  }

  void Call(PPCFunc* routine, std::initializer_list<std::uint32_t> arguments) {
    PPCRegister* registers[] = {&ctx_.r3, &ctx_.r4, &ctx_.r5, &ctx_.r6, &ctx_.r7};
    std::size_t i = 0;
    for (const std::uint32_t value : arguments) registers[i++]->u64 = value;
    ctx_.lr = 0x82010090;
    routine(ctx_, base());
  }
  bool Commit(std::uint32_t address, std::uint32_t size) {
    return memory_.LookupHeap(address)->AllocFixed(
        address, size, 0x1000, vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
        vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite);
  }
  std::uint8_t* base() { return memory_.virtual_membase(); }
  void Word(std::uint32_t address, std::uint32_t value) { vantor::store_and_swap<std::uint32_t>(base() + address, value); }
  void Set(std::uint32_t offset, std::uint32_t value) { Word(device_ + offset, value); }

  std::uint32_t Get(std::uint32_t offset) { return vantor::load_and_swap<std::uint32_t>(base() + device_ + offset); }
  // A failed step: written to stderr and kept.
  void Require(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    failures_.push_back(what);
  }
  vantor::memory::Memory memory_;
  vantor::runtime::FunctionDispatcher dispatcher_{&memory_};
  vantor::runtime::ThreadState thread_{&memory_, 1, 0x70000000};
  vantor::runtime::ThreadState::Scope bound_{&thread_};
  DeviceOwner owner_{host::Reviewed()};
  std::uint32_t device_ = 0, writeback_ = 0;
  PPCContext ctx_{};
  std::shared_ptr<BackendScript> script_;
  std::vector<std::string> failures_;
  std::thread completion_;
  bool window_set_ = false;
};

}  // namespace gpu::testing
