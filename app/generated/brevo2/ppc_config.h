// Layout of the translated AI-script module "brevo@2.dll".
#pragma once

#define PPC_IMAGE_BASE 0x88000000u
#define PPC_IMAGE_SIZE 0x003D0000u
#define PPC_CODE_BASE 0x88040000u
#define PPC_CODE_SIZE 0x00375800u
#define PPC_ENTRY_POINT 0x88040000u
// The module's number among the title's AI-script modules.
#define PPC_MODULE_NUMBER 2u
// The kernel import thunks, 16 bytes apart.
#define PPC_IMPORT_THUNKS_FIRST 0x883B5608u
#define PPC_IMPORT_THUNKS_LAST 0x883B57B8u
