// Kernel exports that the runtime implements itself, as host functions of the
// translated-function shape (arguments in r3.., result in r3).
#pragma once

#include "vantor/ppc_context.h"

// Answers the guest time-base frequency in ticks per second.
PPC_EXTERN_IMPORT(__imp__KeQueryPerformanceFrequency);
