// Image record of the module "brevo@3.dll".
#include "ppc_recomp_shared.h"

const vantor::PPCImageInfo ppc_image_info = {
    PPC_CODE_BASE,
    PPC_CODE_SIZE,
    PPC_IMAGE_BASE,
    PPC_IMAGE_SIZE,
    PPCFuncMappings,
    0,  // no guest C-runtime heap
    {},
    nullptr,  // only the executable registers modules
    {0, 1, 1, 1, 0, 1, 0, 1},
};
