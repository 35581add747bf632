#pragma once
// The title witness: eight C exports of the executable through which an
// outside verification harness, calling from threads of the running process,
// reports observations (waits, memory mutations, host workers, thread exits)
// that are checked against one process-wide record of expectations. A broken
// rule is latched as a violation; the run ends with 86 only when the harness
// completes it and every expectation holds, otherwise with 88.
//
// No code of the program writes the expectations: the harness fills them in
// the running process (tests do it through WitnessRecord).

#include <cstdint>
#include <mutex>

namespace gpu {

struct WitnessWaitSlot {
  std::uint32_t id = 0;
  std::uint64_t first = 0, second = 0, third = 0;
  std::uint8_t enabled = 0;
  std::uint8_t waiting = 0;
};

struct WitnessWorkerSlot {
  std::uint32_t index = 0;
  std::uint32_t guest_thread_id = 0;
  std::uint32_t system_thread_id = 0;
  const void* thread = nullptr;
  const void* context = nullptr;
  std::uint8_t active = 0;
};

struct TitleWitness {
  std::mutex lock;
  WitnessWaitSlot waits[4];
  std::uint64_t release_targets[2] = {};
  std::uint64_t free_targets[2] = {};
  std::uint64_t protected_targets[10] = {};
  std::uint32_t exit_thread_ids[2] = {};
  std::uint8_t exit_seen[2] = {};
  std::uint8_t exits_expected = 0;
  std::uint64_t completion_token = 0;
  std::uint64_t primary_creation_time = 0;
  std::uint32_t primary_thread_id = 0;
  std::uint8_t primary_expected = 0;
  std::uint8_t primary_exited = 0;
  std::uint8_t primary_confirmed = 0;
  WitnessWorkerSlot workers[3];
  std::uint64_t calls = 0;
  std::int64_t start_counter = 0;
  std::uint64_t budget_unit = 0;
  std::uint64_t null_mutations = 0;
  std::uint32_t armed_value = 0;
  std::uint32_t mutation_depth = 0;
  std::uint32_t guarded_page = 0;
  std::uint64_t host_base = 0;
  std::uint8_t armed = 0;
  std::uint8_t violation = 0;
  std::uint8_t strict = 0;
  std::uint8_t fail_fast = 0;
};

// The process's record (tests and the harness fill the expectations; lock
// `lock` around every access).
TitleWitness& WitnessRecord();
// Count of NativeTitleWitnessDiagnosticEnd calls.
std::uint32_t WitnessDiagnosticEnds();

}  // namespace gpu

extern "C" {
std::uint8_t NativeTitleWitnessArm(std::int32_t mode, std::uint32_t value);
std::uint8_t NativeTitleWitnessWait(std::int32_t id, std::uint64_t first, std::uint64_t second, std::uint64_t third,
                                    std::int32_t begin);
[[noreturn]] void NativeTitleWitnessFault();
std::uint8_t NativeTitleWitnessMutation(std::uint32_t type, std::uint64_t address, std::uint64_t length,
                                        std::int32_t begin);
void NativeTitleWitnessDiagnosticEnd();
void NativeTitleWitnessHostWorker(std::int32_t index, const void* context, std::int32_t begin);
[[noreturn]] void NativeTitleWitnessComplete(std::int32_t code);
std::uint8_t NativeTitleWitnessSelfExit(std::uint32_t thread_id, const void* exit_routine, std::int32_t code,
                                        std::int32_t confirmed);
}
