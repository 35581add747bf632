#include "gpu/host/journal.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "digest/sha256.h"
#include "gpu/host/json_text.h"
#include "gpu/host/native_switch.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/process_image.h"
#include "vantor/cvar.h"
#include "vantor/ppc_context.h"
#include "vantor/system/xthread.h"
#include "vantor/thread.h"
#include "vantor/thread_state.h"
#include "platform/file_write.h"

VANTOR_DECLARE_string(native_renderer_bootstrap_path);

namespace gpu::host {
namespace {

constexpr std::uint64_t kRecordCap = 4096;
constexpr int kJournalExitCode = 88;

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Taken while the program's static data are initialised: the process start.
const std::int64_t time_base = SteadyNanoseconds();

struct JournalState {
  std::FILE* file = nullptr;
  std::unique_ptr<Sha256> digest;
  std::uint64_t bytes = 0;
  std::uint64_t sequence = 0;
};

JournalState& State() {
  static JournalState state;
  return state;
}

std::mutex& ProvenanceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ProvenanceDetail() {
  static std::string detail;
  return detail;
}

// The active processor of the calling guest thread; -1 off guest threads.
std::int32_t CurrentGuestProcessor() {
  const auto* thread = vantor::system::XThread::GetCurrentThread();
  return thread != nullptr ? static_cast<std::int32_t>(thread->active_cpu()) : -1;
}

std::string Escaped(std::string_view text) {
  std::string out;
  AppendJsonEscaped(out, text);
  return out;
}

void WriteLine(const std::string& line) { WriteJournal(line.data(), line.size()); }

}  // namespace

std::mutex& JournalMutex() {
  static std::mutex mutex;
  return mutex;
}

bool OpenJournal(const std::filesystem::path& path) {
  // A journal is never written over: a name already taken, a link included, refuses it.
  std::FILE* file = quenmark::platform::OpenOutputStdio(path, quenmark::platform::OutputMode::Exclusive);
  if (file == nullptr) return false;
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::lock_guard lock(JournalMutex());
  auto& state = State();
  if (state.file != nullptr) std::fclose(state.file);
  state.file = file;
  state.digest = std::make_unique<Sha256>();
  return true;
}

bool JournalOpen() {
  std::lock_guard lock(JournalMutex());
  return State().file != nullptr;
}

void CloseJournal() {
  {
    std::lock_guard lock(JournalMutex());
    auto& state = State();
    if (state.file != nullptr) std::fclose(state.file);
    state = JournalState{};
  }
  SetProvenanceDetail("");
}

void WriteJournal(const void* bytes, std::size_t size) {
  auto& state = State();
  if (state.file == nullptr) return;
  const std::size_t written = std::fwrite(bytes, 1, size, state.file);
  if (written < size) quenmark::platform::ExitProcess(kJournalExitCode);
  state.digest->Update(bytes, written);
  state.bytes += written;
}

void RecordEvent(std::string_view kind, std::string_view name, const PPCContext* context,
                 std::uint32_t address, std::uint32_t value) {
  auto& state = State();
  if (state.file == nullptr) return;
  const auto* thread_state = vantor::runtime::ThreadState::Get();
  const std::uint32_t guest_thread = thread_state != nullptr ? thread_state->thread_id() : 0;
  const std::int64_t elapsed_us = (SteadyNanoseconds() - time_base) / 1000;
  std::uint64_t args[8] = {};
  std::uint64_t lr = 0, ctr = 0;
  std::uint32_t r1 = 0, r13 = 0;
  if (context != nullptr) {
    lr = context->lr;
    ctr = context->ctr.u64;
    r1 = context->r1.u32;
    r13 = context->r13.u32;
    const PPCRegister* registers[8] = {&context->r3, &context->r4, &context->r5, &context->r6,
                                       &context->r7, &context->r8, &context->r9, &context->r10};
    for (int i = 0; i < 8; ++i) args[i] = registers[i]->u64;
  }
  const std::string line = fmt::format(
      R"({{"sequence":{},"elapsed_us":{},"kind":"{}","name":"{}","host_thread":{},"guest_thread":{},"cpu":{},)"
      R"("context_present":{},"lr":{},"ctr":{},"r1":{},"r13":{},"args":[{},{},{},{},{},{},{},{}],"address":{},"value":{}}})"
      "\n",
      state.sequence + 1, elapsed_us, Escaped(kind), Escaped(name), vantor::thread::current_thread_system_id(),
      guest_thread, CurrentGuestProcessor(), context != nullptr, lr, ctr, r1, r13, args[0], args[1], args[2],
      args[3], args[4], args[5], args[6], args[7], address, value);
  ++state.sequence;
  WriteLine(line);
}

void RecordJournal(std::string_view kind, std::string_view body) {
  std::lock_guard lock(JournalMutex());
  RecordJournalLocked(kind, body);
}

void RecordJournalLocked(std::string_view kind, std::string_view body) {
  auto& state = State();
  if (state.file == nullptr) return;
  const std::string members = JsonMembersOr("body", body);
  const std::string line =
      fmt::format(R"({{"sequence":{},"kind":"{}",{}}})"
                  "\n",
                  state.sequence + 1, Escaped(kind), members);
  ++state.sequence;
  WriteLine(line);
}

void RecordModules() {
  auto& state = State();
  if (state.file == nullptr) return;
  const auto modules = quenmark::platform::LoadedModules();
  if (modules.empty()) quenmark::platform::ExitProcess(kJournalExitCode);
  for (const auto& module : modules) {
    for (const char c : module) {
      if (static_cast<unsigned char>(c) < 0x20) quenmark::platform::ExitProcess(kJournalExitCode);
    }
    const std::string path = Escaped(module);
    const std::string line = fmt::format(R"({{"sequence":{},"kind":"module","path":"{}"}})"
                                         "\n",
                                         state.sequence + 1, path);
    ++state.sequence;
    WriteLine(line);
  }
}

bool UnderRecordCap(std::atomic<std::uint64_t>& counter) {
  const std::uint64_t before = counter.fetch_add(1);
  if (before < kRecordCap) return true;
  return !NativeOn();
}

std::atomic<std::uint64_t>& WaitRecordCounter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::atomic<std::uint64_t>& LastErrorRecordCounter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::string WaitStats() {
  return fmt::format(R"({{"waits":{},"last_error":{},"cap_each":{}}})", WaitRecordCounter().load(),
                     LastErrorRecordCounter().load(), kRecordCap);
}

void SetProvenanceDetail(std::string text) {
  std::lock_guard lock(ProvenanceMutex());
  ProvenanceDetail() = std::move(text);
}

std::string EscapeJsonPath(const std::filesystem::path& path) {
  std::string printable = path.string();
  for (char& c : printable) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) c = '?';
  }
  return Escaped(printable);
}

PPCContext* CurrentGuestContext() {
  auto* state = vantor::runtime::ThreadState::Get();
  return state != nullptr ? state->context() : nullptr;
}

JournalFacts CurrentJournalFacts() {
  const auto& state = State();
  JournalFacts facts;
  facts.bytes = state.bytes;
  facts.sequence = state.sequence;
  if (state.digest) {
    Sha256 copy = *state.digest;  // the running digest keeps accepting lines
    facts.sha256 = copy.HexDigest();
  }
  return facts;
}

void WriteLiveProvenance(int exit_code) {
  std::string detail;
  {
    std::lock_guard lock(ProvenanceMutex());
    detail = ProvenanceDetail();
  }
  const auto frame_dir = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_FRAME_DIR");
  if (!frame_dir || frame_dir->empty() || detail.empty()) return;

  std::filesystem::path executable = quenmark::platform::ExecutablePath();
  if (executable.native().size() > 259) executable.clear();
  std::filesystem::path source_identity;
  if (const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_SOURCE_IDENTITY");
      value && !value->empty()) {
    source_identity = *value;
  }
  const std::filesystem::path journal_path = FLAGS_native_renderer_bootstrap_path_storage_();
  const JournalFacts facts = CurrentJournalFacts();
  const std::string executable_digest = executable.empty() ? std::string() : Sha256File(executable);
  const std::string identity_digest = source_identity.empty() ? std::string() : Sha256File(source_identity);

  const std::string text = fmt::format(
      R"({{"schema":"native-start-live-provenance-v1","written_by":"process-at-stop","exit_code":{},)"
      R"("executable":{{"path":"{}","sha256":"{}"}},"source_identity":{{"path":"{}","sha256":"{}"}},)"
      R"("events":{{"path":"{}","bytes":{},"last_sequence":{},"sha256":"{}"}},{}}})"
      "\n",
      exit_code, EscapeJsonPath(executable), executable_digest, EscapeJsonPath(source_identity),
      identity_digest, EscapeJsonPath(journal_path), facts.bytes, facts.sequence, facts.sha256,
      JsonMembersOr("detail", detail));

  const std::filesystem::path target = std::filesystem::path(*frame_dir) / "live-provenance.json";
  std::FILE* file = quenmark::platform::OpenOutputStdio(target, quenmark::platform::OutputMode::Exclusive);
  if (file == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

}  // namespace gpu::host
