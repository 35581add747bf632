// Layout of the translated executable image.
#pragma once

#define PPC_IMAGE_BASE 0x82000000u
#define PPC_IMAGE_SIZE 0x00800000u
#define PPC_CODE_BASE 0x82010000u
#define PPC_CODE_SIZE 0x00680000u
#define PPC_ENTRY_POINT 0x82010000u
// The title's data section, where its start-up routine leaves its results.
#define PPC_DATA_BASE 0x82080000u
