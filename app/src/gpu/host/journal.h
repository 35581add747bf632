#pragma once
// The diagnostics journal: one JSON object per line, numbered by one
// process-wide sequence, every byte fed into a running SHA-256. A write that
// does not reach the file ends the process with exit code 88, so a journal
// that exists is complete up to its last line. At stop, "live-provenance.json"
// names the journal by its digest, byte count and last sequence.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

struct PPCContext;

namespace gpu::host {

// Serialises every journal line. RecordJournal takes it itself; RecordEvent,
// RecordModules and WriteJournal need the caller to hold it. Not recursive.
std::mutex& JournalMutex();

// Creates the journal file exclusively (an existing file fails) and unbuffered.
bool OpenJournal(const std::filesystem::path& path);
bool JournalOpen();
// Closes the journal and forgets its facts and the provenance detail, as at
// process start (tests begin each case so; the program opens one journal).
void CloseJournal();
// Caller holds the journal mutex; nothing without a file.
void WriteJournal(const void* bytes, std::size_t size);
// An event line with the guest context of the step (may be null); caller holds
// the journal mutex.
void RecordEvent(std::string_view kind, std::string_view name, const PPCContext* context,
                 std::uint32_t address, std::uint32_t value);
// {"sequence":N,"kind":"<kind>",<body>}: body is a list of JSON members without
// braces; a body that is not one is written as the member "body" holding it as
// a string. Takes the journal mutex.
void RecordJournal(std::string_view kind, std::string_view body);
// The same with the journal mutex already held by the caller.
void RecordJournalLocked(std::string_view kind, std::string_view body);
// One "module" line per loaded module; caller holds the journal mutex.
void RecordModules();

// Whether one more record of a capped kind may be written (4096 per kind while
// the native renderer is on); the counter counts every attempt.
bool UnderRecordCap(std::atomic<std::uint64_t>& counter);
// The two capped kinds: kernel wait observations and last-error proofs.
std::atomic<std::uint64_t>& WaitRecordCounter();
std::atomic<std::uint64_t>& LastErrorRecordCounter();
// {"waits":N,"last_error":N,"cap_each":4096}
std::string WaitStats();

void SetProvenanceDetail(std::string text);
// Writes "live-provenance.json" into VANTOR_NATIVE_FRAME_DIR when that is set
// and a provenance detail exists. The caller (the stop) holds the journal mutex.
void WriteLiveProvenance(int exit_code);
// Printable-ASCII form of a path for a JSON string: backslash and quote
// escaped, every other byte outside 0x20..0x7E written as '?'.
std::string EscapeJsonPath(const std::filesystem::path& path);
// The calling guest thread's context; null on host threads.
PPCContext* CurrentGuestContext();

// The journal's running facts; caller holds the journal mutex.
struct JournalFacts {
  std::uint64_t bytes = 0;
  std::uint64_t sequence = 0;
  std::string sha256;  // empty when no journal was opened
};
JournalFacts CurrentJournalFacts();

}  // namespace gpu::host
