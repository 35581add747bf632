// Layout of the translated AI-script module "brevo@1.dll".
#pragma once

#define PPC_IMAGE_BASE 0x88000000u
#define PPC_IMAGE_SIZE 0x003C0000u
#define PPC_CODE_BASE 0x88040000u
#define PPC_CODE_SIZE 0x003687A0u
#define PPC_ENTRY_POINT 0x88040000u
// The module's number among the title's AI-script modules.
#define PPC_MODULE_NUMBER 1u
// The kernel import thunks, 16 bytes apart.
#define PPC_IMPORT_THUNKS_FIRST 0x883A85A8u
#define PPC_IMPORT_THUNKS_LAST 0x883A8758u
