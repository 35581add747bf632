// Arbitrary device bytes through the device record models: the initializer
// and video models (on a device record in guest memory) and the defaults
// model's stages must never touch a byte outside their declared sets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "gpu/host/device_models.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/title_constants.h"
#include "vantor/byte_order.h"
#include "vantor/system/guest_records.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace {

constexpr std::uint32_t kSize = 22400;

struct Guest {
  vantor::memory::Memory memory;
  std::uint32_t device = 0;
  std::uint32_t params = 0;
  std::unique_ptr<vantor::runtime::ThreadState> thread;
  Guest() {
    if (!memory.Initialize()) std::abort();
    device = memory.SystemHeapAlloc(24576, 128);
    params = memory.SystemHeapAlloc(128, 16);
    thread = std::make_unique<vantor::runtime::ThreadState>(&memory, 1);
    vantor::runtime::ThreadState::Bind(thread.get());
  }
};

Guest& TheGuest() {
  static Guest guest;
  return guest;
}

std::vector<std::uint8_t> Image(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> image(65536, 0);
  for (std::uint32_t i = 0; i < kSize && size > 0; ++i) image[i] = data[i % size];
  return image;
}

void CheckInitializer(const std::vector<std::uint8_t>& image) {
  Guest& guest = TheGuest();
  std::uint8_t* host = guest.memory.TranslateVirtual(guest.device);
  std::memcpy(host, image.data(), kSize);
  gpu::DeviceOwner owner(gpu::host::Reviewed());
  owner.AdoptForTest(&guest.memory, guest.device, 1, 4, 0);
  auto models = gpu::NewModels();
  if (!gpu::InitializerCapture(owner, *models) || !gpu::InitializerCommit(owner, *models)) std::abort();
  std::set<std::uint32_t> words = {11816, 11820, 10428, 10444, 10580, 10604, 10628, 10688,
                                   10708, 10712, 10768, 10772, 10824, 10916, 10564, 10568};
  for (std::uint32_t k = 0; k < 10; ++k) words.insert(4 * k);
  for (std::uint32_t k = 0; k < 26; ++k) words.insert(1152 + 24 * k);
  for (std::uint32_t k = 0; k < 18; ++k) words.insert(1776 + 8 * k);
  for (std::uint32_t i = 0; i < kSize; ++i) {
    if (host[i] != image[i] && words.count(i & ~3u) == 0) std::abort();
  }
}

// The video model on the device bytes and the creation parameters. Its device's critical section is free, or held
// by another thread, as the input's first byte says: either way the model
// leaves it as it found it, and writes only its six regions and the flags
// byte.
// Answers the model's result.
const char* CheckVideo(const std::vector<std::uint8_t>& image, const std::array<std::uint8_t, 124>& params,
                       const std::uint8_t* data, std::size_t size) {
  namespace cs = vantor::system::guest::critical_section;
  Guest& guest = TheGuest();
  std::vector<std::uint8_t> device(image.begin(), image.begin() + kSize);
  std::uint8_t* lock = device.data() + gpu::title::kDeviceLock;
  vantor::store_and_swap<std::uint32_t>(lock + cs::kLockCount, size > 0 && (data[0] & 1) ? 0 : 0xFFFFFFFFu);
  vantor::store_and_swap<std::uint32_t>(lock + cs::kRecursionCount, size > 0 && (data[0] & 1) ? 1 : 0);
  vantor::store_and_swap<std::uint32_t>(lock + cs::kOwningThread, size > 0 && (data[0] & 1) ? 2 : 0);
  std::uint8_t* host = guest.memory.TranslateVirtual(guest.device);
  std::memcpy(host, device.data(), kSize);
  std::memcpy(guest.memory.TranslateVirtual(guest.params), params.data(), params.size());
  gpu::DeviceOwner owner(gpu::host::Reviewed());
  owner.AdoptForTest(&guest.memory, guest.device, 1, 4, 0);
  auto models = gpu::NewModels();
  PPCContext ctx{};
  ctx.r3.u64 = guest.device;
  ctx.r4.u64 = guest.params;
  std::array<std::uint32_t, 3> slots{};
  const char* result = gpu::RunVideoModel(owner, *models, ctx, slots);
  constexpr std::pair<std::uint32_t, std::uint32_t> kRegions[] = {{13528, 124},  {13708, 56}, {14988, 1536},
                                                                  {21524, 16},   {22256, 4},  {16692, 4},
                                                                  {gpu::title::kVideoFlags, 1}};
  std::vector<bool> allowed(kSize, false);
  for (const auto& [start, length] : kRegions) {
    for (std::uint32_t i = 0; i < length; ++i) allowed[start + i] = true;
  }
  for (std::uint32_t i = 0; i < kSize; ++i) {
    if (host[i] != device[i] && !allowed[i]) std::abort();
  }
  return result;
}

void CheckDefaults(std::vector<std::uint8_t> image, const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> before = image;
  std::vector<std::uint32_t> rows(121 * 3);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i * 2654435761u);
  int helper = -1;
  const std::uint8_t inherited = size > 0 ? data[0] : 0;
  if (gpu::DefaultsStages(image, 0x40010000u, inherited, rows, helper) != nullptr) {
    // A refused precondition: the model writes nothing at all then.
    return;
  }
  std::vector<bool> allowed(image.size(), false);
  for (const auto& [start, length] : gpu::DefaultsWrittenRuns(helper)) {
    for (std::uint32_t i = 0; i < length; ++i) allowed[start + i] = true;
  }
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (image[i] != before[i] && !allowed[i]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> image = Image(data, size);
  std::array<std::uint8_t, 124> params{};
  for (std::size_t i = 0; i < params.size() && size > 0; ++i) params[i] = data[(kSize + i) % size];
  CheckInitializer(image);
  CheckVideo(image, params, data, size);
  CheckDefaults(image, data, size);
  // The same bytes with the stages' preconditions met, so that every stage runs.
  for (std::uint32_t i = 12432; i < 12452; ++i) image[i] = 0;
  for (std::uint32_t i = 12536; i < 12640; ++i) image[i] = 0;
  for (std::uint32_t i = 0; i < 26; ++i) image[11916 + i] &= 7;
  image[10940] &= 0xCF;
  for (std::uint32_t i = 12640; i < 12656; i += 4) image[i] &= 0x3F;  // small finite floats
  CheckDefaults(image, data, size);
  // The video model's plan needs its parameters and slots as the title makes
  // them: the same bytes with those in place reach the commit and the flags.
  auto put = [&image](std::uint32_t at, std::uint32_t value) { vantor::store_and_swap<std::uint32_t>(&image[at], value); };
  const std::pair<std::uint32_t, std::uint32_t> planned[] = {{0, 1280}, {4, 720}, {8, 0x18280186u}, {16, 0}, {36, 0},
                                                             {44, 0},   {56, 1},  {60, 1},          {64, 0}};
  for (const auto& [offset, value] : planned) vantor::store_and_swap<std::uint32_t>(&params[offset], value);
  for (std::size_t i = 96; i < params.size(); ++i) params[i] = 0;
  for (const std::uint32_t offset : {14808u, 14812u, 14816u, 22252u, 22256u}) put(offset, 0);
  image[gpu::title::kVideoFlags] = 4;
  const char* result = CheckVideo(image, params, data, size);
  // Only a critical section held by another thread keeps the flags unwritten.
  const bool held = size > 0 && (data[0] & 1);
  if (held ? result == nullptr || std::strcmp(result, "3E8F0-flags10942") != 0 : result != nullptr) std::abort();
  return 0;
}
