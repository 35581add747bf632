/*
 * Turns the package's tab-separated index into a table from guest shader key to host shader, then
 * hands out compiled modules and variants on request. Loading fills the entries first and the name
 * index last, and has to be finished before lookups start. The lookups fetch bytes from the
 * package under the cache mutex and keep them in the entry as shared pointers, so a repeated
 * request gets the same buffer. Journal, log, counters and settings are reached through
 * replaceable callbacks held behind a mutex of their own.
 */
#include "gpu/shaders/shader_cache.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include "digest/sha256.h"
#include "gpu/host/json_text.h"

namespace gpu {
namespace {

std::mutex& ServicesMutex() {
  static std::mutex mutex;
  return mutex;
}

ShaderCacheServices& Services() {
  static ShaderCacheServices services;
  return services;
}

// The environment is read once; changing the variable later has no effect, and only the exact text
// "1" switches diagnostics on.
bool DefaultDiagnosticsRequested() {
  static const bool requested = [] {
    const char* value = std::getenv("VANTOR_NATIVE_DIAGNOSTICS");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return requested;
}

// The callback is copied under the lock and called after its release, so one that calls
// SetShaderCacheServices cannot deadlock on this non-recursive mutex. A callback replaced in the
// meantime may still run once. The helpers below follow the same pattern.
void RecordJournal(std::string_view kind, std::string_view body) {
  std::function<void(std::string_view, std::string_view)> journal;
  {
    std::lock_guard lock(ServicesMutex());
    journal = Services().record_journal;
  }
  if (journal) journal(kind, body);
}

void LogError(const std::string& line) {
  std::function<void(const std::string&)> log;
  {
    std::lock_guard lock(ServicesMutex());
    log = Services().log_error;
  }
  if (log) {
    log(line);
  } else if (auto core = spdlog::get("core")) {
    // The line goes in as an argument, not as the format string, so braces inside it are printed
    // as they are.
    core->error("{}", line);
  } else {
    spdlog::error("{}", line);
  }
}

bool DiagnosticsRequested() {
  std::function<bool()> requested;
  {
    std::lock_guard lock(ServicesMutex());
    requested = Services().diagnostics_requested;
  }
  return requested ? requested() : DefaultDiagnosticsRequested();
}

void CountShaderVariant() {
  std::function<void(std::uint64_t)> count;
  {
    std::lock_guard lock(ServicesMutex());
    count = Services().count_shader_variants;
  }
  if (count) count(1);
}

bool TransparencyAntialiasingOn() {
  std::function<bool()> setting;
  {
    std::lock_guard lock(ServicesMutex());
    setting = Services().transparency_antialiasing;
  }
  return setting ? setting() : false;
}

// Splits at every TAB, keeping empty fields.
std::vector<std::string_view> SplitFields(std::string_view line) {
  // The views point into the caller's text and must not outlive it. An empty line gives one empty
  // field, so the result has at least one element.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

bool ParseDecimal32(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap: 4294967295 passes, 4294967296 is
    // refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool ParseHex64(std::string_view text, std::uint64_t& out) {
  // Sixteen digits fill 64 bits; one more would shift the top digit out. A "0x" prefix fails at
  // the x.
  if (text.empty() || text.size() > 16) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    std::uint64_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint64_t>(c - 'A' + 10);
    else return false;
    value = (value << 4) | digit;
  }
  out = value;
  return true;
}

}  // namespace

ShaderCache::ShaderCache() {
  entries[0].reserve(8);
  entries[1].reserve(8);
}

void SetShaderCacheServices(ShaderCacheServices services) {
  std::lock_guard lock(ServicesMutex());
  Services() = std::move(services);
}

ShaderCache& GlobalShaderCache() {
  static ShaderCache cache;
  return cache;
}

// Expects a fresh cache, since entries, the count and the name index are added to and never
// cleared. After a failure rows read earlier may still be in the maps, so `loaded` decides, not
// the entry count.
void LoadShaderCacheFrom(ShaderCache& cache, std::uint8_t backend_kind, const ShaderPackage* package,
                         const std::string& package_reason) {
  const auto start = std::chrono::steady_clock::now();
  cache.backend_kind = backend_kind == kShaderBackendVulkan ? kShaderBackendVulkan : kShaderBackendD3d12;
  const bool vulkan = cache.backend_kind == kShaderBackendVulkan;
  cache.package = package;
  if (package == nullptr) {
    // This path returns before the journal record, so a missing package shows up only in the log
    // line and `failure_reason`.
    cache.failure_reason = package_reason;
    LogError(fmt::format("[quenmark] Native shader package unavailable: {}", cache.failure_reason));
    return;
  }

  const char* backend_word = vulkan ? "spirv" : "dxil";
  cache.journal_detail = fmt::format(
      "\"embedded\":true,\"container_bytes\":{},\"payload_bytes\":{},\"payload_sha256\":\"{}\",\"{}\":{},"
      "\"variants\":{}",
      package->container_bytes, package->payload.size(), package->payload_digest, backend_word,
      package->modules.size(), package->variants.size());
  // The variable's value is not used; the journal only notes that it was set.
  if (const char* index_variable = std::getenv("VANTOR_NATIVE_SHADER_INDEX");
      index_variable != nullptr && index_variable[0] != '\0') {
    cache.journal_detail += ",\"index_variable_ignored\":true";
  }

  bool format_ok = false;
  bool backend_seen = false;
  bool row_malformed = false;
  const std::size_t row_fields = vulkan ? 7 : 6;
  std::string_view text = package->index_text;
  while (!text.empty() && !row_malformed) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a line feed is still handled: the line takes the rest and the empty text
    // ends the loop.
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> fields = SplitFields(line);

    if (fields.size() == 2 && fields[0] == "format") {
      format_ok = fields[1] == "4";
      continue;
    }
    if (fields.size() == 2 && fields[0] == backend_word) {
      backend_seen = true;
      continue;
    }
    if (fields.size() == 2 && fields[0] == "contract") {
      cache.contract_text = std::string(fields[1]);
      continue;
    }
    // Rows of another shape are skipped, not treated as errors, and so are shader rows standing
    // before the format row. On Direct3D 12 the fields "ps", "foo", "1F", "256", "1", "10" give
    // pixel entry foo with key 31, container size 256, textured, variant mask 10.
    if (fields.size() != row_fields || !format_ok || (fields[0] != "vs" && fields[0] != "ps")) continue;

    ShaderPackageEntry entry;
    std::uint64_t key = 0;
    entry.name = std::string(fields[1]);
    entry.textured = fields[4] == "1";
    if (!ParseDecimal32(fields[3], entry.container_size) || !ParseDecimal32(fields[5], entry.variant_mask) ||
        !ParseHex64(fields[2], key)) {
      // A row that does not parse makes the whole index unusable; the outcome is
      // latched like any other failure of the load.
      row_malformed = true;
      break;
    }
    if (vulkan) entry.module_digest = std::string(fields[6]);
    auto& map = cache.entries[fields[0] == "vs" ? kShaderStageVertex : kShaderStagePixel];
    // For a repeated key the first row wins and the repeat is not counted.
    if (map.emplace(key, std::move(entry)).second) ++cache.entry_count;
  }

  cache.loaded = !row_malformed && cache.entry_count > 0 && backend_seen;
  if (!cache.loaded) {
    // "index-empty" also covers an index that has shader rows but no row naming the backend.
    cache.failure_reason = row_malformed ? "index-row" : format_ok ? "index-empty" : "index-format";
    LogError(fmt::format("[quenmark] Native shader package unavailable: {}", cache.failure_reason));
  }
  if (vulkan) cache.journal_detail += fmt::format(",\"contract\":{}", host::JsonString(cache.contract_text));

  // Taken only after all rows are in; pointers to map values survive rehashing but not erasure, so
  // entries must not be removed later. Pixel entries go first, so a name used in both stages
  // resolves to the pixel one.
  for (int stage : {kShaderStagePixel, kShaderStageVertex}) {
    for (auto& [key, entry] : cache.entries[stage]) cache.name_index.emplace(entry.name, &entry);
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  const std::uint64_t load_ms = static_cast<std::uint64_t>(elapsed.count()) / 1000000;
  RecordJournal("native-d3d-shader-cache",
                fmt::format("{},\"entries\":{},\"loaded\":{},\"load_ms\":{}", cache.journal_detail,
                            cache.entry_count, cache.loaded, load_ms));
}

void LoadShaderCache(std::uint8_t backend_kind) {
  ShaderCache& cache = GlobalShaderCache();
  // The first caller's backend decides for the process; a later call with another kind changes
  // nothing. Concurrent callers wait until the load is done.
  std::call_once(cache.load_once, [&] {
    std::string reason;
    const ShaderPackage* package = EmbeddedShaderPackage(backend_kind, reason);
    LoadShaderCacheFrom(cache, backend_kind, package, reason);
  });
}

ShaderModuleBytes FindShaderModule(ShaderCache& cache, ShaderPackageEntry& entry) {
  std::lock_guard lock(cache.mutex);
  // Decoding happens under the lock, so two threads never decode the same entry twice. Failures
  // are not remembered, and the next request tries again.
  if (entry.module) return entry.module;
  if (cache.package == nullptr) return {};
  const auto found = cache.package->modules.find(entry.name);
  if (found == cache.package->modules.end()) return {};
  std::vector<std::uint8_t> bytes = DecodeShaderModule(*cache.package, found->second);
  if (bytes.empty()) return {};
  // The comparison is on hex text, so the row's digest must match in letter case too. Direct3D 12
  // rows carry no digest and skip this test.
  if (cache.backend_kind == kShaderBackendVulkan && Sha256Hex(bytes.data(), bytes.size()) != entry.module_digest)
    return {};
  entry.module = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return entry.module;
}

ShaderModuleBytes FindShaderModule(ShaderPackageEntry& entry) { return FindShaderModule(GlobalShaderCache(), entry); }

ShaderModuleBytes FindShaderVariant(ShaderCache& cache, ShaderPackageEntry& entry, std::uint32_t variant,
                                    std::string& error) {
  // Bits the entry has no variant for are dropped: variant 10 with mask 2 becomes 2, and with mask
  // 0 the plain module is used.
  const std::uint32_t v = variant & entry.variant_mask;
  // Vulkan gets the plain module whatever variant is asked for. This branch must come before the
  // lock below, because FindShaderModule takes the same mutex.
  if (v == 0 || cache.backend_kind == kShaderBackendVulkan) {
    ShaderModuleBytes module = FindShaderModule(cache, entry);
    if (!module) error = "module-unreadable";
    return module;
  }
  std::lock_guard lock(cache.mutex);
  if (const auto held = entry.variants.find(v); held != entry.variants.end()) return held->second;
  // Variant 2 of entry foo is looked up as "foo+spec2".
  const std::string name = fmt::format("{}+spec{}", entry.name, v);
  const PackageBlob* blob = nullptr;
  if (cache.package != nullptr) {
    if (const auto found = cache.package->variants.find(name); found != cache.package->variants.end())
      blob = &found->second;
  }
  if (blob == nullptr) {
    error = "variant-missing";
    return {};
  }
  // Counts first loads, not requests, as held variants return earlier. The service callbacks on
  // the next line run with the cache mutex held, so they must not request modules from this cache.
  cache.variant_load_count.fetch_add(1, std::memory_order_relaxed);
  if (DiagnosticsRequested()) CountShaderVariant();
  auto module = std::make_shared<const std::vector<std::uint8_t>>(blob->data, blob->data + blob->size);
  entry.variants.emplace(v, module);
  return module;
}

ShaderModuleBytes FindShaderVariant(ShaderPackageEntry& entry, std::uint32_t variant, std::string& error) {
  return FindShaderVariant(GlobalShaderCache(), entry, variant, error);
}

std::uint32_t ApplyTransparencyAntialiasing(std::uint32_t variant, std::uint32_t variant_mask,
                                            std::uint32_t sample_count, std::uint32_t blend_control) {
  const bool alpha_tested = (variant & kVariantAlphaTest) != 0;
  // Only the low 13 bits count and they must equal 1, so 0x10001 qualifies and 0x10002 does not.
  const bool no_colour_blending = (blend_control & 0x1FFF) == 1;
  // The setting is asked last, so its callback runs only for draws that pass the cheaper tests.
  if (!alpha_tested || !no_colour_blending || sample_count < 2 || !TransparencyAntialiasingOn()) return variant;
  if ((variant_mask & kVariantAlphaToCoverage) == 0) return variant;
  // Other bits are kept: 2 becomes 8, and 3 becomes 9.
  return (variant & ~(kVariantAlphaTest | kVariantAlphaToCoverage)) | kVariantAlphaToCoverage;
}

}  // namespace gpu
