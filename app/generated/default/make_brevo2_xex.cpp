// Writes the guest module "brevo@2.dll" the stand-in title loads: an
// unencrypted XEX2 DLL whose image base, size, entry point and code section are
// those of the brevo@2 library's image record. The image holds only its PE
// header; the code is the library's translated functions.
#include <cstdio>
#include <fstream>

#include "../brevo2/ppc_config.h"
#include "fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_brevo2_xex <output file>\n");
    return 2;
  }
  quenmark::fixtures::XexOptions options;
  options.module_flags = 0x8;       // DLL module
  options.title_id = 0x4A3C91B2u;   // the stand-in title's
  options.image_base = PPC_IMAGE_BASE;
  options.image_size = PPC_IMAGE_SIZE;
  options.entry_point = PPC_ENTRY_POINT;
  options.basic_compression = true;  // the image is zeros past its header
  options.original_name = "brevo@2.dll";
  options.sections = {{".text", PPC_CODE_BASE - PPC_IMAGE_BASE, PPC_CODE_SIZE}};
  const quenmark::fixtures::Bytes file = quenmark::fixtures::BuildXex(options);

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) {
    std::fprintf(stderr, "make_brevo2_xex: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
