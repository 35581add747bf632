// RebuildTxu of a 4 MiB table of 20,000 entries against a 10,000-entry
// dictionary, and ParseDictionary of a 16 MiB dictionary.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mods/translation_mod/mod_loader.h"
#include "mods/translation_mod/txu.h"

namespace {

using quenmark::translation::AppendU32;

// 20,000 entries, half narrow and half wide, about 4 MiB in all.
std::vector<uint8_t> LargeTable() {
  constexpr uint32_t kEntries = 20000;
  constexpr uint32_t kLength = 139;  // narrow 140 bytes, wide 280: 4.2 MB with the header
  std::vector<uint8_t> table;
  // The count 20,000 is far below bit 24, so the flag and the count share the word without
  // overlapping.
  AppendU32(table, kEntries | 0x01000000u);
  // One 12-byte record per entry comes first, which together with the leading word makes 240,004
  // bytes before the texts.
  for (uint32_t i = 0; i < kEntries; ++i) {
    AppendU32(table, i);
    AppendU32(table, 0);
    // The top bit marks a wide entry. The length counts characters without the terminator.
    AppendU32(table, kLength | (i % 2 ? 0x80000000u : 0u));
  }
  for (uint32_t i = 0; i < kEntries; ++i) {
    for (uint32_t c = 0; c < kLength; ++c) {
      table.push_back(static_cast<uint8_t>('a' + c % 26));
      // Wide characters are stored low byte first, so the zero byte follows the letter.
      if (i % 2) table.push_back(0);
    }
    table.push_back(0);
    if (i % 2) table.push_back(0);
  }
  return table;
}

void RebuildLargeTable(benchmark::State& state) {
  const std::vector<uint8_t> table = LargeTable();
  quenmark::translation::Dictionary dictionary;
  // Only even ids get a translation, which are the 10,000 narrow entries; the wide ones have none.
  // Ü and € bring in characters outside ASCII.
  for (uint32_t i = 0; i < 20000; i += 2) dictionary[i] = "Übersetzter Text Nummer " + std::to_string(i) + " mit €";
  for (auto _ : state) {
    const quenmark::translation::RebuildResult result = quenmark::translation::RebuildTxu(table, dictionary);
    if (result.status != 1) state.SkipWithError(result.error.c_str());
    benchmark::DoNotOptimize(result.bytes.data());
  }
  state.counters["table_bytes"] = static_cast<double>(table.size());
}
BENCHMARK(RebuildLargeTable)->Unit(benchmark::kMillisecond);

void ParseLargeDictionary(benchmark::State& state) {
  // 65,535 texts of 240 bytes: just under 16 MiB.
  std::string json = "{";
  const std::string text(240, 'x');
  for (uint32_t i = 0; i < 65535; ++i) {
    if (i) json += ',';
    json += '"' + std::to_string(i) + "\":\"" + text + '"';
  }
  json += '}';
  for (auto _ : state) {
    // A new dictionary per pass, so each parse fills an empty one.
    quenmark::translation::Dictionary dictionary;
    std::string error;
    if (!quenmark::translation::ParseDictionary(json, dictionary, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(dictionary.size());
  }
  // Keys, quotes and commas bring the text to 16,438,176 bytes, against 16,777,216 in 16 MiB.
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(ParseLargeDictionary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
