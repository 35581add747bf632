#pragma once
// The three host models that stand in for the title's initializer, video and
// defaults routines during device creation. Each captures and proves its
// inputs, computes the new bytes in host memory, then commits exactly its
// declared bytes and reads them back; a model never writes a guest byte
// outside its set.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "gpu/host/device_owner.h"

struct PPCContext;

namespace gpu {

class DeviceOwner;
namespace host {
struct ReviewedValues;
}

// The working state of the three models, part of the device owner.
struct DeviceOwner::Models {
  // Initializer words: 0 fresh, 1 captured, 2 committed, 4 failed.
  int initializer_state = 0;
  std::array<std::uint32_t, 70> captured{};
  std::array<std::uint32_t, 70> computed{};
  // Video profile: 0 fresh, 1 captured, 2 staged, 3 committed, 5 failed.
  int video_state = 0;
  std::array<std::vector<std::uint8_t>, 6> video_captured;
  std::array<std::vector<std::uint8_t>, 6> video_staged;
  // Gamma plan: 0 empty, 1 built.
  int gamma_state = 0;
  std::uint64_t gamma_generation = 0;
  std::array<std::uint16_t, 1024> transfer{};
  std::array<std::uint8_t, 1536> ramp{};
  std::array<std::uint8_t, 64> scaler{};
  bool scaler_kept = false;
  // Defaults: 0 fresh, 2 prepared, 4 committed, 10 failed.
  int defaults_state = 0;
  std::vector<std::uint8_t> before, after;
  int helper = 0;
};

// A run of device bytes: start offset and length.
using ByteRun = std::pair<std::uint32_t, std::uint32_t>;

std::unique_ptr<DeviceOwner::Models> NewModels();

bool InitializerCapture(DeviceOwner& owner, DeviceOwner::Models& models);
bool InitializerCommit(DeviceOwner& owner, DeviceOwner::Models& models);
// Null on success, else the failure reason.
const char* RunVideoModel(DeviceOwner& owner, DeviceOwner::Models& models, PPCContext& ctx,
                          std::array<std::uint32_t, 3>& slots);
const char* RunDefaultsModel(DeviceOwner& owner, DeviceOwner::Models& models, const host::ReviewedValues& reviewed,
                             PPCContext& ctx, int& helper_flag, std::uint8_t& inherited_byte);
void ReleaseModels(DeviceOwner::Models& models);

// The gamma transfer table and the 1536-byte ramp of the video model.
std::array<std::uint16_t, 1024> GammaTransferTable();
std::array<std::uint8_t, 1536> GammaRamp(const std::array<std::uint16_t, 1024>& table);

// The bytes the defaults model writes: 57 runs (2040 bytes), and word 10920
// besides when the helper flag is 1.
std::vector<ByteRun> DefaultsWrittenRuns(int helper_flag);
// The device bytes the defaults model guards.
std::vector<ByteRun> DefaultsGuardedRuns();
// The five stages on a device image of 22400 bytes; null on success.
const char* DefaultsStages(std::vector<std::uint8_t>& image, std::uint32_t device, std::uint8_t inherited,
                           const std::vector<std::uint32_t>& handler_rows, int& helper_flag);

// What the title's initializer and defaults routines leave in the device
// record, written straight into it (a host pointer to the record, and guest
// memory at base): for a title whose own routines run without the native
// renderer but have no code of their own, so that both renderers see one
// register shadow. ApplyDefaultState answers false, writing nothing, when the
// record is not in the state the routine expects.
void ApplyInitializerWords(std::uint8_t* record);
bool ApplyDefaultState(std::uint8_t* base, std::uint32_t device, std::uint8_t inherited);

}  // namespace gpu
