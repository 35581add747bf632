// Start-up driver: parses the settings, starts logging, sets up guest memory,
// binds the title's image record and runs its entry point on a guest main
// thread, then reports what the title left behind and exits.
#include <filesystem>
#include <string>
#include <system_error>

#include <vantor/byte_order.h>
#include <vantor/cvar.h>
#include <vantor/filesystem.h>
#include <vantor/flags.h>
#include <vantor/function_dispatcher.h>
#include <vantor/image_info.h>
#include <vantor/logging.h>
#include <vantor/memory.h>
#include <vantor/string_util.h>
#include <vantor/thread.h>
#include <vantor/thread_state.h>

extern const vantor::PPCImageInfo ppc_image_info;

namespace {

// The data folder of this run. Registered here without a storage symbol of its
// own, so the application unit's definition of the same setting takes over
// (a second registration is refused) once it is linked.
std::string data_root_setting;
vantor::cvar::FlagRegistrar data_root_registrar(vantor::cvar::MakeStringEntry(
    "data_root", "quenmark/Storage",
    "Data folder for this session (--data_root or VANTOR_DATA_ROOT; no automatic legacy import)",
    &data_root_setting));

constexpr uint32_t kStackSize = 0x40000;
constexpr uint32_t kMainThreadId = 1;

// A relative setting is resolved against the current directory, so later path uses do not depend
// on it. The user folder serves only when the setting is empty, which the default registered above
// is not.
std::filesystem::path DataFolder() {
  const std::string text = vantor::cvar::GetFlagByName("data_root");
  if (!text.empty()) {
    return std::filesystem::absolute(vantor::to_path(text));
  }
  return vantor::filesystem::GetUserFolder() / "quenmark";
}

// Answers 0 only when the title's entry point returned 0; a failed preparation or any other result
// gives 1.
int Run() {
  const vantor::LogCategoryId core = vantor::RegisterLogCategory("core");
  // Looks the logger up at each use, since InitLogging runs further down, and may answer null,
  // which is why the callers test it.
  auto log = [core]() { return vantor::GetLoggerRaw(core); };

  const std::filesystem::path data = DataFolder();
  std::error_code error;
  // With the error code passed in, a folder that can't be made throws nothing here, and the start
  // goes on.
  std::filesystem::create_directories(data, error);
  const std::filesystem::path config = data / "quenmark.toml";
  // The file is loaded before the log settings are read below, so values it sets count for this
  // run's log.
  if (std::filesystem::is_regular_file(config, error)) {
    vantor::cvar::LoadConfig(config);
  }

  std::string level = FLAGS_log_level_storage_();
  // Verbose only replaces the level "info"; a level such as "warn" stays as chosen.
  if (FLAGS_log_verbose_storage_() && level == "info") {
    level = "trace";
  }
  vantor::LogConfig log_config = vantor::BuildLogConfig(
      FLAGS_log_file_storage_().empty() ? std::nullopt : std::optional<std::string>(FLAGS_log_file_storage_()),
      level, vantor::ParseCategoryLevelsFromConfig(config));
  log_config.app_name = "quenmark";
  log_config.log_folder = vantor::path_to_utf8(data / "logs");
  vantor::InitLogging(log_config);
  vantor::RegisterLogLevelCallback();
  if (auto* l = log()) {
    l->info("[quenmark] Starting the stand-in title (data folder {}, log {})", vantor::path_to_utf8(data),
            vantor::path_to_utf8(vantor::GetLogFilePath()));
  }

  // Declared before the dispatcher and the thread state, which hold its address, so it is
  // destroyed after them.
  vantor::memory::Memory memory;
  if (!memory.Initialize()) {
    if (auto* l = log()) l->critical("[FATAL] [quenmark] Guest memory could not be reserved");
    return 1;
  }
  const vantor::PPCImageInfo& image = ppc_image_info;
  vantor::memory::BaseHeap* image_heap = memory.LookupHeap(image.image_base);
  // The range must lie exactly at the image's own base, because the title's data is read by fixed
  // guest address further down. Any other free range would not do.
  if (!image_heap ||
      !image_heap->AllocFixed(image.image_base, image.image_size, 0,
                              vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
                              vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite)) {
    if (auto* l = log()) l->critical("[FATAL] [quenmark] The title image range {:08X} is not available", image.image_base);
    return 1;
  }
  vantor::runtime::FunctionDispatcher dispatcher(&memory);
  if (!dispatcher.RegisterImage(image)) {
    if (auto* l = log()) l->critical("[FATAL] [quenmark] The title's function table could not be bound");
    return 1;
  }
  vantor::runtime::FunctionDispatcher::SetActive(&dispatcher);

  PPCFunc* entry = dispatcher.GetFunction(image.code_base);
  const uint32_t stack = memory.SystemHeapAlloc(kStackSize, 0x1000);
  const uint32_t pcr = memory.SystemHeapAlloc(0x1000, 0x1000);
  if (!entry || !stack || !pcr) {
    if (auto* l = log()) l->critical("[FATAL] [quenmark] The title's main thread could not be prepared");
    return 1;
  }

  // Starts as all ones, so a result the title never stored counts as a failure.
  uint64_t result = ~0ull;
  // The stack grows downwards, so the thread starts 16 bytes below the block's end: a block at
  // 0x10000000 gives 0x1003FFF0.
  vantor::runtime::ThreadState state(&memory, kMainThreadId, stack + kStackSize - 0x10, pcr);
  // The thread works on this function's locals by reference, so the wait below must finish before
  // Run leaves.
  auto main_thread = vantor::thread::Thread::Create({kStackSize, false, 0}, [&] {
    vantor::thread::set_current_thread_name("main");
    vantor::runtime::ThreadState::Scope scope(&state);
    PPCContext& ctx = *state.context();
    entry(ctx, memory.virtual_membase());
    // By the PowerPC calling convention the return value is in r3.
    result = ctx.r3.u64;
  });
  if (!main_thread) {
    if (auto* l = log()) l->critical("[FATAL] [quenmark] The guest main thread could not be started");
    return 1;
  }
  vantor::thread::Wait(main_thread.get(), false);
  // Cleared once the title has finished and before the dispatcher, a local of this function, goes
  // out of scope.
  vantor::runtime::FunctionDispatcher::SetActive(nullptr);

  const uint8_t* data_section = memory.TranslateVirtual(0x82080000u);
  // Takes exactly 16 bytes and looks for no terminator, so NUL bytes among them become part of the
  // text.
  const std::string greeting(reinterpret_cast<const char*>(data_section), 16);
  if (auto* l = log()) {
    // Guest memory is big-endian, hence the swapping loads for the two numbers.
    l->info("[quenmark] Title returned {} (greeting \"{}\", time base {} Hz, checksum {:08X})", result, greeting,
            vantor::load_and_swap<uint64_t>(data_section + 0x20),
            vantor::load_and_swap<uint32_t>(data_section + 0x28));
    l->info("Execution complete");
  }
  vantor::FlushLogging();
  return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  vantor::cvar::Init(argc, argv);
  vantor::cvar::ApplyEnvironment();
  vantor::InitLoggingEarly();
  const int code = Run();
  // By now Run's locals are gone, so whatever their destructors log still finds logging running.
  vantor::ShutdownLogging();
  return code;
}
