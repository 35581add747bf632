/*
 * Turns TOML text into a checked gpu::host::ReviewedValues, and such a record into C++ initializer
 * text. Reading fills a local record table by table through Reader, whose helpers return false on
 * a fault and keep the first message. The running "ok" flag stops further field reads after a
 * failure, and the checks across call sites run only once every field has been read. The caller's
 * record is assigned at the very end, so a failed read leaves it unchanged. The writer emits
 * values by position and therefore depends on the member order of the record.
 */
#include "reviewed_reader.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <set>
#include <vector>

namespace quenmark::tools {
namespace {

// The range is half-open: 0x826BFFFC is the last 4-aligned address accepted, and 0x826C0000 is
// refused.
constexpr std::uint32_t kCodeBegin = 0x82000000;
constexpr std::uint32_t kCodeEnd = 0x826C0000;
constexpr std::uint32_t kFlushSite = 0x8213EE60;

// Holds references only, so the parsed root and the error string must outlive it. Helpers given a
// null table return false without a message, because Table has already reported the missing one.
struct Reader {
  const toml::table& root;
  std::string& error;

  // Keeps the first message and ignores later ones, which requires the error string to start
  // empty. The constant false result lets callers report and return in one statement.
  bool Fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  // Also returns null when the name exists but is not a table. The pointer refers into root.
  const toml::table* Table(const char* name) {
    const toml::table* table = root[name].as_table();
    if (table == nullptr) Fail(fmt::format("missing table [{}]", name));
    return table;
  }
  // Reads a signed 64-bit value so that negative numbers and those above 32 bits are seen and
  // refused before the cast. The limit is inclusive: a max of 5 accepts 0 to 5. On failure "out"
  // keeps its old value.
  bool Word(const toml::table* table, const char* table_name, const char* key, std::uint32_t& out,
            std::int64_t max = 0xFFFFFFFFll) {
    if (table == nullptr) return false;
    const auto value = (*table)[key].value<std::int64_t>();
    if (!value || *value < 0 || *value > max) return Fail(fmt::format("{}.{}: missing or out of range", table_name, key));
    out = static_cast<std::uint32_t>(*value);
    return true;
  }
  // Decodes exactly "size" bytes, high digit first and in either letter case: with size 2, "1aF0"
  // gives 0x1A, 0xF0. The size must not exceed N; bytes past it become zero. A bad digit can leave
  // "out" partly filled.
  template <std::size_t N>
  bool Hex(const toml::table* table, const char* table_name, const char* key, std::array<std::uint8_t, N>& out,
           std::size_t size = N) {
    if (table == nullptr) return false;
    const auto text = (*table)[key].value<std::string>();
    if (!text || text->size() != 2 * size) {
      return Fail(fmt::format("{}.{}: {} bytes of hexadecimal digits expected", table_name, key, size));
    }
    out.fill(0);
    for (std::size_t i = 0; i < size; ++i) {
      unsigned value = 0;
      for (int d = 0; d < 2; ++d) {
        const char c = (*text)[2 * i + static_cast<std::size_t>(d)];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return Fail(fmt::format("{}.{}: not hexadecimal", table_name, key));
        value = value * 16 + digit;
      }
      out[i] = static_cast<std::uint8_t>(value);
    }
    return true;
  }
  // The row count comes from the array type of the target field, so changing that type changes
  // what the file must hold.
  template <std::size_t N>
  bool Rows(const toml::table* table, const char* key, std::array<gpu::host::ReviewedHandlerRow, N>& out) {
    if (table == nullptr) return false;
    const toml::array* rows = (*table)[key].as_array();
    if (rows == nullptr || rows->size() != N) return Fail(fmt::format("handlers.{}: {} rows expected", key, N));
    for (std::size_t r = 0; r < N; ++r) {
      const toml::array* row = (*rows)[r].as_array();
      if (row == nullptr || row->size() != 3) return Fail(fmt::format("handlers.{}[{}]: three words expected", key, r));
      for (std::size_t c = 0; c < 3; ++c) {
        const auto value = (*row)[c].value<std::int64_t>();
        if (!value || *value < 0 || *value > 0xFFFFFFFFll) {
          return Fail(fmt::format("handlers.{}[{}]: word out of range", key, r));
        }
        out[r].words[c] = static_cast<std::uint32_t>(*value);
      }
    }
    return true;
  }
};

}  // namespace

// Parse errors are caught here and become an ordinary false result with a message.
bool ReadReviewedValues(std::string_view text, gpu::host::ReviewedValues& out, std::string& error) {
  error.clear();
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& failure) {
    error = fmt::format("not TOML: {}", failure.description());
    return false;
  }
  Reader r{root, error};
  gpu::host::ReviewedValues v{};
  std::uint32_t cpu = 0, render_flags = 0;
  // Tables are looked up even after a failure; Fail then keeps the earlier message.
  const auto* main_thread = r.Table("main_thread");
  // Word writes 32 bits, so the byte-sized fields go through a wider local. Its limit of 5 here,
  // and 255 for the render flags, keeps the later cast from losing bits.
  bool ok = r.Word(main_thread, "main_thread", "id", v.main_thread) &&
            r.Word(main_thread, "main_thread", "cpu", cpu, 5);
  v.main_cpu = static_cast<std::uint8_t>(cpu);
  const auto* engine = r.Table("engine");
  ok = ok && r.Word(engine, "engine", "lr", v.engine_lr) && r.Word(engine, "engine", "r3", v.engine_r3) &&
       r.Word(engine, "engine", "r4", v.engine_r4) && r.Word(engine, "engine", "r5", v.engine_r5) &&
       r.Word(engine, "engine", "r6", v.engine_r6) && r.Word(engine, "engine", "r7", v.engine_r7) &&
       r.Hex(engine, "engine", "code", v.engine_callback_code);
  const auto* interrupt = r.Table("interrupt");
  ok = ok && r.Word(interrupt, "interrupt", "callback", v.interrupt_callback) &&
       r.Word(interrupt, "interrupt", "lr", v.interrupt_lr) && r.Hex(interrupt, "interrupt", "code", v.interrupt_code);
  const auto* sites = r.Table("call_sites");
  // Pairs a key with the address of its field in "v", so one list serves both the reading and the
  // later check for duplicates.
  struct Site {
    const char* key;
    std::uint32_t* field;
  };
  const Site site_list[] = {{"creation", &v.creation_lr},     {"ring", &v.ring_lr},
                            {"workers", &v.workers_lr},       {"cache", &v.cache_lr},
                            {"initializer", &v.initializer_lr}, {"video", &v.video_lr},
                            {"defaults", &v.defaults_lr},     {"external", &v.external_lr},
                            {"flush", &v.flush_lr},           {"callbacks", &v.callbacks_lr},
                            {"edram", &v.edram_lr},           {"dirty", &v.dirty_lr},
                            {"hsio", &v.hsio_lr},             {"first_target", &v.first_target_lr},
                            {"gamma", &v.gamma_lr},           {"allocation_error", &v.allocation_error_lr}};
  for (const Site& site : site_list) ok = ok && r.Word(sites, "call_sites", site.key, *site.field);
  const auto* device = r.Table("device");
  ok = ok && r.Word(device, "device", "sentinel", v.sentinel) && r.Word(device, "device", "flags", v.device_flags) &&
       r.Word(device, "device", "render_flags", render_flags, 255);
  v.render_flags = static_cast<std::uint8_t>(render_flags);
  const auto* handlers = r.Table("handlers");
  ok = ok && r.Rows(handlers, "a", v.handlers_a) && r.Rows(handlers, "b", v.handlers_b);
  if (ok) {
    const toml::array* items = root["data_item"].as_array();
    if (items == nullptr || items->size() != 7) {
      ok = r.Fail("data_item: 7 items expected");
    } else {
      std::size_t words = 0, blocks = 0;
      for (std::size_t i = 0; ok && i < 7; ++i) {
        const toml::table* item = (*items)[i].as_table();
        auto& slot = v.data_items[i];
        const auto bytes = item != nullptr ? (*item)["bytes"].value<std::string>() : std::nullopt;
        // Two digits make a byte: 8 digits give 4 and 64 give 32. An odd count rounds down, so 9
        // digits also pass as 4 here, but Hex then refuses them because it wants exactly 8.
        const std::size_t size = bytes ? bytes->size() / 2 : 0;
        if (size != 4 && size != 32) {
          ok = r.Fail(fmt::format("data_item[{}]: a word or a 32-byte block expected", i));
          break;
        }
        ok = r.Word(item, "data_item", "address", slot.address) && r.Hex(item, "data_item", "bytes", slot.bytes, size);
        slot.size = static_cast<std::uint32_t>(size);
        (size == 4 ? words : blocks) += 1;
      }
      // Items may come in any order; only the totals are fixed.
      if (ok && (words != 6 || blocks != 1)) ok = r.Fail("data_item: six words and one 32-byte block expected");
    }
  }
  if (ok) {
    // Covers 18 addresses: the engine and interrupt return addresses and the 16 listed sites. No
    // two may be equal, even across tables.
    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> all = {v.engine_lr, v.interrupt_lr};
    for (const Site& site : site_list) all.push_back(*site.field);
    for (const std::uint32_t lr : all) {
      if (lr % 4 != 0 || lr < kCodeBegin || lr >= kCodeEnd) {
        ok = r.Fail(fmt::format("call site 0x{:08X}: not a 4-aligned address of the code range", lr));
        break;
      }
      if (!seen.insert(lr).second) {
        ok = r.Fail(fmt::format("call site 0x{:08X} is given twice", lr));
        break;
      }
    }
    if (ok && v.flush_lr != kFlushSite) ok = r.Fail(fmt::format("call_sites.flush must be 0x{:08X}", kFlushSite));
  }
  // The single place where the caller's record is written.
  if (ok) out = v;
  return ok;
}

// Expects a record that passed ReadReviewedValues; nothing is checked again here.
std::string ReviewedInitializer(const gpu::host::ReviewedValues& v) {
  // Writes one brace pair, as in {0x01,0x02}. The code arrays get a second pair from the final
  // format string.
  auto bytes = [](const auto& array, std::size_t size) {
    std::string text = "{";
    for (std::size_t i = 0; i < size; ++i) text += fmt::format("{}0x{:02X}", i ? "," : "", array[i]);
    return text + "}";
  };
  // These braces are plain text, not format escapes, so both are written. Inside the format call
  // four braces yield two: one for the row and one for its words.
  auto rows = [](const auto& array) {
    std::string text = "{{";
    for (std::size_t i = 0; i < array.size(); ++i) {
      text += fmt::format("{}{{{{0x{:08X},0x{:08X},0x{:08X}}}}}", i ? "," : "", array[i].words[0], array[i].words[1],
                          array[i].words[2]);
    }
    return text + "}}";
  };
  std::string items = "{{";
  for (std::size_t i = 0; i < v.data_items.size(); ++i) {
    // Writes all 32 bytes even for a word, whose last 28 are the zeros Hex filled in; the size
    // field tells how many count.
    items += fmt::format("{}{{0x{:08X},{},{}}}", i ? "," : "", v.data_items[i].address, v.data_items[i].size,
                         bytes(v.data_items[i].bytes, 32));
  }
  items += "}}";
  // The initializer has no member names, so these arguments must follow the declaration order of
  // ReviewedValues. Swapping two call sites here would still compile and silently exchange their
  // values. Doubled braces in the format come out as single ones.
  return fmt::format(
      "{{{},{},0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},{{{}}},0x{:08X},0x{:08X},{{{}}},"
      "0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},"
      "0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},0x{:08X},{},{},{},{}}}",
      v.main_thread, int{v.main_cpu}, v.engine_lr, v.engine_r3, v.engine_r4, v.engine_r5, v.engine_r6, v.engine_r7,
      bytes(v.engine_callback_code, 32), v.interrupt_callback, v.interrupt_lr, bytes(v.interrupt_code, 184),
      v.creation_lr, v.ring_lr, v.workers_lr, v.cache_lr, v.initializer_lr, v.video_lr, v.defaults_lr, v.external_lr,
      v.flush_lr, v.callbacks_lr, v.edram_lr, v.dirty_lr, v.hsio_lr, v.first_target_lr, v.gamma_lr,
      v.allocation_error_lr, v.sentinel, v.device_flags, int{v.render_flags}, rows(v.handlers_a), rows(v.handlers_b),
      items);
}

}  // namespace quenmark::tools
