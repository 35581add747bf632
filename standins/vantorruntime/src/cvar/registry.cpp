// The settings registry.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <toml++/toml.h>

#include "vantor/cvar.h"
#include "vantor/filesystem.h"

namespace vantor::cvar {

namespace {

// A registered setting together with the bookkeeping the registry needs: `source` records who set
// the value last, which is what Outranks compares, and `index` is its registration number.
struct Flag {
  FlagEntry entry;
  Source source = Source::kDefault;
  size_t index = 0;
};

struct Registry {
  // Recursive, so a set, get or validate function, which runs while the lock is held, can call
  // back into the registry on the same thread.
  std::recursive_mutex mutex;  // plain, not shared: readers must not starve a writer
  // Each Flag sits behind a pointer so that its address stays the same until it is erased;
  // GetFlagInfo hands out such addresses. The transparent comparator lets find take a string_view
  // without building a string.
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags;
  // Only counts up, so the number of an unregistered flag is not given out again.
  size_t next_index = 0;

  // Guards the callback list and the id counter, separately from the flags.
  std::mutex callbacks_mutex;
  struct Callback {
    uint64_t id;
    std::string name;
    // Shared, so the copy RunChangeCallbacks takes keeps the function alive even if it is
    // unregistered while it runs.
    std::shared_ptr<ChangeCallback> function;
  };
  std::vector<Callback> callbacks;
  // Starts at 1, so 0 is not handed out as an id.
  uint64_t next_callback_id = 1;
};

// Never destroyed: static registrars of any unit may unregister at exit after
// this unit's statics are gone.
Registry& GetRegistry() {
  // Built on first use, so registrars that run during static initialisation of another unit find
  // it ready whatever the order of the units.
  static Registry* registry = new Registry;
  return *registry;
}

// Whether a value from `incoming` may replace a value from `current`.
bool Outranks(Source incoming, Source current) {
  // A source may replace its own earlier value, so a second configuration file overrides the first
  // and a flag repeated on the command line takes its last value.
  switch (incoming) {
    case Source::kRuntime:
    case Source::kCommandLine:
      return true;
    case Source::kEnvironment:
      return current != Source::kCommandLine;
    case Source::kConfig:
      return current != Source::kCommandLine && current != Source::kEnvironment;
    case Source::kDefault:
      // A default gets in only where the recorded source is still the default, which is why
      // ResetFlagsToDefaults rewrites the source before it sets the value.
      return current == Source::kDefault;
  }
  return false;
}

// Copies the matching functions under the lock and calls them after releasing it, in registration
// order. A callback can therefore register or unregister callbacks without locking the plain mutex
// twice.
void RunChangeCallbacks(std::string_view name, const std::string& value) {
  Registry& registry = GetRegistry();
  std::vector<std::shared_ptr<ChangeCallback>> to_call;
  {
    std::lock_guard lock(registry.callbacks_mutex);
    for (const auto& callback : registry.callbacks) {
      if (callback.name == name) {
        to_call.push_back(callback.function);
      }
    }
  }
  for (const auto& function : to_call) {
    (*function)(name, value);
  }
}

// Keeps a value that lost to a stronger source apart from one that was bad: the loaders report
// only kRefused.
enum class SetResult { kApplied, kRefused, kUnknown, kOutranked };

// The one path by which a value gets into a flag. It tests rank, allowed list, range and the
// entry's own validator in that order, then lets the entry parse and store the text. The source
// changes only after the store succeeded, and listeners run last, without the registry lock.
SetResult SetFlag(std::string_view name, std::string_view value, Source source) {
  Registry& registry = GetRegistry();
  std::function<void(std::string_view)> notify;
  std::string new_text;
  {
    std::unique_lock lock(registry.mutex);
    auto it = registry.flags.find(name);
    if (it == registry.flags.end()) {
      return SetResult::kUnknown;
    }
    Flag& flag = *it->second;
    // Rank comes before the value checks, so a malformed value from a weaker source yields
    // kOutranked and is not reported as invalid.
    if (!Outranks(source, flag.source)) {
      return SetResult::kOutranked;
    }
    const FlagEntry& entry = flag.entry;
    // An empty list means no restriction. The comparison is on the exact text, so case and spaces
    // count.
    if (!entry.allowed.empty() &&
        std::find(entry.allowed.begin(), entry.allowed.end(), value) == entry.allowed.end()) {
      return SetResult::kRefused;
    }
    // The limits are tested on the text as a double, whatever the flag's type, and both ends are
    // included. With limits 1 and 16, "16" passes while "16.5" and "8px" are refused. NaN needs
    // its own test because it compares false with both limits and would pass them.
    if (entry.min || entry.max) {
      // strtod needs a terminated string, which a string_view does not promise.
      const std::string text(value);
      char* end = nullptr;
      const double number = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size() || std::isnan(number) ||
          (entry.min && number < *entry.min) || (entry.max && number > *entry.max)) {
        return SetResult::kRefused;
      }
    }
    if (entry.validate && !entry.validate(value)) {
      return SetResult::kRefused;
    }
    if (!entry.set(value)) {
      return SetResult::kRefused;
    }
    flag.source = source;
    // Read back instead of reusing the input, so listeners get the stored form: "yes" for a bool
    // flag arrives as "true", and "+5" for an int32 flag as "5".
    new_text = entry.get();
    notify = entry.notify;
  }
  // From here on only local copies are used, because once the lock is released another thread may
  // erase the Flag. An entry filled in by hand may have no notify function, hence the test.
  if (notify) {
    notify(new_text);
  }
  RunChangeCallbacks(name, new_text);
  return SetResult::kApplied;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast matters: tolower is undefined for a negative char other than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

// Returns the registration index, or nothing when the name is empty, set or get is absent, or the
// name is taken; the first registration wins. The optional is needed because 0 is a valid index,
// that of the first flag.
std::optional<size_t> RegisterFlag(FlagEntry entry) {
  if (entry.name.empty() || !entry.set || !entry.get) {
    return std::nullopt;
  }
  Registry& registry = GetRegistry();
  std::unique_lock lock(registry.mutex);
  if (registry.flags.count(entry.name)) {
    return std::nullopt;
  }
  auto flag = std::make_unique<Flag>();
  flag->index = registry.next_index++;
  // Without a given default, the value held at registration becomes the default, so the storage
  // must have its initial value by now.
  if (entry.default_text.empty()) {
    entry.default_text = entry.get();
  }
  // The name is copied before the entry is moved away, and the index below is read before the flag
  // itself moves into the map.
  std::string name = entry.name;
  flag->entry = std::move(entry);
  const size_t index = flag->index;
  registry.flags.emplace(std::move(name), std::move(flag));
  return index;
}

// An unknown name is ignored. Pointers obtained from GetFlagInfo for this flag dangle afterwards.
// Change callbacks stay, since they are kept by name, and fire again if the name is registered
// anew.
void UnregisterFlag(std::string_view name) {
  Registry& registry = GetRegistry();
  std::unique_lock lock(registry.mutex);
  auto it = registry.flags.find(name);
  if (it != registry.flags.end()) {
    registry.flags.erase(it);
  }
}

FlagRegistrar::FlagRegistrar(FlagEntry entry) {
  std::string name = entry.name;
  // name_ stays empty when registration is refused, so the registrar of a duplicate does not
  // remove the first owner's flag when it is destroyed.
  if (RegisterFlag(std::move(entry))) {
    name_ = std::move(name);
  }
}

FlagRegistrar::~FlagRegistrar() {
  if (!name_.empty()) {
    UnregisterFlag(name_);
  }
}

FlagRegistrar::FlagRegistrar(FlagRegistrar&& other) noexcept : name_(std::move(other.name_)) {
  // A moved-from string has an unspecified value; clearing it makes sure that only the new owner
  // unregisters the flag.
  other.name_.clear();
}

FlagRegistrar& FlagRegistrar::operator=(FlagRegistrar&& other) noexcept {
  // Without this test a self-assignment would unregister the flag and lose its name.
  if (this != &other) {
    if (!name_.empty()) {
      UnregisterFlag(name_);
    }
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

// Runs the edit under the registry lock, and does nothing when the registration was refused or the
// flag is gone. The value already stored is not tested against the edited limits; they apply from
// the next SetFlag.
void FlagRegistrar::apply_(const std::function<void(FlagEntry&)>& edit) {
  if (name_.empty()) {
    return;
  }
  Registry& registry = GetRegistry();
  std::unique_lock lock(registry.mutex);
  auto it = registry.flags.find(name_);
  if (it != registry.flags.end()) {
    edit(it->second->entry);
  }
}

// The modifiers work on a temporary and return a reference to that same object, so a chain must
// end by moving it into a registrar within the same expression.
FlagRegistrar&& FlagRegistrar::lifecycle(Lifecycle value) && {
  apply_([value](FlagEntry& entry) { entry.lifecycle = value; });
  return std::move(*this);
}

FlagRegistrar&& FlagRegistrar::range(double minimum, double maximum) && {
  apply_([minimum, maximum](FlagEntry& entry) {
    entry.min = minimum;
    entry.max = maximum;
  });
  return std::move(*this);
}

FlagRegistrar&& FlagRegistrar::allowed(std::vector<std::string> values) && {
  // Capturing by reference and moving out is possible because apply_ finishes the edit before it
  // returns.
  apply_([&values](FlagEntry& entry) { entry.allowed = std::move(values); });
  return std::move(*this);
}

// An unknown name gives an empty string, the same as a string flag that is empty; GetFlagInfo
// tells the two apart.
std::string GetFlagByName(std::string_view name) {
  Registry& registry = GetRegistry();
  std::unique_lock lock(registry.mutex);
  auto it = registry.flags.find(name);
  if (it == registry.flags.end()) {
    return {};
  }
  return it->second->entry.get();
}

bool SetFlagByName(std::string_view name, std::string_view value, Source source) {
  const SetResult result = SetFlag(name, value, source);
  // Being outranked counts as success, as the value was acceptable; false means an unknown name or
  // a refused value.
  return result == SetResult::kApplied || result == SetResult::kOutranked;
}

// The pointer leads into the live registry and the lock is released on return, so it holds only
// until the flag is unregistered. Null means that the name is unknown.
const FlagEntry* GetFlagInfo(std::string_view name) {
  Registry& registry = GetRegistry();
  std::unique_lock lock(registry.mutex);
  auto it = registry.flags.find(name);
  return it == registry.flags.end() ? nullptr : &it->second->entry;
}

void ResetFlagsToDefaults() {
  Registry& registry = GetRegistry();
  // Works from a copy of the names and takes the lock for one flag at a time, so listeners run by
  // SetFlag do not find the registry locked by this loop.
  for (const std::string& name : ListFlags()) {
    std::string default_text;
    {
      std::unique_lock lock(registry.mutex);
      auto it = registry.flags.find(name);
      // The flag may have been unregistered since the list was made.
      if (it == registry.flags.end()) continue;
      it->second->source = Source::kDefault;
      default_text = it->second->entry.default_text;
    }
    SetFlag(name, default_text, Source::kDefault);
  }
}

Source GetFlagSource(std::string_view name) {
  Registry& registry = GetRegistry();
  std::unique_lock lock(registry.mutex);
  auto it = registry.flags.find(name);
  return it == registry.flags.end() ? Source::kDefault : it->second->source;
}

bool HasNonDefaultValue(std::string_view name) {
  Registry& registry = GetRegistry();
  std::unique_lock lock(registry.mutex);
  auto it = registry.flags.find(name);
  if (it == registry.flags.end()) {
    return false;
  }
  // Compares texts, not sources: a flag explicitly set to its default value counts as unchanged.
  // The Make functions take default_text from get, so both sides have the same form.
  return it->second->entry.get() != it->second->entry.default_text;
}

// The map is sorted by name, so the registration order is restored by sorting on the index.
// Indexes are unique, and the names do not affect the result.
std::vector<std::string> ListFlags() {
  Registry& registry = GetRegistry();
  std::unique_lock lock(registry.mutex);
  std::vector<std::pair<size_t, std::string>> ordered;
  for (const auto& [name, flag] : registry.flags) {
    ordered.emplace_back(flag->index, name);
  }
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> names;
  for (auto& [index, name] : ordered) {
    names.push_back(std::move(name));
  }
  return names;
}

namespace {

// One command-line flag as Init reads it: "--name=value", or "--name value" for a flag
// that takes a value (the value is then the next element, unless that element begins
// with "--": a value setting never swallows the setting after it, so a forgotten value
// cannot turn "--data_root" into a log file's name), or a bare "--name" (true for a truth
// value). A value that begins with "--" is given as "--name=value".
struct CommandLineElement {
  bool ends_flags = false;  // the "--" that makes every later element positional
  bool is_flag = false;
  bool missing_value = false;  // a flag that takes a value, without one after it
  // 2 only when the value was taken from the following element.
  size_t span = 1;             // the elements it takes
  std::string name;
  std::string value;
};

// An unknown name takes no value, so in "--nosuch file" the second element stays positional. This
// makes the reading depend on which flags are registered at the time.
bool TakesValue(const std::string& name) {
  const FlagEntry* entry = GetFlagInfo(name);
  return entry != nullptr && entry->type != FlagType::kBool;
}

CommandLineElement ReadElement(const std::vector<std::string>& arguments, size_t index) {
  const std::string& argument = arguments[index];
  CommandLineElement element;
  if (argument == "--") {
    // Whatever does not begin with "--", including "-x" and an empty string, falls through both
    // branches with is_flag false and is positional.
    element.ends_flags = true;
  } else if (argument.size() >= 3 && argument.compare(0, 2, "--") == 0) {
    const size_t equals = argument.find('=');
    element.is_flag = true;
    // Only the first '=' splits. In "--a=b=c" it is at position 3, so the name is the 1 character
    // from position 2, "a", and the value is "b=c".
    element.name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    if (equals != std::string::npos) {
      // "--name=" gives an empty value, which is not the same as a missing one.
      element.value = argument.substr(equals + 1);
    } else if (!TakesValue(element.name)) {
      element.value = "true";
    } else if (index + 1 < arguments.size() && arguments[index + 1].compare(0, 2, "--") != 0) {
      // Only a double dash bars an element from being a value, so "--d3d12_adapter -1" reads as
      // the value "-1" with a span of 2.
      element.value = arguments[index + 1];
      element.span = 2;
    } else {
      element.missing_value = true;
    }
  }
  return element;
}

// Guards both LastUnknown and Refusals. All three are allocated once and not destroyed, so they
// remain usable during exit.
std::mutex& UnknownMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Replaced as a whole by each Init.
std::vector<std::string>& LastUnknown() {
  static auto* names = new std::vector<std::string>;
  return *names;
}

// Collects lines from the command line, the environment and configuration files; a further Init
// adds to it and does not start it afresh.
std::vector<std::string>& Refusals() {
  static auto* lines = new std::vector<std::string>;
  return *lines;
}

// Says on stderr at once (logging may not run yet) and keeps the line for the log.
void ReportRefusal(std::string line) {
  std::fprintf(stderr, "vantor: %s\n", line.c_str());
  std::lock_guard lock(UnknownMutex());
  Refusals().push_back(std::move(line));
}

}  // namespace

// Element 0, the program's name, is skipped and not reported as positional. `positional` may be
// null when the caller wants only the settings. Nothing is applied here, so it can be called
// repeatedly.
std::vector<CommandLineSetting> ReadCommandLine(const std::vector<std::string>& arguments,
                                                std::vector<std::string>* positional) {
  std::vector<CommandLineSetting> settings;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const CommandLineElement element = ReadElement(arguments, i);
    if (element.ends_flags) {
      // The "--" itself is dropped and the rest is copied unread, even elements that look like
      // flags.
      if (positional) positional->insert(positional->end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                         arguments.end());
      break;
    }
    if (!element.is_flag) {
      if (positional) positional->push_back(arguments[i]);
      continue;
    }
    // The loop adds the other step. With a span of 2 this moves on to the value, and ++i then
    // passes it.
    i += element.span - 1;
    settings.push_back({element.name, element.value, element.missing_value});
  }
  return settings;
}

// Applies the command line in order and returns the positional elements. Flags must be registered
// before: one that is not ends up among the unknown names, and a value after it is taken as
// positional.
std::vector<std::string> Init(const std::vector<std::string>& arguments) {
  std::vector<std::string> positional;
  std::vector<std::string> unknown;
  for (const CommandLineSetting& setting : ReadCommandLine(arguments, &positional)) {
    if (setting.missing_value) {
      ReportRefusal("--" + setting.name + " needs a value (--" + setting.name + "=value or --" + setting.name +
                    " value); it is ignored");
      continue;
    }
    switch (SetFlag(setting.name, setting.value, Source::kCommandLine)) {
      case SetResult::kUnknown:
        unknown.push_back(setting.name);
        break;
      case SetResult::kRefused:
        ReportRefusal("invalid value for --" + setting.name + ": \"" + setting.value + "\"");
        break;
      default:
        break;
    }
  }
  // Locked only after the loop, because ReportRefusal takes the same non-recursive mutex.
  std::lock_guard lock(UnknownMutex());
  LastUnknown() = std::move(unknown);
  return positional;
}

size_t CommandLineElementSpan(const std::vector<std::string>& arguments, size_t index) {
  // An index past the end still gives 1, so a caller that steps by the result always moves
  // forward.
  if (index >= arguments.size()) return 1;
  return ReadElement(arguments, index).span;
}

// Reads the given arguments against the flags registered now, independently of the last Init. A
// name given twice is listed twice.
std::vector<std::string> UnknownCommandLineFlags(const std::vector<std::string>& arguments) {
  std::vector<std::string> unknown;
  for (const CommandLineSetting& setting : ReadCommandLine(arguments)) {
    if (GetFlagInfo(setting.name) == nullptr) unknown.push_back(setting.name);
  }
  return unknown;
}

std::vector<std::string> RefusedValues() {
  std::lock_guard lock(UnknownMutex());
  return Refusals();
}

std::vector<std::string> UnknownCommandLineFlags() {
  std::lock_guard lock(UnknownMutex());
  return LastUnknown();
}

std::vector<std::string> Init(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    // A null entry becomes an empty string, which keeps the positions of the later elements.
    arguments.emplace_back(argv[i] ? argv[i] : "");
  }
  return Init(arguments);
}

// "log_level" becomes "VANTOR_LOG_LEVEL"; characters without an upper case, such as '-' or digits,
// stay as they are.
std::string EnvironmentName(std::string_view flag_name) {
  std::string name = "VANTOR_";
  for (char c : flag_name) {
    name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

// Can run before or after Init with the same result for a flag given in both places, since SetFlag
// keeps the command line's value. A value that loses this way is not reported.
void ApplyEnvironment() {
  for (const std::string& name : ListFlags()) {
    const char* value = std::getenv(EnvironmentName(name).c_str());
    if (!value) {
      continue;
    }
    if (SetFlag(name, value, Source::kEnvironment) == SetResult::kRefused) {
      ReportRefusal("invalid value for " + EnvironmentName(name) + ": \"" + value + "\"");
    }
  }
}

namespace {

// Turns a scalar into text the entries' set functions can parse. Integers are written in decimal,
// so 0x10 in the file arrives as "16"; tables, arrays, dates and times give nothing.
std::optional<std::string> TomlValueText(const toml::node& node) {
  if (auto value = node.as_string()) {
    return value->get();
  }
  if (auto value = node.as_boolean()) {
    return value->get() ? "true" : "false";
  }
  if (auto value = node.as_integer()) {
    return std::to_string(value->get());
  }
  if (auto value = node.as_floating_point()) {
    char buffer[64];
    // Writes the shortest text that reads back as the same double: 60.0 becomes "60", which an
    // integer flag accepts too, and 2.5 stays "2.5". The buffer is ample for a double in this
    // form.
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value->get());
    return std::string(buffer, result.ptr);
  }
  return std::nullopt;
}

}  // namespace

// Returns false only when the file cannot be read or parsed. Parsing finishes before the first
// setting is applied, so a syntax error changes no flag. Unknown keys and refused values still
// leave the result true.
bool LoadConfig(const std::filesystem::path& path) {
  toml::table table;
  std::string text;
  const filesystem::ReadResult read = filesystem::ReadRegularFile(path, filesystem::kMaxConfigBytes, text);
  if (read != filesystem::ReadResult::kRead) {
    std::fprintf(stderr, "vantor: cannot read configuration %s: %s\n", path.string().c_str(),
                 filesystem::ReadResultText(read));
    return false;
  }
  try {
    table = toml::parse(text, path.string());
  } catch (const toml::parse_error& error) {
    std::fprintf(stderr, "vantor: cannot read configuration %s: %s (line %u, column %u)\n", path.string().c_str(),
                 std::string(error.description()).c_str(), error.source().begin.line, error.source().begin.column);
    return false;
  }
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    auto text = TomlValueText(node);
    if (!text) {
      continue;  // tables and arrays belong to other readers of the file
    }
    if (SetFlag(name, *text, Source::kConfig) == SetResult::kRefused) {
      ReportRefusal("invalid value for " + name + " in " + path.string() + ": \"" + *text + "\"");
    }
  }
  return true;
}

// The name need not belong to a registered flag, as names are compared at each change. Keep the
// returned id to remove this one callback.
uint64_t RegisterChangeCallback(std::string_view name, ChangeCallback callback) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.callbacks_mutex);
  const uint64_t id = registry.next_callback_id++;
  registry.callbacks.push_back(
      {id, std::string(name), std::make_shared<ChangeCallback>(std::move(callback))});
  return id;
}

// An unknown id is ignored. A change in progress on another thread may already hold a copy of the
// function and still call it after this returns, so what the callback uses must outlive that call.
void UnregisterChangeCallback(uint64_t id) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.callbacks_mutex);
  std::erase_if(registry.callbacks, [id](const auto& callback) { return callback.id == id; });
}

// Removes the callbacks of this name no matter who registered them.
void UnregisterChangeCallbacks(std::string_view name) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.callbacks_mutex);
  std::erase_if(registry.callbacks, [name](const auto& callback) { return callback.name == name; });
}

// ---------------------------------------------------------------------------
// Conversions.

namespace {

// Exact and lower case only. Everything else reads as false and nothing is an error, so "on" and
// "True" both give false here.
bool ParseBoolText(std::string_view text) { return text == "1" || text == "yes" || text == "true"; }

// The whole text must be one number that fits T; otherwise *out keeps its value. from_chars does
// not accept a leading '+', so it is skipped first. For int32, "+5" gives 5, while "5x" and
// "3000000000" are refused.
template <typename T>
bool ParseSigned(std::string_view text, T* out) {
  if (text.empty()) {
    return false;
  }
  const char* begin = text.data();
  if (*begin == '+') {
    ++begin;
  }
  T value{};
  auto result = std::from_chars(begin, text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return false;
  }
  *out = value;
  return true;
}

// Reads the digits at the start and ignores what follows: "12abc" gives 12. A sign or space in
// front is refused, as is overflow, such as "4294967296" for uint32. A flag with a range is
// stricter, because SetFlag's range check wants the whole text to be a number.
template <typename T>
bool ParseLeadingUnsigned(std::string_view text, T* out) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) {
    return false;
  }
  T value{};
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc()) {
    return false;
  }
  *out = value;
  return true;
}

bool ParseDouble(std::string_view text, double* out) {
  const std::string copy(text);
  // strtod would skip leading white space, so it is refused here; trailing characters are caught
  // by the end test. "inf" and "nan" do pass, so callers that need a finite number must check for
  // themselves.
  if (copy.empty() || std::isspace(static_cast<unsigned char>(copy.front()))) {
    return false;
  }
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) {
    return false;
  }
  *out = value;
  return true;
}

std::string DoubleText(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// Fills in the common part. The notify function does nothing until replaced, and set and get are
// still empty, so RegisterFlag would refuse the entry as it is.
FlagEntry BaseEntry(std::string name, FlagType type, std::string category, std::string description) {
  FlagEntry entry;
  entry.name = std::move(name);
  entry.type = type;
  entry.category = std::move(category);
  entry.description = std::move(description);
  entry.notify = [](std::string_view) {};
  return entry;
}

}  // namespace

// The entry keeps the bare pointer, here as in the other Make functions, so the storage must
// outlive the registration and must already hold the default value. Setting never fails for this
// type, as unrecognised text means false.
FlagEntry MakeBoolEntry(std::string name, std::string category, std::string description, bool* storage) {
  FlagEntry entry = BaseEntry(std::move(name), FlagType::kBool, std::move(category), std::move(description));
  entry.set = [storage](std::string_view text) {
    *storage = ParseBoolText(text);
    return true;
  };
  entry.get = [storage] { return std::string(*storage ? "true" : "false"); };
  entry.default_text = entry.get();
  return entry;
}

FlagEntry MakeInt32Entry(std::string name, std::string category, std::string description, int32_t* storage) {
  FlagEntry entry = BaseEntry(std::move(name), FlagType::kInt32, std::move(category), std::move(description));
  // The parser's type follows from the storage pointer, and with it the limits that decide what
  // overflows.
  entry.set = [storage](std::string_view text) { return ParseSigned(text, storage); };
  entry.get = [storage] { return std::to_string(*storage); };
  entry.default_text = entry.get();
  return entry;
}

FlagEntry MakeInt64Entry(std::string name, std::string category, std::string description, int64_t* storage) {
  FlagEntry entry = BaseEntry(std::move(name), FlagType::kInt64, std::move(category), std::move(description));
  entry.set = [storage](std::string_view text) { return ParseSigned(text, storage); };
  entry.get = [storage] { return std::to_string(*storage); };
  entry.default_text = entry.get();
  return entry;
}

FlagEntry MakeUint32Entry(std::string name, std::string category, std::string description, uint32_t* storage) {
  FlagEntry entry = BaseEntry(std::move(name), FlagType::kUint32, std::move(category), std::move(description));
  entry.set = [storage](std::string_view text) { return ParseLeadingUnsigned(text, storage); };
  entry.get = [storage] { return std::to_string(*storage); };
  entry.default_text = entry.get();
  return entry;
}

FlagEntry MakeUint64Entry(std::string name, std::string category, std::string description, uint64_t* storage) {
  FlagEntry entry = BaseEntry(std::move(name), FlagType::kUint64, std::move(category), std::move(description));
  entry.set = [storage](std::string_view text) { return ParseLeadingUnsigned(text, storage); };
  entry.get = [storage] { return std::to_string(*storage); };
  entry.default_text = entry.get();
  return entry;
}

FlagEntry MakeDoubleEntry(std::string name, std::string category, std::string description, double* storage) {
  FlagEntry entry = BaseEntry(std::move(name), FlagType::kDouble, std::move(category), std::move(description));
  entry.set = [storage](std::string_view text) { return ParseDouble(text, storage); };
  entry.get = [storage] { return DoubleText(*storage); };
  entry.default_text = entry.get();
  return entry;
}

FlagEntry MakeStringEntry(std::string name, std::string category, std::string description,
                          std::string* storage) {
  FlagEntry entry = BaseEntry(std::move(name), FlagType::kString, std::move(category), std::move(description));
  entry.set = [storage](std::string_view text) {
    // Copies the characters, as the view may not outlive the call.
    storage->assign(text.data(), text.size());
    return true;
  };
  entry.get = [storage] { return *storage; };
  entry.default_text = entry.get();
  return entry;
}

// ---------------------------------------------------------------------------
// Typed queries.

template <>
bool Query<bool>(std::string_view name) {
  // Lowered first, so a string flag holding "YES" counts as true. An unknown name gives empty text
  // and hence false.
  return ParseBoolText(Lower(GetFlagByName(name)));
}

template <>
std::string Query<std::string>(std::string_view name) {
  return GetFlagByName(name);
}

template <>
double Query<double>(std::string_view name) {
  double value = 0;
  // Text that is no number gives 0.0, and so does an unknown name. A bool flag reads as 0.0 even
  // when it is true, unlike in the integer queries.
  return ParseDouble(GetFlagByName(name), &value) ? value : 0.0;
}

template <>
float Query<float>(std::string_view name) {
  return static_cast<float>(Query<double>(name));
}

// Tries the text as a whole integer, then as a finite number within T's limits cut toward zero,
// then as a truth value. For int32, "2.9" gives 2, "true" gives 1, and "3000000000" fails both
// numeric tests and gives 0, as does an unknown name.
#define VANTOR_QUERY_INTEGER(T)                                   \
  template <>                                                      \
  T Query<T>(std::string_view name) {                              \
    T value{};                                                     \
    const std::string text = GetFlagByName(name);                  \
    if (ParseSigned(text, &value)) {                               \
      return value;                                                \
    }                                                              \
    double number = 0;                                             \
    if (ParseDouble(text, &number) && std::isfinite(number) &&     \
        number >= static_cast<double>(std::numeric_limits<T>::min()) && \
        number <= static_cast<double>(std::numeric_limits<T>::max())) { \
      return static_cast<T>(number);                               \
    }                                                              \
    return text == "true" ? T{1} : T{};                            \
  }
VANTOR_QUERY_INTEGER(int32_t)
VANTOR_QUERY_INTEGER(uint32_t)
VANTOR_QUERY_INTEGER(int64_t)
VANTOR_QUERY_INTEGER(uint64_t)
#undef VANTOR_QUERY_INTEGER

double Query(std::string_view name) { return Query<double>(name); }

}  // namespace vantor::cvar
