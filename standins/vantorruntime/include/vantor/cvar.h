// The settings registry: every setting of the process is a named flag whose
// storage lives with the unit that defines it; the registry knows how to set
// and read it as text and where its current value came from.
//
// Precedence: a value from the command line is not replaced by the environment
// or the configuration file, and a value from the environment is not replaced by
// the configuration file. A value set at run time (SetFlagByName) always applies.
//
// Thread safety: the registry serialises every set and get it performs, so a
// flag set by name on one thread and read by name on others is never torn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vantor::cvar {

enum class FlagType : uint32_t {
  kBool = 0,
  kInt32 = 1,
  kInt64 = 2,
  kUint32 = 3,
  kUint64 = 4,
  kDouble = 5,
  kString = 6,
};

// Kept by the registry for the settings screens: 0 applies to this session only
// and is never saved, 1 (the default) applies at once, 2 needs a restart.
enum class Lifecycle : uint32_t {
  kSessionOnly = 0,
  kLive = 1,
  kRequiresRestart = 2,
};

// Where the current value of a flag came from.
enum class Source : uint32_t {
  kDefault = 0,
  kConfig = 1,
  kEnvironment = 2,
  kCommandLine = 3,
  kRuntime = 4,
};

// Describes one flag to the registry. Owns its texts and callbacks; moved, never
// copied, into the registry.
struct FlagEntry {
  std::string name;
  FlagType type = FlagType::kString;
  std::string category;
  std::string description;
  std::function<bool(std::string_view)> set;  // parse text into the storage; false refuses
  std::function<std::string()> get;           // the current value as text
  std::function<void(std::string_view)> notify;  // told the new text after each accepted set
  Lifecycle lifecycle = Lifecycle::kLive;
  std::optional<double> min;
  std::optional<double> max;
  std::vector<std::string> allowed;
  // When present, asked before set; a false answer refuses the value.
  std::function<bool(std::string_view)> validate;
  std::string default_text;
  bool hidden = false;
  uint32_t flags = 0;

  FlagEntry() = default;
  FlagEntry(FlagEntry&&) = default;
  FlagEntry& operator=(FlagEntry&&) = default;
  FlagEntry(const FlagEntry&) = delete;
  FlagEntry& operator=(const FlagEntry&) = delete;
};

// Registers an entry. Refused (no index) when the name is empty, already
// registered, or set/get are missing.
std::optional<size_t> RegisterFlag(FlagEntry entry);
void UnregisterFlag(std::string_view name);

// Registers one flag for the lifetime of the object (one static registrar per
// flag) and removes it when destroyed.
class FlagRegistrar {
 public:
  explicit FlagRegistrar(FlagEntry entry);
  ~FlagRegistrar();
  FlagRegistrar(FlagRegistrar&& other) noexcept;
  FlagRegistrar& operator=(FlagRegistrar&& other) noexcept;
  FlagRegistrar(const FlagRegistrar&) = delete;
  FlagRegistrar& operator=(const FlagRegistrar&) = delete;

  // Builder operations on a temporary registrar; the static one is moved from
  // the result: static FlagRegistrar r = FlagRegistrar(entry).lifecycle(kSessionOnly);
  FlagRegistrar&& lifecycle(Lifecycle value) &&;
  FlagRegistrar&& range(double minimum, double maximum) &&;
  FlagRegistrar&& allowed(std::vector<std::string> values) &&;

  // Runs edit on the registered entry of this registrar's flag (nothing when the
  // registration was refused).
  void apply_(const std::function<void(FlagEntry&)>& edit);

  // The registered name; empty when refused or moved from.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Entry builders for flags whose storage is a plain variable. The default text
// is the variable's value when the entry is built.
//  bool: "1", "yes", "true" are true, every other text false; never refuses.
//  int32/int64: optional sign, decimal digits; refuses other text or overflow.
//  uint32/uint64: the leading run of decimal digits (text after it ignored);
//    refuses an empty text, one not starting with a digit, or overflow.
//  double: a whole decimal or floating-point text; refuses anything else.
//  string: stores the text unchanged.
FlagEntry MakeBoolEntry(std::string name, std::string category, std::string description, bool* storage);
FlagEntry MakeInt32Entry(std::string name, std::string category, std::string description, int32_t* storage);
FlagEntry MakeInt64Entry(std::string name, std::string category, std::string description, int64_t* storage);
FlagEntry MakeUint32Entry(std::string name, std::string category, std::string description, uint32_t* storage);
FlagEntry MakeUint64Entry(std::string name, std::string category, std::string description, uint64_t* storage);
FlagEntry MakeDoubleEntry(std::string name, std::string category, std::string description, double* storage);
FlagEntry MakeStringEntry(std::string name, std::string category, std::string description, std::string* storage);

// One setting of a command line: its name and value, or a value setting given no value.
struct CommandLineSetting {
  std::string name;
  std::string value;
  bool missing_value = false;
};
// The settings of a command line in order, as every reader of it takes them (the
// runtime's Init, and a process that starts the game with this command line and must
// find the same folders): "--name=value"; "--name value" for a registered flag that takes
// a value, unless the next element begins with "--" (then, as when it is last, the
// setting has no value: a value beginning with "--" is given as "--name=value"); "--name"
// alone for a truth value is "true"; "--" ends the settings. argv[0] is skipped. The other
// elements go to `positional` when given, in order. Prints and changes nothing.
std::vector<CommandLineSetting> ReadCommandLine(const std::vector<std::string>& arguments,
                                                std::vector<std::string>* positional = nullptr);
// Applies the settings of ReadCommandLine: known flags get their values with source
// command line; a refused value, or a value flag without a value, is reported on
// stderr and kept for RefusedValues(); unknown names are kept for
// UnknownCommandLineFlags() (the caller reports them). Returns the positional
// arguments in order.
std::vector<std::string> Init(int argc, const char* const* argv);
std::vector<std::string> Init(const std::vector<std::string>& arguments);
// The names of the flag arguments, read as Init reads them, that name no
// registered flag, in command-line order (argv[0] is skipped).
std::vector<std::string> UnknownCommandLineFlags(const std::vector<std::string>& arguments);
// The unknown names of the last Init.
std::vector<std::string> UnknownCommandLineFlags();
// How many elements the command-line element at `index` takes as ReadCommandLine reads
// it: 2 for "--name value", else 1.
size_t CommandLineElementSpan(const std::vector<std::string>& arguments, size_t index);
// Every value refused so far from the command line, the environment and configuration
// files, in order, as reported on stderr (without the "vantor: " prefix), so that the
// log can repeat what was said before it was running.
std::vector<std::string> RefusedValues();
// Sets every registered flag whose environment variable is present: "VANTOR_"
// followed by the flag name in upper case (data_root: VANTOR_DATA_ROOT).
void ApplyEnvironment();
// Applies the top-level keys of a TOML file that name registered flags. False
// when the file cannot be read or parsed (nothing is applied then).
bool LoadConfig(const std::filesystem::path& path);
// The environment variable that ApplyEnvironment reads for a flag.
std::string EnvironmentName(std::string_view flag_name);

// Current value as text; empty for an unknown flag.
std::string GetFlagByName(std::string_view name);
// Sets from text; false for an unknown flag or a refused value.
bool SetFlagByName(std::string_view name, std::string_view value, Source source = Source::kRuntime);
// The registration record, null when no flag of that name is registered. The
// pointer stays valid until the flag is unregistered.
const FlagEntry* GetFlagInfo(std::string_view name);
Source GetFlagSource(std::string_view name);
bool HasNonDefaultValue(std::string_view name);
// Names of all registered flags, in registration order.
std::vector<std::string> ListFlags();
// Puts every registered flag back at its default value, from the default
// source, as at process start (change callbacks are told). For tests: the
// flags live for the process.
void ResetFlagsToDefaults();

// Reads a flag by name converted to T (bool, integers, double, std::string);
// T{} for an unknown flag or a text that does not convert.
template <typename T>
T Query(std::string_view name);
template <> bool Query<bool>(std::string_view name);
template <> int32_t Query<int32_t>(std::string_view name);
template <> uint32_t Query<uint32_t>(std::string_view name);
template <> int64_t Query<int64_t>(std::string_view name);
template <> uint64_t Query<uint64_t>(std::string_view name);
template <> float Query<float>(std::string_view name);
template <> double Query<double>(std::string_view name);
template <> std::string Query<std::string>(std::string_view name);
double Query(std::string_view name);

using ChangeCallback = std::function<void(std::string_view name, std::string_view value)>;
// Called (outside the registry's lock) after every accepted change of the flag.
uint64_t RegisterChangeCallback(std::string_view name, ChangeCallback callback);
void UnregisterChangeCallback(uint64_t id);
void UnregisterChangeCallbacks(std::string_view name);

}  // namespace vantor::cvar

// Definition helpers: a storage accessor FLAGS_<name>_storage_() returning a
// reference to the flag's variable, and its static registrar.
#define VANTOR_FLAG_DEFINE_IMPL_(ctype, maker, name, default_value, category, description)      \
  ctype& FLAGS_##name##_storage_() {                                                             \
    static ctype value = default_value;                                                          \
    return value;                                                                                \
  }                                                                                              \
  static ::vantor::cvar::FlagRegistrar vantor_flag_registrar_##name##_{                          \
      ::vantor::cvar::maker(#name, category, description, &FLAGS_##name##_storage_())}

#define VANTOR_DEFINE_bool(name, default_value, category, description) \
  VANTOR_FLAG_DEFINE_IMPL_(bool, MakeBoolEntry, name, default_value, category, description)
#define VANTOR_DEFINE_int32(name, default_value, category, description) \
  VANTOR_FLAG_DEFINE_IMPL_(int32_t, MakeInt32Entry, name, default_value, category, description)
#define VANTOR_DEFINE_int64(name, default_value, category, description) \
  VANTOR_FLAG_DEFINE_IMPL_(int64_t, MakeInt64Entry, name, default_value, category, description)
#define VANTOR_DEFINE_uint32(name, default_value, category, description) \
  VANTOR_FLAG_DEFINE_IMPL_(uint32_t, MakeUint32Entry, name, default_value, category, description)
#define VANTOR_DEFINE_uint64(name, default_value, category, description) \
  VANTOR_FLAG_DEFINE_IMPL_(uint64_t, MakeUint64Entry, name, default_value, category, description)
#define VANTOR_DEFINE_double(name, default_value, category, description) \
  VANTOR_FLAG_DEFINE_IMPL_(double, MakeDoubleEntry, name, default_value, category, description)
#define VANTOR_DEFINE_string(name, default_value, category, description) \
  VANTOR_FLAG_DEFINE_IMPL_(std::string, MakeStringEntry, name, default_value, category, description)

#define VANTOR_DECLARE_bool(name) bool& FLAGS_##name##_storage_()
#define VANTOR_DECLARE_int32(name) int32_t& FLAGS_##name##_storage_()
#define VANTOR_DECLARE_int64(name) int64_t& FLAGS_##name##_storage_()
#define VANTOR_DECLARE_uint32(name) uint32_t& FLAGS_##name##_storage_()
#define VANTOR_DECLARE_uint64(name) uint64_t& FLAGS_##name##_storage_()
#define VANTOR_DECLARE_double(name) double& FLAGS_##name##_storage_()
#define VANTOR_DECLARE_string(name) std::string& FLAGS_##name##_storage_()
