#pragma once
// Deliberate faults for the developer verifications of the crash path. Each
// ends the process: when the access somehow did not fault, the matching
// signal is raised instead.

#include <cstdint>

namespace quenmark::platform {

// Reads from / writes to `address` on the calling thread (an access violation).
[[noreturn]] void FaultByRead(std::uintptr_t address);
[[noreturn]] void FaultByWrite(std::uintptr_t address);
// Raises the illegal-instruction signal on the calling thread.
[[noreturn]] void RaiseIllegalInstruction();
// Abnormal termination through every installed handler (abort).
[[noreturn]] void AbortProcess();
// Fail-fast: ends the process by SIGABRT with its default action, past every
// handler, so that no crash report and no dump is written.
[[noreturn]] void FailFast();
// Makes the system show no fault dialogs; nothing to do on this platform.
void SetErrorMode();

}  // namespace quenmark::platform
