/*
 * Decides when a supervised child is to be dumped and has a separate process write the dump. In
 * the supervisor, StallAndSnapshotStep asks DecideSnapshot and, on a yes, TakeSnapshot starts the
 * executable again with "--incident-dump", the command RunSnapshotWorker carries out.
 * RequestSnapshotOfSession serves another process, which reaches the supervisor through the file
 * "snapshot.request". The stall latch, the handled request count and the snapshot number are kept
 * in SupervisorState between steps.
 */
#include "diagnostics/snapshots.h"

#include <charconv>
#include <cerrno>

#include "diagnostics/process_start.h"
#include "diagnostics/session.h"
#include "diagnostics/supervisor_state.h"
#include "platform/crash_record.h"
#include "platform/environment.h"
#include "platform/minidump.h"

namespace quenmark::incidents {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The first test guards the unsigned subtraction: a time stored after "now" was sampled would wrap
// to a huge age. With now 1000 and since 1200 the result is false. An age equal to the threshold
// is not yet a stall.
bool Stalled(const SupervisorState& s, std::uint64_t now, std::uint64_t since) {
  return now > since && now - since > s.options.stall_threshold_ms;
}

json TakeSnapshot(SupervisorState& s) {
  std::error_code ignored;
  // The request file is removed before the dump is taken, so a request made while the worker runs
  // leaves a new file and gets its own snapshot.
  fs::remove(s.session / "snapshot.request", ignored);
  // The number goes up even when the worker fails, so a later snapshot does not reuse a name that
  // a failed one may have left behind.
  ++s.snapshot_count;
  const std::string file_name = "snapshot-" + std::to_string(s.snapshot_count) + ".dmp";
  const fs::path dump = s.session / file_name;
  const std::vector<std::string> arguments = {PathText(s.executable), "--incident-dump", std::to_string(s.child.Id()),
                                              PathText(dump)};
  ProcessInformation worker;
  if (!incidents::StartProcess(s.executable, arguments, worker)) {
    const std::uint32_t error = platform::LastSystemError();
    return json{{"present", false}, {"reason", "snapshot-worker-start-failed"}, {"error", error}};
  }
  // Wait for the worker in short steps and keep draining the child's output
  // meanwhile, so a child that writes while it is being dumped never blocks
  // on a full pipe.
  const std::uint64_t deadline = MonotonicMilliseconds() + static_cast<std::uint64_t>(s.options.snapshot_worker_timeout_ms);
  // Starting with kTimeout covers a deadline that has passed before the first wait.
  platform::WaitResult result = platform::WaitResult::kTimeout;
  for (;;) {
    s.DrainOutput(64);
    const std::uint64_t now = MonotonicMilliseconds();
    if (now >= deadline) break;
    // The wait is cut to the time left: 4 ms before the deadline it lasts 4 ms, otherwise 10.
    result = worker.Wait(static_cast<int>(std::min<std::uint64_t>(10, deadline - now)));
    if (result != platform::WaitResult::kTimeout) break;
  }
  // A failed wait ends up here as well as a timeout. The worker is terminated and given a grace
  // period to disappear, so it does not go on writing the dump.
  if (result != platform::WaitResult::kExited) {
    worker.Terminate();
    worker.Wait(s.options.snapshot_worker_grace_ms);
    return json{{"present", false}, {"reason", "snapshot-worker-timeout"}};
  }
  const std::uint32_t code = worker.ExitCode();
  json record = {{"present", code == 0}, {"path", file_name}, {"error", code}, {"kind", "live-thread-snapshot"}};
  if (code != 0) record["error_text"] = platform::SystemErrorText(code);
  return record;
}

}  // namespace

// Works out whether to dump now and why. It is more than a query: it sets the stall latch and
// writes each lane's "active" depth into the manifest. It must run after LanesAndCollector, which
// rebuilds the lane objects without that field.
SnapshotDecision DecideSnapshot(SupervisorState& s, std::uint64_t now) {
  const ChannelHeader& header = s.channel->Header();
  SnapshotDecision decision;
  decision.requests = LoadShared(header.snapshot_requests);
  // The channel counter is compared with the last handled value, so several requests between two
  // steps lead to one snapshot.
  bool manual = decision.requests != s.handled_requests;
  if (!manual) {
    std::error_code ec;
    manual = fs::exists(s.session / "snapshot.request", ec) && !ec;
  }
  decision.manual = manual;

  bool stalled = false;
  for (std::size_t lane = 0; lane < kLaneCount; ++lane) {
    const std::int32_t depth = LoadShared(header.busy_depth[lane]);
    s.manifest["progress"][kLaneNames[lane]]["active"] = static_cast<std::uint32_t>(depth);
    const std::uint64_t busy_since = LoadShared(header.busy_since_ms[lane]);
    // A lane's idle time runs from the later of its busy start and its last progress. Busy since
    // 1000 with progress at 9000 counts from 9000, so long work that still advances is no stall.
    if (depth != 0 && busy_since != 0 && Stalled(s, now, std::max(busy_since, LoadShared(header.progress_ms[lane]))))
      stalled = true;
  }
  for (const auto& [key, operation] : s.manifest["operations_in_progress"].items()) {
    std::uint64_t t = operation.contains("time_ms") && operation["time_ms"].is_number_unsigned()
                          ? operation["time_ms"].get<std::uint64_t>()
                          : 0;
    // Time spent while the setup screen was open does not count against an operation that began
    // before it closed.
    t = std::max(t, s.setup_screen_end_ms);
    // Precompiling reports its advance through the compiler lane, so progress there keeps this
    // operation from looking stuck.
    if (operation.contains("operation") && operation["operation"] == "pipeline-precompile")
      t = std::max(t, LoadShared(header.progress_ms[static_cast<std::size_t>(Lane::kCompiler)]));
    if (Stalled(s, now, t)) stalled = true;
  }

  // Once a stall has been latched, or while the setup screen is open, only a manual request leads
  // to a dump. This keeps one long stall from producing a snapshot at each step.
  if (s.stall_latch || s.setup_screen_open) {
    decision.take = manual;
  } else if (stalled || Stalled(s, now, s.last_activity_ms)) {
    s.stall_latch = true;
    decision.take = true;
  } else {
    decision.take = manual;
  }
  return decision;
}

// A request that coincides with a stall is recorded as "manual", though the latch is set all the
// same.
void StallAndSnapshotStep(SupervisorState& s) {
  const SnapshotDecision decision = DecideSnapshot(s, MonotonicMilliseconds());
  if (!decision.take) return;
  const bool manual = decision.manual;
  const std::uint32_t requests = decision.requests;

  json record = TakeSnapshot(s);
  record["trigger"] = manual ? "manual" : "suspected-stall";
  record["time_ms"] = MonotonicMilliseconds();
  s.manifest["snapshots"].push_back(record);
  s.AppendEvent(json{{"operation", "live-snapshot"}, {"state", "result"}, {"detail", record}});
  WriteManifest(s.session, s.manifest);
  // Stores the count sampled before the dump, not the current one. A request raised during the
  // dump still differs from it and is served by the next step.
  s.handled_requests = requests;
}

// The id must use up the whole text: "12a" stops at the letter and is refused, as are an empty
// text and a number too large for 32 bits.
std::uint32_t RunSnapshotWorker(std::string_view process_id, std::string_view dump_file, std::string& reason) {
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(process_id.data(), process_id.data() + process_id.size(), pid);
  if (error != std::errc() || end != process_id.data() + process_id.size() || process_id.empty()) {
    // Appended, not concatenated: the optimiser's overlap check misreads the
    // concatenation of a quote and a view.
    reason.assign(1, '"').append(process_id).append("\" is not a process id");
    return EINVAL;
  }
  // Started by a crashing process: its crash record makes the dump a full one
  // with the exception that ended it.
  platform::MinidumpOptions options;
  // Without a readable crash record the default options stay in place, which is the case of a live
  // snapshot.
  if (const auto record = platform::GetEnvironmentVariable(platform::kCrashRecordVariable)) {
    if (auto exception = platform::ReadCrashRecord(pid, *record)) {
      options.exception = std::move(*exception);
      options.flags = kCrashDumpType;
      options.full_memory = true;
    }
  }
  const std::uint32_t code = platform::WriteMinidump(pid, PathFromText(dump_file), options);
  if (code != 0) {
    reason = "cannot dump process " + std::string(process_id) + " to " + std::string(dump_file) + ": system error " +
             std::to_string(code);
  }
  return code;
}

// The manifest is the only evidence that a supervisor is there to answer, so its state is checked
// before the request is written. Success means the request was placed, not that a dump exists.
int RequestSnapshotOfSession(const fs::path& session_folder, std::string& error) {
  const std::string text = ReadFilePrefix(session_folder / "manifest.json", kManifestReadLimit);
  json manifest = json::parse(text, nullptr, false);
  if (text.empty() || manifest.is_discarded() || !manifest.is_object()) {
    error = "cannot read manifest.json of " + PathText(session_folder) +
            (text.empty() ? ": missing, empty or not a regular file" : ": not a JSON object");
    return 2;
  }
  // A missing state becomes an empty string and is refused like any state other than "running".
  const json state = manifest.value("state", json(""));
  if (!state.is_string() || state.get<std::string>() != "running") {
    error = "session " + PathText(session_folder) + " is not running (state " + CompactJson(state) + ")";
    return 2;
  }
  // DecideSnapshot looks only at whether the file exists; its content carries no meaning.
  if (!WriteTextFile(session_folder / "snapshot.request", "manual\n")) {
    error = "cannot write snapshot.request in " + PathText(session_folder);
    return 2;
  }
  return 0;
}

}  // namespace quenmark::incidents
