// The debug layer's switch and the census of its stored messages: which are
// the tolerated clear-value warnings and which are unexpected.

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "gpu/d3d12/state.h"
#include "platform/environment.h"

namespace gpu::d3d12 {
namespace {

// Limits both the list and the classification: with more stored messages than this, all of them
// count as unexpected.
constexpr std::uint64_t kListedMessages = 64;
// The size of D3D12_MESSAGE in a 64-bit build: three 4-byte enums, 4 bytes of padding, then an
// 8-byte pointer and an 8-byte length.
constexpr std::size_t kMessageHeader = 32;

bool ClearWarning(const D3D12_MESSAGE& message) {
  return message.Severity == D3D12_MESSAGE_SEVERITY_WARNING && message.Category == D3D12_MESSAGE_CATEGORY_EXECUTION &&
         (message.ID == D3D12_MESSAGE_ID_CLEARRENDERTARGETVIEW_MISMATCHINGCLEARVALUE ||
          message.ID == D3D12_MESSAGE_ID_CLEARDEPTHSTENCILVIEW_MISMATCHINGCLEARVALUE);
}

// Message `index` into `storage`; false when its size query fails, is below
// the record's size, or the fetch fails.
bool FetchMessage(ID3D12InfoQueue* queue, std::uint64_t index, std::vector<std::uint64_t>& storage,
                  const D3D12_MESSAGE*& message) {
  // The first call, with no buffer, only asks for the record's length; the second fills it.
  SIZE_T length = 0;
  if (FAILED(queue->GetMessage(index, nullptr, &length)) || length < kMessageHeader) return false;
  // Storage in 64-bit words gives the record the alignment its pointer needs. A length of 33 takes
  // (33 + 7) / 8 = 5 words. The message points into this storage, so the next fetch invalidates
  // it.
  storage.assign((length + 7) / 8, 0);
  auto* record = reinterpret_cast<D3D12_MESSAGE*>(storage.data());
  if (FAILED(queue->GetMessage(index, record, &length))) return false;
  message = record;
  return true;
}

}  // namespace

// Gives 0 for unset, empty or "0", 1 for "1" and -1 for other text, which Initialize refuses. The
// variable is read once per process, so later changes have no effect.
int DebugSwitch() {
  static const int value = [] {
    const auto text = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_D3D12_DEBUG");
    if (!text || text->empty() || *text == "0") return 0;
    if (*text == "1") return 1;
    return -1;
  }();
  return value;
}

// Sorts the stored messages without removing them. With tolerate false, clear-value warnings count
// as unexpected too.
DebugCensus State::Census(bool tolerate) const {
  DebugCensus census;
  ID3D12InfoQueue* queue = info_queue.Get();
  if (queue == nullptr) {
    // With the layer switched on, a missing queue is itself counted as one unexpected message, so
    // a caller cannot mistake it for a quiet run.
    census.unexpected = DebugSwitch() == 1 ? 1 : 0;
    census.complete = DebugSwitch() != 1;
    return census;
  }
  census.stored = queue->GetNumStoredMessagesAllowedByRetrievalFilter();
  std::vector<std::uint64_t> storage;
  const D3D12_MESSAGE* message = nullptr;
  if (census.stored > kListedMessages) {
    census.unexpected = census.stored;
  } else if (const std::uint64_t discarded = queue->GetNumMessagesDiscardedByMessageCountLimit(); discarded > 0) {
    // Messages dropped by the queue's limit can no longer be classified, so their number is
    // reported as unexpected.
    census.unexpected = discarded;
  } else {
    for (std::uint64_t i = 0; i < census.stored; ++i) {
      // A message that cannot be fetched falls to the else branch and counts as unexpected.
      if (FetchMessage(queue, i, storage, message) && tolerate && ClearWarning(*message)) {
        ++census.tolerated;
      } else {
        ++census.unexpected;
      }
    }
  }
  std::string list;
  for (std::uint64_t i = 0; i < census.stored && i < kListedMessages; ++i) {
    // Stopping early leaves listed below stored, which makes complete false.
    if (!FetchMessage(queue, i, storage, message)) break;
    if (i > 0) list += ',';
    list += fmt::format(R"({{"id":{},"severity":{},"category":{}}})", static_cast<std::uint32_t>(message->ID),
                        static_cast<std::uint32_t>(message->Severity), static_cast<std::uint32_t>(message->Category));
    ++census.listed;
  }
  census.list = "[" + list + "]";
  census.complete = census.stored == census.listed && census.stored <= kListedMessages;
  return census;
}

void State::ArchiveClearWarnings() {
  ID3D12InfoQueue* queue = info_queue.Get();
  if (queue == nullptr) return;
  const DebugCensus census = Census(true);
  // Clears the queue only when each stored message is a tolerated warning. A single unexpected one
  // keeps them all in place, so that Release and AdvanceFrontend still see it.
  if (census.stored == 0 || census.unexpected != 0 || census.tolerated != census.stored) return;
  archived_clear_warnings += census.tolerated;
  queue->ClearStoredMessages();
}

}  // namespace gpu::d3d12
