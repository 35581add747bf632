/*
 * Creates the listed pipelines ahead of the draws that need them. A start checks the setting, the
 * shader cache and the engine, builds the shared vertex layouts and gives the pool one job per
 * record. Each job resolves its record into a description, checks its key and has the engine
 * create it; Complete then reports the totals. The world prefetch goes through the same resolver
 * but only posts to the engine, and it stays idle until a start has marked the layouts ready.
 * Counters shared between the threads live in one process-wide Totals.
 */
#include "gpu/host/pipeline_precompile.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "gpu/diagnostics/shader_census.h"
#include "gpu/host/core_log.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/outside.h"
#include "gpu/host/pipeline_keys.h"
#include "gpu/host/pipeline_list.h"
#include "gpu/host/pipeline_set.h"
#include "gpu/host/title_loading.h"
#include "gpu/shaders/shader_cache.h"
#include "platform/environment.h"
#include "vantor/logging.h"
#include "platform/file_write.h"

namespace gpu {
namespace {

constexpr const char* kDepthOnly = "depth-only";

// Jobs on several pool threads raise the counters, hence the atomics; the failure text and the
// layout list each have their own mutex.
struct Totals {
  std::atomic<std::uint64_t> created{0}, present{0}, failed{0}, unresolved{0}, mismatched{0}, alpha_to_coverage{0},
      alpha_test{0}, world_posted{0}, world_present{0};
  std::mutex failure_mutex;
  std::string first_failure;
  std::atomic<std::int64_t> start_ns{0};
  std::atomic<std::uint32_t> threads{0};
  // Opens the world prefetch. It is set only after BuildLayouts, so a prefetch finds the shared
  // lists in place.
  std::atomic<bool> layouts_ready{false};
  // Progress of the running precompile.
  std::atomic<bool> running{false};
  std::atomic<std::uint32_t> total{0}, finished{0};
  // Written before the pool starts and read again in Complete, which closes the incident operation
  // under the same number.
  std::uint64_t operation = 0;

  // One shared element list per record index, the same object for one layout.
  std::mutex layouts_mutex;
  std::vector<VertexElementList> layouts;
  std::size_t distinct_layouts = 0;

  std::mutex start_mutex;
  bool started_once = false;
};

Totals& State() {
  static Totals* totals = new Totals;  // lives to process exit: pool threads may still report
  return *totals;
}

// Neither override is guarded by a lock, so both may change only while no job or prefetch is
// running.
const PipelineList* list_override = nullptr;
ShaderCache* cache_override = nullptr;

const PipelineList& List() { return list_override != nullptr ? *list_override : BuiltInPipelineList(); }
ShaderCache& Cache() { return cache_override != nullptr ? *cache_override : GlobalShaderCache(); }

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The record's range must lie within the shared table: first_element 4 with element_count 3 copies
// elements 4, 5 and 6.
VertexElementList ElementsOf(const PipelineList& list, const PipelineRecord& record) {
  const auto first = list.elements.begin() + record.first_element;
  return std::make_shared<const std::vector<VertexElement>>(first, first + record.element_count);
}

// The first record with a given layout value supplies the elements for all later ones, so equal
// values must mean equal elements. Layouts A, B, A give three entries, two distinct objects and a
// distinct_layouts of 2. Once the list is filled, a further call changes nothing.
void BuildLayouts() {
  Totals& s = State();
  std::lock_guard lock(s.layouts_mutex);
  if (!s.layouts.empty()) return;
  const PipelineList& list = List();
  std::unordered_map<std::uint64_t, VertexElementList> by_value;
  s.layouts.reserve(list.records.size());
  for (const PipelineRecord& record : list.records) {
    VertexElementList& shared = by_value[record.layout];
    if (!shared) shared = ElementsOf(list, record);
    s.layouts.push_back(shared);
  }
  s.distinct_layouts = by_value.size();
}

// Falls back to a fresh copy while the shared lists are not built, for instance when a record is
// resolved before any start. The caller must have checked the index against the record list.
VertexElementList SharedLayout(std::size_t index) {
  Totals& s = State();
  {
    std::lock_guard lock(s.layouts_mutex);
    if (index < s.layouts.size()) return s.layouts[index];
  }
  return ElementsOf(List(), List().records[index]);
}

// A quiet call neither counts nor records; the world prefetch keeps its own count of unresolved
// records instead.
void NoteUnresolved(bool loud, const char* reason, const PipelineRecord& record) {
  if (!loud) return;
  NotePrecompileFailure(PrecompileCounter::kUnresolved,
                        fmt::format(R"({{"reason":"{}","vs":{},"ps":{}}})", reason, host::JsonString(record.vertex_shader),
                                    host::JsonString(record.pixel_shader)));
}

// The lock covers only the lookup. Callers go on using the pointer afterwards, so they rely on the
// cache keeping its entries in place.
ShaderPackageEntry* FindEntry(ShaderCache& cache, const std::string& name) {
  std::lock_guard lock(cache.mutex);
  const auto found = cache.name_index.find(name);
  return found != cache.name_index.end() ? found->second : nullptr;
}

bool PackageAvailable() {
  ShaderCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  return cache.loaded;
}

std::uint64_t SwapCountNow() { return host::SwapCount(); }

std::string FirstFailureText() {
  Totals& s = State();
  std::string first;
  {
    std::lock_guard lock(s.failure_mutex);
    // The bare word null keeps the member valid JSON when nothing failed.
    first = s.first_failure.empty() ? std::string("null") : host::JsonValueOrString(s.first_failure);
  }
  return first;
}

// Runs as the pool's completion callback. The members are built without outer braces; the log
// line, written only when no journal is open, adds them itself. The time is cut to whole
// milliseconds, so 2,999,999 ns reads as 2.
void Complete(bool stopped) {
  Totals& s = State();
  s.running.store(false);
  const std::string first = FirstFailureText();
  const std::int64_t ms = (SteadyNs() - s.start_ns.load()) / 1'000'000;
  const std::string members = fmt::format(
      R"("list":{},"threads":{},"created":{},"present":{},"failed":{},"unresolved":{},"mismatched":{},"alpha_to_coverage":{},"alpha_test":{},"world_posted":{},"world_present":{},"stopped":{},"ms":{},"swap":{},"first_failure":{})",
      List().records.size(), s.threads.load(), s.created.load(), s.present.load(), s.failed.load(),
      s.unresolved.load(), s.mismatched.load(), s.alpha_to_coverage.load(), s.alpha_test.load(),
      s.world_posted.load(), s.world_present.load(), stopped, ms, SwapCountNow(), first);
  host::RecordJournal("native-d3d-pipeline-precompile", members);
  host::IncidentEvent("pipeline-precompile", "end", members, s.operation);
  if (!host::JournalOpen()) {
    if (auto* logger = host::CoreLogger()) logger->info("[quenmark] Pipeline precompile: {{{}}}", members);
  }
}

// Leaves the compiler lane on every exit of a job.
class CompilerLane {
 public:
  CompilerLane() {
    host::IncidentLaneBusy(host::kLaneCompiler, true);
    host::IncidentProgress(host::kLaneCompiler);
  }
  ~CompilerLane() {
    // Counts the job whether it created a pipeline, found one or gave up, so finished measures
    // jobs dealt with and not pipelines made.
    State().finished.fetch_add(1);
    host::IncidentProgress(host::kLaneCompiler);
    host::IncidentLaneBusy(host::kLaneCompiler, false);
  }
  CompilerLane(const CompilerLane&) = delete;
  CompilerLane& operator=(const CompilerLane&) = delete;
};

}  // namespace

std::string PipelinesFilePath(const std::string& frame_dir) {
  std::string path = frame_dir + "/pipelines.json";
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Every call raises its counter, but only the first text that is not empty is kept. With several
// threads failing at once, that is the one that gets the mutex first.
void NotePrecompileFailure(PrecompileCounter counter, std::string text) {
  Totals& s = State();
  switch (counter) {
    case PrecompileCounter::kUnresolved: s.unresolved.fetch_add(1); break;
    case PrecompileCounter::kMismatched: s.mismatched.fetch_add(1); break;
    case PrecompileCounter::kFailed: s.failed.fetch_add(1); break;
  }
  std::lock_guard lock(s.failure_mutex);
  if (s.first_failure.empty()) s.first_failure = std::move(text);
}

// Works in a fixed order: find the shaders, fill in layout and state, check the key under the
// recorded name, and only then apply a changed variant. When it returns false the outputs may be
// partly filled or untouched, so callers must drop them.
bool ResolvePipelineRecord(std::size_t index, PipelineDesc& d, std::uint32_t& variant, bool& variant_changed,
                           bool loud) {
  const PipelineList& list = List();
  if (index >= list.records.size()) return false;
  const PipelineRecord& record = list.records[index];
  ShaderCache& cache = Cache();
  ShaderPackageEntry* vs = FindEntry(cache, record.vertex_shader);
  if (vs == nullptr) {
    NoteUnresolved(loud, "vs-not-in-cache", record);
    return false;
  }
  const std::uint8_t kind = cache.backend_kind == kShaderBackendVulkan ? 1 : 0;
  d = PipelineDesc{};
  d.vertex_shader.name = record.vertex_shader;
  d.vertex_shader.package_kind = kind;
  d.vertex_shader.entry_flags = vs->variant_mask;
  d.pixel_shader.name = record.pixel_shader;
  d.pixel_shader.package_kind = kind;
  d.vertex_shader.module = FindShaderModule(cache, *vs);
  if (!d.vertex_shader.module) {
    NoteUnresolved(loud, "vs-module-unreadable", record);
    return false;
  }
  variant = 0;
  variant_changed = false;
  std::string renamed;
  std::uint32_t in_use = 0;
  const std::string_view ps_name = record.pixel_shader;
  // A depth-only record skips this block and keeps an empty pixel shader module and variant 0.
  if (ps_name != kDepthOnly) {
    std::string_view base = ps_name;
    std::uint32_t requested = 0;
    // "glass+spec3" gives the base "glass" and the request 3. A name without the suffix is its own
    // base with request 0, and from_chars leaves the 0 in place when no number can be read.
    if (const auto at = ps_name.find("+spec"); ps_name.size() >= 5 && at != std::string_view::npos) {
      base = ps_name.substr(0, at);
      const std::string_view digits = ps_name.substr(at + 5);
      std::from_chars(digits.data(), digits.data() + digits.size(), requested);
    }
    ShaderPackageEntry* ps = FindEntry(cache, std::string(base));
    if (ps == nullptr) {
      NoteUnresolved(loud, "ps-not-in-cache", record);
      return false;
    }
    // A recorded alpha-to-coverage variant goes in as plain alpha test, so the choice is made
    // afresh from the entry's variants, the sample count and the blend state.
    in_use = ApplyTransparencyAntialiasing(requested == kVariantAlphaToCoverage ? kVariantAlphaTest : requested,
                                           ps->variant_mask, record.block.sample_count, record.block.blend_control);
    variant = in_use;
    // The new name is only held back here, because the key check further down needs the recorded
    // one.
    if (in_use != requested) renamed = fmt::format("{}+spec{}", base, in_use);
    std::string error;
    d.pixel_shader.module = FindShaderVariant(cache, *ps, in_use, error);
    if (!d.pixel_shader.module) {
      NoteUnresolved(loud, "ps-module-unavailable", record);
      return false;
    }
    d.pixel_shader.entry_flags = ps->variant_mask;
    d.pixel_shader.variant = in_use;
  }
  d.vertex_elements = SharedLayout(index);
  d.layout = record.layout;
  d.state = record.block;
  // The hash covers the pixel shader's name and the state block, so this must run before both are
  // adjusted below; otherwise each record with a changed variant would be rejected as a mismatch.
  if (HashPipelineDesc(d) != record.key) {
    if (loud) {
      NotePrecompileFailure(PrecompileCounter::kMismatched,
                            fmt::format(R"({{"reason":"key","key":"{:016x}"}})", record.key));
    }
    return false;
  }
  if (!renamed.empty()) {
    // From here on the description stands for a different pipeline than the record, and record.key
    // no longer belongs to it.
    variant_changed = true;
    d.pixel_shader.name = std::move(renamed);
    // The state has to agree with the variant just chosen. A record whose variant did not change
    // keeps whatever its block holds.
    if (in_use == kVariantAlphaToCoverage) d.state.alpha_to_coverage = 1;
  }
  return true;
}

// One pool job for one record. Each early return has its failure noted first, by the resolver or
// here, and the lane object still counts the job as finished.
void RunPipelineJob(std::uint64_t index, Engine& engine) {
  CompilerLane lane;
  thread_local std::int64_t last_progress_ns = 0;
  const std::int64_t now = SteadyNs();
  // Limits the progress event to about one per second on each pool thread, since the time is kept
  // per thread.
  if (now - last_progress_ns > 1'000'000'000) {
    host::IncidentEvent("pipeline-job", "progress", std::to_string(index));
    last_progress_ns = now;
  }
  PipelineDesc description;
  std::uint32_t variant = 0;
  bool changed = false;
  if (!ResolvePipelineRecord(static_cast<std::size_t>(index), description, variant, changed, true)) return;
  Totals& s = State();
  bool present = false;
  std::string report;
  if (!engine.PrecompilePipeline(description, present, report)) {
    NotePrecompileFailure(PrecompileCounter::kFailed, std::move(report));
    return;
  }
  (present ? s.present : s.created).fetch_add(1);
  // Reached only after the engine accepted the description, so these two count changed variants
  // among the created and present pipelines. A changed variant other than alpha-to-coverage counts
  // as alpha test.
  if (changed) (variant == kVariantAlphaToCoverage ? s.alpha_to_coverage : s.alpha_test).fetch_add(1);
}

// Every refusal ends in a normal return with a journalled reason. The once-only wrapper therefore
// treats a disabled or failed start as done and does not try again.
void StartPipelinePrecompile() {
  Totals& s = State();
  const PipelineList& list = List();
  s.operation = host::IncidentBeginOperation("pipeline-precompile", "");
  // Stays null as long as the start may go on. The checks run in order, and the engine is asked to
  // prepare only when the setting and the shader cache allow it.
  const char* reason = nullptr;
  const auto setting = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_PSO_PRECOMPILE");
  if (setting && *setting == "0") {
    reason = "disabled";
  } else if (!PackageAvailable()) {
    reason = "shader-cache-unavailable";
  }
  std::string prepare;
  Dispatcher* dispatcher = host::ActiveDispatcher();
  if (reason == nullptr) {
    if (dispatcher == nullptr ||
        !dispatcher->Run([](Engine& engine, std::string& report) { return engine.PreparePrecompile(report); },
                         prepare)) {
      reason = "prepare-failed";
    }
  }
  if (reason != nullptr) {
    host::IncidentEvent("pipeline-precompile", "end", reason, s.operation);
    host::RecordJournal("native-d3d-pipeline-precompile-start",
                        fmt::format(R"("started":false,"reason":"{}","list":{},"identity":"{}","prepare":{})", reason,
                                    list.records.size(), list.identity, host::JsonValueOrString(prepare)));
    return;
  }
  // Must come before the pool starts, so that jobs with the same layout share one element list
  // instead of each making a copy.
  BuildLayouts();
  const std::uint32_t threads = PipelineThreadCount();
  s.threads.store(threads);
  s.start_ns.store(SteadyNs());
  s.layouts_ready.store(true);
  // The progress values are set before StartPool because jobs may run, and even Complete may be
  // called, before it returns. Setting running afterwards could leave it true for good.
  s.finished.store(0);
  s.total.store(static_cast<std::uint32_t>(list.records.size()));
  s.running.store(true);
  const bool started = dispatcher->StartPool(list.records.size(), threads, RunPipelineJob, Complete);
  if (!started) {
    s.running.store(false);
    host::IncidentEvent("pipeline-precompile", "end", "pool-not-started", s.operation);
  }
  std::size_t layouts = 0;
  {
    std::lock_guard lock(s.layouts_mutex);
    layouts = s.distinct_layouts;
  }
  host::RecordJournal("native-d3d-pipeline-precompile-start",
                      fmt::format(R"("started":{},"list":{},"layouts":{},"worlds":{},"threads":{},"identity":"{}","swap":{})",
                                  started, list.records.size(), layouts, list.worlds.size(), threads, list.identity,
                                  SwapCountNow()));
}

// The mutex is held through the whole start, so a second caller waits and then finds the flag set
// instead of starting a second pool.
void StartPipelinePrecompileOnce() {
  Totals& s = State();
  std::lock_guard lock(s.start_mutex);
  if (s.started_once) return;
  StartPipelinePrecompile();  // an exception leaves it to the next draw
  s.started_once = true;
}

bool WorldPrefetchEnabled() {
  static const bool enabled = [] {
    const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_PSO_WORLD");
    return !(value && *value == "0");
  }();
  return enabled;
}

// Resolves all of the world's records first and asks for the engine only afterwards, so the engine
// is held just for the posting. Key 0 counts as no world.
WorldPrefetch PrefetchWorldPipelines(std::uint32_t world_key) {
  WorldPrefetch result;
  Totals& s = State();
  if (!WorldPrefetchEnabled() || world_key == 0 || !s.layouts_ready.load()) return result;
  const PipelineList& list = List();
  const WorldPipelineList* world = nullptr;
  // The search runs to the end, so if a key were listed twice the later entry would win.
  for (const WorldPipelineList& w : list.worlds) {
    if (w.world_key == world_key) world = &w;
  }
  if (world == nullptr) return result;
  result.listed = world->count;
  std::vector<PipelineDesc> descriptions;
  for (std::uint32_t i = 0; i < world->count; ++i) {
    PipelineDesc d;
    std::uint32_t variant = 0;
    bool changed = false;
    // Goes through the index table: with first 10 and count 3, slots 10, 11 and 12 name the
    // records to resolve.
    if (ResolvePipelineRecord(list.world_records[world->first + i], d, variant, changed, false)) {
      descriptions.push_back(std::move(d));
    } else {
      ++result.unresolved;
    }
  }
  if (Dispatcher* dispatcher = host::ActiveDispatcher()) {
    std::uint64_t posted = 0, present = 0;
    // The engine may be unavailable at this moment. Then nothing is posted and both counts stay 0,
    // while listed and unresolved keep their values.
    const bool ran = dispatcher->TryWithEngine([&](Engine& engine) {
      // A true answer counts as posted and a false one as present, whatever the reason for it.
      for (const PipelineDesc& d : descriptions) ++(engine.PrefetchPipeline(d) ? posted : present);
    });
    if (ran) {
      result.posted = posted;
      result.present = present;
      s.world_posted.fetch_add(posted);
      s.world_present.fetch_add(present);
    }
  }
  return result;
}

// Fetches both texts through the dispatcher, because they belong to the engine, and stops early if
// that fails or the report is empty. The journal gets the report even when no file can be written.
void RecordPipelines() {
  Dispatcher* dispatcher = host::ActiveDispatcher();
  if (dispatcher == nullptr) return;
  std::string report, stats, answer;
  const bool ran = dispatcher->Run(
      [&report, &stats](Engine& engine, std::string& out) {
        report = engine.PipelineReport();
        stats = engine.PipelineStats();
        out = R"({"recorded":true})";
        return true;
      },
      answer);
  if (!ran || report.empty()) return;
  host::RecordJournal("native-d3d-pipeline-takes", stats);
  if (!host::JournalOpen()) {
    if (auto* logger = host::CoreLogger()) logger->info("[quenmark] Native renderer pipelines: {{{}}}", stats);
  }
  std::size_t count = 0;
  // Counts pipelines by their opening text instead of parsing the report. The search text is 6
  // characters long, so adding 6 moves just past each match.
  for (std::size_t at = report.find(R"({"key")"); at != std::string::npos; at = report.find(R"({"key")", at + 6)) {
    ++count;
  }
  // Stays null when no folder is set, the file cannot be opened or writing fails, so the record
  // names a file only after a successful write.
  std::string file = "null";
  const auto frame_dir = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_FRAME_DIR");
  if (frame_dir && !frame_dir->empty()) {
    const std::string path = PipelinesFilePath(*frame_dir);
    quenmark::platform::OutputFile out(path, quenmark::platform::OutputMode::Recreate);
    if (out) {
      out << report;
      out.close();
      // The path goes into the record as a JSON string: a quote or backslash
      // in the folder name must not break the line.
      if (out) file = host::JsonString(path);
    }
  }
  host::RecordJournal("native-d3d-pipelines",
                      fmt::format(R"("count":{},"file":{},"pipelines":{})", count, file, report));
  if (const std::string keys = WriteShaderKeys(); !keys.empty()) host::RecordJournal("native-d3d-shader-keys", keys);
}

// Three separate loads and not one snapshot, so finished and total may come from slightly
// different moments.
PrecompileProgress PipelinePrecompileProgress() {
  Totals& s = State();
  return {s.running.load(), s.total.load(), s.finished.load()};
}

// Must not run while pool jobs are active, as they read the overrides and counters. The start
// time, thread count and operation are left alone because the next start overwrites them; the
// cached prefetch setting also stays.
void ResetPipelinePrecompileForTest(const PipelineList* list, ShaderCache* cache) {
  Totals& s = State();
  list_override = list;
  cache_override = cache;
  for (auto* counter : {&s.created, &s.present, &s.failed, &s.unresolved, &s.mismatched, &s.alpha_to_coverage,
                        &s.alpha_test, &s.world_posted, &s.world_present}) {
    counter->store(0);
  }
  {
    std::lock_guard lock(s.failure_mutex);
    s.first_failure.clear();
  }
  {
    std::lock_guard lock(s.layouts_mutex);
    s.layouts.clear();
    s.distinct_layouts = 0;
  }
  s.layouts_ready.store(false);
  s.running.store(false);
  s.total.store(0);
  s.finished.store(0);
  std::lock_guard lock(s.start_mutex);
  s.started_once = false;
}

}  // namespace gpu
