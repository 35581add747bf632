// Function table of the executable: guest address to host function, ascending,
// ended by a zero pair. Import thunks are bound to the kernel's exports.
#include "intro_skip/intro_skip.h"
#include "mods/translation_mod/translation.h"
#include "save_thumbnail/save_thumbnail.h"

#include "ppc_recomp_shared.h"

// Pairs the guest addresses that can be reached at run time with host functions; direct calls
// between translated routines do not go through it. The rows from hooks.def are pasted in by two
// macros that expand alike, each to one address and function pair, and are undefined straight
// after. Since they follow the import thunks, their addresses must lie above 0x820110D0 and ascend
// among themselves to keep the order. New rows go in by address, before the zero pair that ends
// the table.
const PPCFuncMapping PPCFuncMappings[] = {
    {0x82010000, sub_82010000},
    {0x82010100, sub_82010100},
    {0x82010200, sub_82010200},
    {0x82010300, sub_82010300},
    {0x82010400, sub_82010400},
    {0x82010500, sub_82010500},
    {0x82010600, sub_82010600},
    {0x82010700, sub_82010700},
    {0x82010800, sub_82010800},
    {0x82010900, sub_82010900},
    {0x82010A00, sub_82010A00},
    {0x82010B00, sub_82010B00},
    {0x82010C00, sub_82010C00},
    {0x82010E00, sub_82010E00},
    {0x82010E40, sub_82010E40},
    {0x82010E80, sub_82010E80},
    {0x82010F00, sub_82010F00},
    {0x82011000, __imp__KeQueryPerformanceFrequency},
    {0x82011010, __imp__ExCreateThread},
    {0x82011020, __imp__NtWaitForSingleObjectEx},
    {0x82011030, __imp__NtClose},
    {0x82011040, __imp__VdInitializeEngines},
    {0x82011050, __imp__VdSetGraphicsInterruptCallback},
    {0x82011060, __imp__VdSwap},
    {0x82011070, __imp__VdQueryVideoMode},
    {0x82011080, __imp__VdQueryVideoFlags},
    {0x82011090, __imp__VdGetCurrentDisplayInformation},
    {0x820110A0, __imp__XexGetModuleHandle},
    {0x820110B0, __imp__XexGetProcedureAddress},
    {0x820110C0, __imp__XexLoadImage},
    {0x820110D0, __imp__XexUnloadImage},
#define QUENMARK_HOOK(address, name) {address, name},
#define QUENMARK_ROUTINE(address, host) {address, host},
#include "hooks.def"
#undef QUENMARK_ROUTINE
#undef QUENMARK_HOOK
    {0, nullptr},
};
