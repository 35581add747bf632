// Function table of the executable: guest address to host function, ascending,
// ended by a zero pair. Import thunks are bound to the kernel's exports.
#include "ppc_recomp_shared.h"

const PPCFuncMapping PPCFuncMappings[] = {
    {0x82010000, sub_82010000},
    {0x82010100, sub_82010100},
    {0x82010200, sub_82010200},
    {0x82011000, __imp__KeQueryPerformanceFrequency},
    {0, nullptr},
};
