#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vantor/arch/exception_handler.h"

namespace vantor::arch {
namespace {

struct Seen {
  uint8_t* page = nullptr;
  size_t size = 0;
  int count = 0;
  uint64_t address = 0;
  Exception::Code code = Exception::Code::kInvalidException;
  Exception::AccessViolationOperation operation = Exception::AccessViolationOperation::kUnknown;
};

// Takes faults inside the test page: notes them and opens the page.
bool OpenPage(Exception* exception, void* data) {
  auto* seen = static_cast<Seen*>(data);
  const uint64_t address = exception->fault_address();
  const auto begin = reinterpret_cast<uint64_t>(seen->page);
  if (address < begin || address >= begin + seen->size) return false;
  ++seen->count;
  seen->address = address;
  seen->code = exception->code();
  seen->operation = exception->access_violation_operation();
  mprotect(seen->page, seen->size, PROT_READ | PROT_WRITE);
  return true;
}

// Takes every access violation: notes what it carries.
bool NoteAny(Exception* exception, void* data) {
  auto* seen = static_cast<Seen*>(data);
  seen->address = exception->fault_address();
  seen->code = exception->code();
  seen->operation = exception->access_violation_operation();
  __atomic_add_fetch(&seen->count, 1, __ATOMIC_RELEASE);
  return true;
}

// A SIGSEGV that a process sent (kill, tgkill) carries the sender's pid and uid where
// a fault's address would be, and no access: the handler gets neither.
TEST(ExceptionHandler, ASentFaultSignalHasNoAddressAndNoAccess) {
  Seen seen;
  ExceptionHandler::Install(NoteAny, &seen);
  for (const bool whole_process : {true, false}) {
    SCOPED_TRACE(whole_process ? "kill" : "tgkill");
    seen.count = 0;
    if (whole_process) {
      ASSERT_EQ(::kill(::getpid(), SIGSEGV), 0);
    } else {
      ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGSEGV), 0);
    }
    // Another thread of the test may take the process's signal: wait for it.
    for (int i = 0; i < 1000 && __atomic_load_n(&seen.count, __ATOMIC_ACQUIRE) == 0; ++i) ::usleep(10'000);
    EXPECT_EQ(__atomic_load_n(&seen.count, __ATOMIC_ACQUIRE), 1);
    EXPECT_EQ(seen.code, Exception::Code::kAccessViolation);
    EXPECT_EQ(seen.address, 0u);
    EXPECT_EQ(seen.operation, Exception::AccessViolationOperation::kUnknown);
  }
  ExceptionHandler::Uninstall(NoteAny, &seen);
}

TEST(ExceptionHandler, AccessViolationsReachTheHandlerWithAddressAndKind) {
  Seen seen;
  seen.size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, seen.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  seen.page = static_cast<uint8_t*>(page);
  ExceptionHandler::Install(OpenPage, &seen);

  volatile uint8_t* bytes = seen.page;
  const uint8_t value = bytes[40];  // faults once, then reads the opened page
  EXPECT_EQ(value, 0);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.code, Exception::Code::kAccessViolation);
  EXPECT_EQ(seen.address, reinterpret_cast<uint64_t>(seen.page) + 40);
  EXPECT_EQ(seen.operation, Exception::AccessViolationOperation::kRead);

  mprotect(seen.page, seen.size, PROT_READ);
  bytes[100] = 7;  // a write to a read-only page
  EXPECT_EQ(seen.count, 2);
  EXPECT_EQ(seen.operation, Exception::AccessViolationOperation::kWrite);
  EXPECT_EQ(seen.address, reinterpret_cast<uint64_t>(seen.page) + 100);
  EXPECT_EQ(bytes[100], 7);

  ExceptionHandler::Uninstall(OpenPage, &seen);
  munmap(page, seen.size);
}

}  // namespace
}  // namespace vantor::arch
