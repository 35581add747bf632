// Arbitrary texts as the records the game writes into the shared channel:
// the record reader and the guest-context decoder never throw, and whatever
// they give is serialised into a manifest and an event line that read back
// as JSON. The same bytes also fill a crash record in this process, read
// back through its address text the way the dump helper reads it.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/session.h"
#include "diagnostics/supervisor.h"
#include "platform/crash_record.h"

using nlohmann::json;

namespace {

quenmark::platform::CrashRecord g_record;

void CheckReadsBack(const std::string& text) {
  if (json::parse(text, nullptr, false).is_discarded()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const json record = quenmark::incidents::ParseRecord(text);
  const json context = quenmark::incidents::DecodeGuestContext(text);
  if (!context.is_null() && !context.is_object()) std::abort();
  json manifest{{"first_failure", {{"data", record}}}, {"guest_context", {{"data", context}}}};
  CheckReadsBack(quenmark::incidents::SerializeManifest(manifest));
  CheckReadsBack(quenmark::incidents::CompactJson(manifest));

  // The record: filled from the input, then read through the address text
  // ("0x" and hex, as the environment carries it, or the input's own text).
  std::memset(&g_record, 0, sizeof g_record);
  std::memcpy(&g_record, data, std::min(size, sizeof g_record));
  const bool filled = g_record.magic == quenmark::platform::kCrashRecordMagic;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto read =
      quenmark::platform::ReadCrashRecord(pid, fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(&g_record)));
  if (read.has_value() != filled) std::abort();
  if (read && (read->code != g_record.signal || read->address != g_record.instruction ||
               read->registers != g_record.registers)) {
    std::abort();
  }
  (void)quenmark::platform::ReadCrashRecord(pid, text);
  return 0;
}
