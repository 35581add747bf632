/*
 * Runs a child process under watch and turns its standard error and its channel records into files
 * and a manifest in the session folder. Supervise owns one SupervisorState, starts the child on
 * the write end of a pipe and hands the state to Run. Run::Loop repeats one cycle until the child
 * has ended: drain the pipe, collect events and slots, update progress, look for a stall.
 * Run::Finish then closes the logs before InventoryArtifacts hashes them, classifies the ending
 * and writes the last manifest. An exception on the way leads to OutliveFailure, which still waits
 * for the child.
 */
#include "diagnostics/supervisor.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "diagnostics/completion_exit.h"
#include "diagnostics/process_start.h"
#include "diagnostics/session.h"
#include "diagnostics/supervisor_state.h"
#include "digest/sha256.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"
#include "platform/process.h"
#include "platform/standard_error.h"

namespace quenmark::incidents {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kOutputCap = 2 * 1024 * 1024;
constexpr std::uint64_t kLogCap = 2 * 1024 * 1024;
constexpr std::size_t kOutputBlock = 8192;

std::uint64_t WallClockMilliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Sets the fields later steps build on: "operations_in_progress" must be an object and "snapshots"
// an array before events are added. "collector" starts as "not-confirmed", so a child that dies
// early is not credited with a working collector.
json InitialManifest(const fs::path& session, const fs::path& executable) {
  json m = json::object();
  m["schema_version"] = 1;
  m["diagnostics_channel_version"] = 1;
  m["session_id"] = PathText(session.filename());
  m["incident_id"] = PathText(session.filename());
  m["supervisor_pid"] = platform::CurrentProcessId();
  m["state"] = "starting";
  m["started_unix_ms"] = static_cast<std::int64_t>(WallClockMilliseconds());
  m["executable_sha256"] = gpu::Sha256File(executable);
  m["binary"] = PathText(executable.filename());
  m["collector"] = "not-confirmed";
  m["metadata"] = json::object();
  m["operations_in_progress"] = json::object();
  m["snapshots"] = json::array();
  m["transport"] = json{{"state", "not-initialized"}};
  return m;
}

// Gives the begin and end events of one operation the same key. An operation_id of 7 gives "id:7";
// with no id, or an id of 0, thread 12 and "load" give "12:load". The event must contain
// "operation", which Interpret checks first.
std::string OperationKey(const json& event) {
  const json* id = event.contains("operation_id") ? &event["operation_id"] : nullptr;
  if (id && id->is_number_unsigned() && id->get<std::uint64_t>() != 0)
    return "id:" + std::to_string(id->get<std::uint64_t>());
  std::string operation = event["operation"].is_string() ? event["operation"].get<std::string>() : event["operation"].dump();
  std::uint64_t thread = event.contains("thread") && event["thread"].is_number_unsigned() ? event["thread"].get<std::uint64_t>() : 0;
  return std::to_string(thread) + ":" + operation;
}

// Holds the steps of supervision and keeps only a reference to the state, which must outlive it.
// The steps communicate through that state and its manifest, so their order in Loop and Finish
// matters.
class Run {
 public:
  explicit Run(SupervisorState& state) : s_(state) {}

  // Applies one event to the manifest and the state. "operations_in_progress" holds just the
  // operations that have begun and not ended, which is what DecideSnapshot checks for stalls.
  void Interpret(const json& event, std::uint64_t slot_time) {
    if (!event.is_object() || !event.contains("operation") || !event.contains("state")) return;
    const std::string key = OperationKey(event);
    s_.manifest["last_phase"] = event;
    const json& state = event["state"];
    if (state == "begin") {
      s_.manifest["operations_in_progress"][key] = event;
    } else if (state == "end" || state == "failed") {
      s_.manifest["operations_in_progress"].erase(key);
    } else if (state == "metadata" && event["operation"].is_string()) {
      s_.manifest["metadata"][event["operation"].get<std::string>()] = event.contains("detail") ? event["detail"] : json("");
    }
    if (event["operation"] == "transport") s_.manifest["transport"] = event;
    // The requested reason is kept for Classify, which needs it to recognise a run that stopped
    // because it was finished.
    if (event["operation"] == "process-exit" && state == "requested")
      s_.requested_exit = event.contains("detail") && event["detail"].is_string() ? event["detail"].get<std::string>() : "";
    if (event["operation"] == "setup-screen") {
      if (state == "begin") {
        s_.setup_screen_open = true;
      } else {
        // Closing is recorded with the event's own time, not the time of collection, so stall ages
        // measured from it stay accurate when the supervisor lags behind.
        s_.setup_screen_open = false;
        s_.setup_screen_end_ms = slot_time;
      }
    }
  }

  // Reads ring events in order from next_event up to the published count. An event is taken only
  // when its slot reads consistently and carries the sequence for exactly that index; otherwise
  // the reader waits for a while and then gives the event up.
  void CollectEvents(bool final_pass) {
    const ChannelHeader& header = s_.channel->Header();
    const std::uint64_t count = LoadShared(header.event_count);
    // The writer has lapped the reader, so the oldest events are gone. With next_event at 0 and a
    // count of kRingSlots + 5, five are counted as overwritten and reading resumes at event 5.
    if (count > s_.next_event + kRingSlots) {
      const std::uint64_t lost = count - s_.next_event - kRingSlots;
      s_.manifest["events_overwritten"] = s_.manifest.value("events_overwritten", std::uint64_t{0}) + lost;
      s_.next_event = count - kRingSlots;
    }
    while (s_.next_event < count) {
      const std::uint64_t n = s_.next_event;
      SlotCopy copy = ChannelSlot::Read(s_.channel->RingSlot(n % kRingSlots));
      // Event n is complete at sequence 2n + 2: event 0 at 2, event 1 at 4. Another value means
      // the slot is still being written or holds an event of a different lap.
      if (copy.consistent && copy.sequence == 2 * n + 2) {
        json event = ParseRecord(copy.text);
        // The fields below are set by name, which throws on a JSON array or number, so such a
        // value is wrapped in an object first.
        if (!event.is_object()) event = json{{"incomplete_or_invalid", true}, {"raw", copy.text}};
        event["time_ms"] = copy.time_ms;
        event["thread"] = copy.thread;
        event["sequence"] = n;
        s_.AppendEvent(event);
        Interpret(event, copy.time_ms);
        s_.last_activity_ms = MonotonicMilliseconds();
        s_.next_event = n + 1;
        continue;
      }
      const std::uint64_t now = MonotonicMilliseconds();
      if (s_.stalled_index != n) {
        s_.stalled_index = n;
        s_.stalled_since = now;
      }
      // An unfinished slot gets more than 200 ms, counted from when this index was first seen
      // stuck, before it is skipped. In the final pass the child is gone and nobody will complete
      // it, so it is skipped at once.
      if (final_pass || now - s_.stalled_since > 200) {
        s_.manifest["events_incomplete"] = s_.manifest.value("events_incomplete", std::uint64_t{0}) + 1;
        s_.next_event = n + 1;
        continue;
      }
      // Leaves next_event in place so that the next cycle tries the same event again and order is
      // kept.
      break;
    }
  }

  // Takes over a slot that holds just its latest record. The remembered sequence prevents the same
  // record from being stored again in each cycle. The manifest is written at once, because a
  // record here may be the last thing the child manages to publish.
  void CollectSlot(const ChannelSlot& slot, const char* name, std::uint64_t& last_sequence) {
    SlotCopy copy = ChannelSlot::Read(slot);
    if (!copy.consistent || copy.sequence == last_sequence) return;
    last_sequence = copy.sequence;
    json parsed = ParseRecord(copy.text);
    s_.manifest[name] = json{{"data", parsed}, {"time_ms", copy.time_ms}, {"host_thread", copy.thread}};
    if (std::string_view(name) == "guest_context") {
      json record = DecodeGuestContext(copy.text);
      if (!record.is_null()) {
        // The decoded form replaces the parsed one in the manifest, while the event line below
        // keeps the text as it was published.
        s_.manifest[name]["data"] = record;
        WriteTextFile(s_.session / "guest-context.json", SerializeManifest(record));
      }
    }
    s_.AppendEvent(json{{"operation", name}, {"state", "captured"}, {"time_ms", copy.time_ms},
                        {"thread", copy.thread}, {"data", parsed}});
    WriteManifest(s_.session, s_.manifest);
  }

  void LanesAndCollector() {
    const ChannelHeader& header = s_.channel->Header();
    for (std::size_t lane = 0; lane < kLaneCount; ++lane) {
      const std::uint64_t count = LoadShared(header.progress_count[lane]);
      // A change of the count, not of the time, marks activity. It resets the general idle time
      // that DecideSnapshot checks.
      if (count != s_.lane_counts[lane]) {
        s_.last_activity_ms = MonotonicMilliseconds();
        s_.lane_counts[lane] = count;
      }
      s_.manifest["progress"][kLaneNames[lane]] =
          json{{"count", count}, {"last_time_ms", LoadShared(header.progress_ms[lane])}};
    }
    const std::uint32_t collector = LoadShared(header.collector_state);
    s_.manifest["collector"] = collector == 1 ? "ready" : collector == 2 ? "degraded" : "not-confirmed";
  }

  void RefreshCounters() {
    const ChannelHeader& header = s_.channel->Header();
    s_.manifest["events_dropped"] = LoadShared(header.events_dropped);
    s_.manifest["events_truncated"] = LoadShared(header.events_truncated);
    // stderr_bytes counts what was read, including bytes beyond the cap that were not saved, so
    // exceeding the cap means stderr.log is cut.
    s_.manifest["stderr_truncated"] = s_.stderr_bytes > kOutputCap;
  }

  void Loop() {
    bool final_pass = false;
    for (;;) {
      // The exit is sampled before collecting. What the child published before it ended is
      // therefore still picked up by this last pass; sampling afterwards could miss records
      // written in between.
      final_pass = s_.child.Exited();
      s_.DrainOutput(64);
      CollectEvents(final_pass);
      CollectSlot(s_.channel->FatalSlot(), "first_failure", s_.fatal_sequence);
      CollectSlot(s_.channel->GuestContextSlot(), "guest_context", s_.guest_sequence);
      LanesAndCollector();
      if (final_pass) break;
      StallAndSnapshotStep(s_);
      const std::uint64_t now = MonotonicMilliseconds();
      // Events and slots are collected in each cycle, but this routine rewrite of the manifest,
      // which is flushed to the device, happens at most once a second.
      if (now - s_.last_refresh_ms >= 1000) {
        RefreshCounters();
        WriteManifest(s_.session, s_.manifest);
        s_.last_refresh_ms = now;
      }
      // This wait also sets the pace of the loop: up to 100 ms between cycles, less when the child
      // ends.
      if (s_.child.Wait(100) == platform::WaitResult::kExited) s_.exit_code = s_.child.ExitCode();
    }
  }

  // Copies the log named in "log-path.txt", which AttachSessionLog writes. A missing path and an
  // unreadable log give different errors in the manifest. For a 5 MiB log, session.log gets the
  // last 2 MiB, "log_original_size" is 5242880 and "log_truncated" is true.
  void CopySessionLog() {
    const std::string log_text = ReadFilePrefix(s_.session / "log-path.txt", 64 * 1024);
    if (log_text.empty()) {
      s_.manifest["log_error"] = "session-log-not-published";
      return;
    }
    // The log is whatever the child named: only a regular file is copied, and only its
    // last part, so a device that never ends or a huge file cannot fill the disk.
    std::string tail;
    std::uint64_t size = 0;
    if (platform::ReadFileTail(PathFromText(log_text), kLogCap, tail, size) != platform::BoundedReadStatus::Read) {
      s_.manifest["log_error"] = "session-log-unavailable";
      return;
    }
    platform::OutputFile copy(s_.session / "session.log", platform::OutputMode::Recreate);
    if (!copy) {
      s_.manifest["log_error"] = "session-log-unavailable";
      return;
    }
    s_.manifest["log_original_size"] = static_cast<std::int64_t>(size);
    s_.manifest["log_truncated"] = size > kLogCap;
    copy.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }

  // Completes the session once the child has ended. It can run a second time, from OutliveFailure,
  // if an exception interrupts it; the closed pipe and logs are then skipped by their own checks.
  void Finish() {
    s_.DrainOutput(256);
    s_.output.Close();
    // Closing flushes what is still buffered, so failures show up only now. It also has to come
    // before InventoryArtifacts, which records the size and digest of these files.
    if (s_.stderr_log.is_open()) s_.stderr_log.close();
    if (s_.stderr_log.fail()) s_.stderr_failed = true;
    if (s_.events.is_open()) s_.events.close();
    if (s_.events.fail()) s_.events_failed = true;
    s_.manifest["events_write_failed"] = s_.events_failed;
    s_.manifest["stderr_write_failed"] = s_.stderr_failed;
    RefreshCounters();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CopySessionLog();
    const ChannelHeader& header = s_.channel->Header();
    const bool exit_requested = LoadShared(header.exit_requested) != 0;
    s_.manifest["state"] = "complete";
    s_.manifest["raw_exit_code"] = s_.exit_code;
    s_.manifest["raw_exit_hex"] = ExitHex(s_.exit_code);
    s_.manifest["duration_ms"] = MonotonicMilliseconds() - s_.start_ms;
    s_.manifest["expected_exit_requested"] = exit_requested;
    InventoryArtifacts(s_.session, s_.manifest);
    const bool dump_present = s_.manifest.value("exception_dump_present", false);
    // Must follow InventoryArtifacts, whose general reason for the absent dump is replaced here by
    // a more specific one.
    if (!dump_present && (s_.exit_code == 0xC0000602u || s_.exit_code == 0xC0000409u)) {
      s_.manifest["dump_absent_reason"] = kDumpAbsentFastFail;
      s_.manifest["fast_fail_capture"] = "not-observed";
    }
    Classify(exit_requested);
    // Counts events published but not taken in by the last pass: a count of 50 with next_event at
    // 48 gives 2.
    s_.manifest["events_uncollected"] = LoadShared(header.event_count) - s_.next_event;
    WriteManifest(s_.session, s_.manifest);
  }

  // The first matching case decides, from the strongest evidence to the weakest. A reported
  // failure wins over a dump, and a dump wins over the exit code. Without either, an exit counts
  // as normal only if it was requested and its code is 0 or the completion code with a matching
  // reason. InventoryArtifacts must already have set "exception_dump_present".
  void Classify(bool exit_requested) {
    const char* classification = "normal-exit";
    if (s_.manifest.contains("first_failure")) classification = "explicit-failure";
    else if (s_.manifest.value("exception_dump_present", false)) classification = "native-exception";
    else if (!exit_requested) classification = "interruption-undetermined";
    // A diagnostics run that stopped because it had what it came for ended normally.
    else if (s_.exit_code == kCompletionExitCode && IsCompletionExit(s_.requested_exit)) classification = "normal-exit";
    else if (s_.exit_code != 0) classification = "interruption-undetermined";
    s_.manifest["classification"] = classification;
  }

  // The supervisor itself failed while the child runs: keep draining the
  // child's output so it never blocks, wait for it to end, and complete what
  // can still be completed.
  void OutliveFailure(const char* message) {
    std::fprintf(stderr, "Local incident collection degraded: %s\n", message);
    while (!s_.child.Exited()) {
      s_.DrainOutput(64);
      // A wait that fails would return at once each time, so leaving the loop avoids spinning on a
      // child that can no longer be observed.
      if (s_.child.Wait(100) == platform::WaitResult::kFailed) break;
    }
    if (s_.child.Exited()) s_.exit_code = s_.child.ExitCode();
    try {
      s_.manifest["supervisor_error"] = message;
      // Finish may throw again here. The second failure is only printed, so Supervise still
      // returns the child's exit code.
      Finish();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Local incident collection degraded: %s\n", e.what());
    }
  }

 private:
  SupervisorState& s_;
};

}  // namespace

// Reads no more than the pipe reports as waiting, so the supervisor does not block on a quiet
// child. max_reads bounds one call, at 64 blocks of 8192 bytes or 512 KiB, so a child that writes
// without pause cannot hold up the other steps.
void SupervisorState::DrainOutput(int max_reads) {
  if (!output.Valid()) return;
  char block[kOutputBlock];
  for (int i = 0; i < max_reads; ++i) {
    auto waiting = platform::PipeBytesAvailable(output);
    if (!waiting || *waiting == 0) return;
    long got = platform::ReadPipe(output, block, std::min<std::size_t>(*waiting, sizeof block));
    if (got <= 0) return;
    // Output beyond the cap is still read and forwarded, just not saved; leaving it in the pipe
    // would block the child. With 2097000 bytes counted, room is 152, so a block of 8192 adds 152
    // bytes to the file.
    const std::uint64_t room = stderr_bytes < kOutputCap ? kOutputCap - stderr_bytes : 0;
    const std::uint64_t keep = std::min<std::uint64_t>(room, static_cast<std::uint64_t>(got));
    if (keep && stderr_log.is_open()) {
      stderr_log.write(block, static_cast<std::streamsize>(keep));
      stderr_log.flush();
      if (stderr_log.fail()) stderr_failed = true;
    }
    stderr_bytes += static_cast<std::uint64_t>(got);
    if (options.forward_output) options.forward_output(std::string_view(block, static_cast<std::size_t>(got)));
  }
}

void ForwardToStandardError(std::string_view bytes) { platform::WriteStandardError(bytes.data(), bytes.size()); }

void SupervisorState::AppendEvent(const json& line) {
  if (!events.is_open()) return;
  AppendEventLine(events, line);
  if (events.fail()) events_failed = true;
}

// Flushing after each line keeps the events already written on record if the supervisor itself is
// killed.
void AppendEventLine(std::ostream& events, const json& value) {
  events << CompactJson(value) << '\n';
  events.flush();
}

// Pads to eight digits: 5 becomes "0x00000005", ten characters that fit the buffer with their
// terminator.
std::string ExitHex(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, code);
  return text;
}

// Expects 40 hexadecimal words separated by white space and gives null when fewer can be read, in
// which case CollectSlot keeps the parsed text instead.
json DecodeGuestContext(const std::string& text) {
  std::istringstream in(text);
  std::uint64_t words[40];
  std::size_t count = 0;
  while (count < 40 && (in >> std::hex >> words[count])) ++count;
  if (count < 40) return nullptr;
  const std::uint32_t access = static_cast<std::uint32_t>(words[39]);
  json gpr = json::array();
  // Words 7 to 20 hold r0 to r13. The other 18 entries are null rather than 0, so a reader cannot
  // take an unpublished register for a zero one.
  for (int i = 0; i < 32; ++i) gpr.push_back(i < 14 ? json(words[7 + i]) : json(nullptr));
  return json{{"native_pc", words[0]},
              {"fault_address", words[1]},
              {"sdk_exception_kind", words[2]},
              {"guest_thread", words[3]},
              {"guest_memory_base", words[4]},
              {"lr", words[5]},
              {"ctr", nullptr},
              {"guest_context_available", words[4] != 0},
              {"register_origin",
               "published PPCContext r0-r13 and LR; CTR and r14-r31 are locals of the recompiled functions, not published"},
              {"access_operation", access == 1 ? "read" : access == 2 ? "write" : "unknown"},
              {"fatal_correlation", "not-confirmed; match native PC and host thread against the exception dump"},
              {"guest_stack_bounds", "not read on the fatal path; r1/r13 and memory base are provided"},
              {"lr_is_native_pc", false},
              {"gpr", gpr}};
}

// Returns the child's exit code, or 3 when the child could not be started. It throws if the pipe
// cannot be created, which happens before there is a child to look after.
std::int32_t Supervise(Channel& channel, const fs::path& session_folder, const fs::path& executable,
                       const std::vector<std::string>& arguments, const SuperviseOptions& options) {
  SupervisorState s;
  s.channel = &channel;
  s.session = session_folder;
  s.executable = executable;
  s.options = options;
  s.manifest = InitialManifest(session_folder, executable);
  WriteManifest(session_folder, s.manifest);

  std::vector<std::string> child_arguments = arguments;
  child_arguments.push_back("--incident-child=" + PathText(session_folder));

  platform::Pipe pipe;
  if (!platform::CreatePipe(pipe)) throw std::runtime_error("Cannot create diagnostic stderr pipe");
  const bool started = incidents::StartProcess(executable, child_arguments, s.child, &pipe.write);
  // Read before the pipe is closed, since closing may overwrite the system's last error.
  const std::uint32_t start_error = platform::LastSystemError();
  // The child has its own write end. While the supervisor kept this copy open, the pipe would not
  // report its end when the child exits.
  pipe.write.Close();
  if (!started) {
    pipe.read.Close();
    s.manifest["state"] = "complete";
    s.manifest["classification"] = "process-start-failed";
    s.manifest["process_start_error"] = start_error;
    WriteManifest(session_folder, s.manifest);
    return 3;
  }
  s.output = std::move(pipe.read);

  Run run(s);
  try {
    s.manifest["child_pid"] = s.child.Id();
    // RequestSnapshotOfSession accepts only the state "running", so this write is what opens the
    // session to snapshot requests.
    s.manifest["state"] = "running";
    WriteManifest(session_folder, s.manifest);
    s.events.open(session_folder / "events.jsonl", platform::OutputMode::Recreate);
    s.stderr_log.open(session_folder / "stderr.log", platform::OutputMode::Recreate);
    // A log that cannot be opened is noted and supervision goes on, since the child is already
    // running.
    if (!s.events) s.events_failed = true;
    if (!s.stderr_log) s.stderr_failed = true;
    // Both times are set before Loop starts; idle time is measured from last_activity_ms, and a
    // value of 0 would look like a stall at once.
    s.start_ms = MonotonicMilliseconds();
    s.last_activity_ms = s.start_ms;
    s.AppendEvent(json{{"operation", "bootstrap"}, {"state", "supervised"}, {"thread", 0}, {"time_ms", s.start_ms}});
    if (options.after_child_started) options.after_child_started();
    run.Loop();
    run.Finish();
  } catch (const std::exception& e) {
    run.OutliveFailure(e.what());
  } catch (...) {
    run.OutliveFailure("unknown supervisor failure");
  }
  // The cast keeps the bit pattern: 0xC0000409 is returned as -1073740791.
  return static_cast<std::int32_t>(s.exit_code);
}

}  // namespace quenmark::incidents
