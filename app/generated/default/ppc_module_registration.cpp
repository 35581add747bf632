// Module registration of the executable: names the title's four AI-script
// modules and the libraries that hold their translated code. The runtime loads
// a library (beside the executable) when the title loads the matching module.
#include <vantor/system/kernel_state.h>

#include "ppc_recomp_shared.h"

void PPCRegisterRecompiledModules(vantor::system::KernelState* kernel_state) {
  kernel_state->RegisterRecompiledModule("brevo.dll", "brevo.dll", "quenmark_brevo");
  kernel_state->RegisterRecompiledModule("brevo@1.dll", "brevo@1.dll", "quenmark_brevo1");
  kernel_state->RegisterRecompiledModule("brevo@2.dll", "brevo@2.dll", "quenmark_brevo2");
  kernel_state->RegisterRecompiledModule("brevo@3.dll", "brevo@3.dll", "quenmark_brevo3");
}
