// Arbitrary device bytes through the device record models: the initializer
// model (on a device record in guest memory) and the defaults model's stages
// must never touch a byte outside their declared sets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "gpu/host/device_models.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/reviewed_values.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace {

constexpr std::uint32_t kSize = 22400;

struct Guest {
  vantor::memory::Memory memory;
  std::uint32_t device = 0;
  std::unique_ptr<vantor::runtime::ThreadState> thread;
  Guest() {
    if (!memory.Initialize()) std::abort();
    device = memory.SystemHeapAlloc(24576, 128);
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
  CheckInitializer(image);
  CheckDefaults(image, data, size);
  // The same bytes with the stages' preconditions met, so that every stage runs.
  for (std::uint32_t i = 12432; i < 12452; ++i) image[i] = 0;
  for (std::uint32_t i = 12536; i < 12640; ++i) image[i] = 0;
  for (std::uint32_t i = 0; i < 26; ++i) image[11916 + i] &= 7;
  image[10940] &= 0xCF;
  for (std::uint32_t i = 12640; i < 12656; i += 4) image[i] &= 0x3F;  // small finite floats
  CheckDefaults(image, data, size);
  return 0;
}
