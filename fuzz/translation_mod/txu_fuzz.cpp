// Any bytes as a text table, parsed and rebuilt over a fixed dictionary; a
// rebuilt table always parses again and stays within the byte limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "mods/translation_mod/txu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quenmark::translation::Dictionary dictionary = {
      {0, "Null"}, {1, "Eins €"}, {2, "Zwei <b>"}, {3, "%1 und %2"}, {100, "Größe"}, {0xFFFFFFFFu, "Letzte"}};
  const std::span<const uint8_t> table(data, size);
  std::vector<quenmark::translation::TxuEntry> entries;
  std::string error;
  quenmark::translation::ParseTxu(table, entries, error);
  const quenmark::translation::RebuildResult result = quenmark::translation::RebuildTxu(table, dictionary);
  if (result.status == 1) {
    if (result.bytes.size() > quenmark::translation::kMaxTxuBytes) std::abort();
    std::vector<quenmark::translation::TxuEntry> rebuilt;
    if (!quenmark::translation::ParseTxu(result.bytes, rebuilt, error) || rebuilt.size() != entries.size()) {
      std::abort();
    }
  }
  return 0;
}
