// Kernel exports that the runtime implements itself, as host functions of the
// translated-function shape (arguments in r3.., result in r3). Module
// libraries and the title's function table bind their import thunks to these.
#pragma once

#include "vantor/ppc_context.h"

// Answers the guest time-base frequency in ticks per second.
PPC_EXTERN_IMPORT(__imp__KeQueryPerformanceFrequency);

// TLS slots of the calling thread (slot 0xFFFFFFFF: none).
PPC_EXTERN_IMPORT(__imp__KeTlsAlloc);
PPC_EXTERN_IMPORT(__imp__KeTlsFree);
PPC_EXTERN_IMPORT(__imp__KeTlsGetValue);
PPC_EXTERN_IMPORT(__imp__KeTlsSetValue);
// Process type of the calling thread (processor block word 0x150 selects the source).
PPC_EXTERN_IMPORT(__imp__KeGetCurrentProcessType);

// Guest critical sections (lock count at 0x10, recursion at 0x14, owner thread id at 0x18).
PPC_EXTERN_IMPORT(__imp__RtlInitializeCriticalSection);
PPC_EXTERN_IMPORT(__imp__RtlEnterCriticalSection);
PPC_EXTERN_IMPORT(__imp__RtlTryEnterCriticalSection);
PPC_EXTERN_IMPORT(__imp__RtlLeaveCriticalSection);

PPC_EXTERN_IMPORT(__imp__RtlInitAnsiString);
PPC_EXTERN_IMPORT(__imp__RtlCompareMemoryUlong);
PPC_EXTERN_IMPORT(__imp__RtlImageXexHeaderField);
PPC_EXTERN_IMPORT(__imp__RtlRaiseException);
PPC_EXTERN_IMPORT(__imp____C_specific_handler);

// Memory.
PPC_EXTERN_IMPORT(__imp__NtAllocateVirtualMemory);
PPC_EXTERN_IMPORT(__imp__NtFreeVirtualMemory);
PPC_EXTERN_IMPORT(__imp__NtQueryVirtualMemory);
PPC_EXTERN_IMPORT(__imp__MmFreePhysicalMemory);

// Handles.
PPC_EXTERN_IMPORT(__imp__NtClose);
PPC_EXTERN_IMPORT(__imp__NtDuplicateObject);

// Fatal stops of the title: logged, then the process ends.
PPC_EXTERN_IMPORT(__imp__KeBugCheck);
PPC_EXTERN_IMPORT(__imp__KeBugCheckEx);

// File exports the title binds that the runtime answers with a logged stub
// (r3 = 0xC0000002, not implemented).
PPC_EXTERN_IMPORT(__imp__NtCreateFile);
PPC_EXTERN_IMPORT(__imp__NtOpenFile);
PPC_EXTERN_IMPORT(__imp__NtReadFile);
PPC_EXTERN_IMPORT(__imp__NtReadFileScatter);
PPC_EXTERN_IMPORT(__imp__NtSetInformationFile);
PPC_EXTERN_IMPORT(__imp__NtQueryInformationFile);
PPC_EXTERN_IMPORT(__imp__NtQueryVolumeInformationFile);
PPC_EXTERN_IMPORT(__imp__NtQueryDirectoryFile);
