#include "vantor/system/xmodule.h"

#include <algorithm>
#include <cstring>

#include "system/guest_access.h"
#include "vantor/logging.h"
#include "vantor/memory.h"
#include "vantor/system/guest_records.h"
#include "vantor/system/kernel_state.h"
#include "vantor/vfs/virtual_file_system.h"

namespace vantor::system {

namespace {

LogCategoryId KernelCategory() {
  static const LogCategoryId id = RegisterLogCategory("krnl");
  return id;
}

std::string LastPathPart(std::string_view path) {
  const size_t cut = path.find_last_of("\\/:");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

XModule::XModule(KernelState* kernel_state, ModuleType module_type, std::string path)
    : XObject(kernel_state, kObjectType),
      module_type_(module_type),
      path_(std::move(path)),
      module_name_(LastPathPart(path_)) {}

XModule::~XModule() {
  if (hmodule_ptr_ && memory()) {
    memory()->SystemHeapFree(hmodule_ptr_);
  }
}

bool XModule::Matches(std::string_view name) const {
  return filesystem::NamesEqual(LastPathPart(name), module_name_);
}

bool XModule::CreateLoaderRecord(uint32_t image_base, uint32_t entry_point, uint32_t image_size) {
  memory::Memory* mem = memory();
  if (!mem) return false;
  if (!hmodule_ptr_) {
    hmodule_ptr_ = mem->SystemHeapAlloc(guest::loader::kSize, 0x10);
    if (!hmodule_ptr_) return false;
  }
  std::memset(mem->TranslateVirtual(hmodule_ptr_), 0, guest::loader::kSize);
  detail::StoreGuest32(mem, hmodule_ptr_ + guest::loader::kImageBase, image_base);
  detail::StoreGuest32(mem, hmodule_ptr_ + guest::loader::kEntryPoint, entry_point);
  detail::StoreGuest32(mem, hmodule_ptr_ + guest::loader::kImageSize, image_size);
  detail::StoreGuest32(mem, hmodule_ptr_ + guest::loader::kFlags, static_cast<uint32_t>(module_type_));
  return true;
}

uint16_t XModule::load_count() const {
  return hmodule_ptr_ ? detail::LoadGuest16(memory(), hmodule_ptr_ + guest::loader::kLoadCount) : 0;
}

void XModule::set_load_count(uint16_t count) {
  if (hmodule_ptr_) detail::StoreGuest16(memory(), hmodule_ptr_ + guest::loader::kLoadCount, count);
}

uint32_t XModule::LookupExportByOrdinal(uint16_t ordinal, uint32_t return_address) {
  const uint32_t address = GetProcAddressByOrdinal(ordinal);
  if (!address) {
    if (auto* logger = GetLoggerRaw(KernelCategory())) {
      logger->debug("Export {} of '{}' not found (asked from {:08X})", ordinal, module_name_, return_address);
    }
  }
  return address;
}

uint32_t XModule::LookupExportByName(std::string_view name) { return GetProcAddressByName(name); }

X_STATUS XModule::LookupSection(std::string_view, uint32_t*, uint32_t*) { return X_STATUS_NOT_FOUND; }

object_ref<XModule> XModule::GetFromHModule(KernelState* kernel_state, void* hmodule) {
  if (!kernel_state || !hmodule || !kernel_state->memory()) return {};
  const uint32_t address = kernel_state->memory()->HostToGuestVirtual(hmodule);
  if (!address) return {};
  for (auto& module : kernel_state->loaded_modules()) {
    if (module->hmodule_ptr() == address) return module;
  }
  return {};
}

// --- UserModule ----------------------------------------------------------------

UserModule::UserModule(KernelState* kernel_state, std::string path)
    : XModule(kernel_state, ModuleType::kUserModule, std::move(path)) {}

UserModule::~UserModule() {
  memory::Memory* mem = memory();
  if (!mem) return;
  if (header_address_) mem->SystemHeapFree(header_address_);
  if (image_held_ && kernel_state()) kernel_state()->ReleaseModuleImage(image_base());
}

X_STATUS UserModule::LoadFromMemory(std::span<const uint8_t> data) {
  memory::Memory* mem = memory();
  if (!mem) return X_STATUS_UNSUCCESSFUL;
  std::string error;
  bool devkit_key = false;
  auto xex = XexModule::Parse(data, &error, &devkit_key);
  if (!xex) {
    auto* logger = GetLoggerRaw(KernelCategory());
    if (logger && devkit_key) {
      // Two warnings in this order: the crash reports' log sink arms on the
      // first and takes the module's name from the second.
      logger->warn("XEX load failed with code 0x{:08X}: '{}' is encrypted with the devkit encryption key; "
                   "development images are not loaded",
                   X_STATUS_INVALID_IMAGE_FORMAT, path());
      logger->warn("Registering module: {} (refused)", ModuleName());
    } else if (logger) {
      logger->error("Cannot load '{}': {}", path(), error);
    }
    return X_STATUS_INVALID_IMAGE_FORMAT;
  }
  const uint32_t base = xex->image_base();
  const uint32_t size = xex->image_size();
  memory::BaseHeap* heap = mem->LookupHeap(base);
  if (!heap || !heap->Contains(base + size - 1)) {
    return X_STATUS_INVALID_IMAGE_FORMAT;
  }
  // An older instance of this module that still exists keeps its pages; this
  // one shares them.
  if (!kernel_state() || !kernel_state()->AcquireModuleImage(base, size)) {
    if (auto* logger = GetLoggerRaw(KernelCategory())) {
      logger->error("Cannot place '{}' at {:08X} ({} bytes)", path(), base, size);
    }
    return X_STATUS_NO_MEMORY;
  }
  std::memcpy(mem->TranslateVirtual(base), xex->image().data(), size);
  const auto& header = xex->header();
  header_address_ = mem->SystemHeapAlloc(static_cast<uint32_t>(header.size()), 0x10);
  if (header_address_) {
    std::memcpy(mem->TranslateVirtual(header_address_), header.data(), header.size());
  }
  xex_ = std::move(xex);
  image_held_ = true;
  if (!CreateLoaderRecord(base, xex_->entry_point(), size)) {
    return X_STATUS_NO_MEMORY;
  }
  return X_STATUS_SUCCESS;
}

X_STATUS UserModule::LoadFromFile(std::string_view guest_path) {
  filesystem::VirtualFileSystem* vfs = kernel_state_ ? kernel_state_->file_system() : nullptr;
  filesystem::Entry* entry = vfs ? vfs->ResolvePath(guest_path) : nullptr;
  if (!entry || entry->is_directory()) {
    return X_STATUS_NO_SUCH_FILE;
  }
  if (entry->size() > 0x20000000u) {
    return X_STATUS_INVALID_IMAGE_FORMAT;
  }
  filesystem::FilePtr file = entry->OpenForReading();
  if (!file) {
    return X_STATUS_NO_SUCH_FILE;
  }
  std::vector<uint8_t> data(static_cast<size_t>(entry->size()));
  size_t read = 0;
  const X_STATUS status = file->ReadSync(data.data(), data.size(), 0, &read);
  if (!XSucceeded(status) || read != data.size()) {
    return X_STATUS_NO_SUCH_FILE;
  }
  return LoadFromMemory(data);
}

X_STATUS UserModule::GetOptHeader(xex2_header_keys key, uint32_t* out_value) const {
  if (!xex_ || !out_value) return X_STATUS_NOT_FOUND;
  uint32_t value = 0;
  if (!xex_->GetOptHeader(key, &value)) return X_STATUS_NOT_FOUND;
  if ((key & 0xFF) > 1) {
    if (!header_address_) return X_STATUS_NOT_FOUND;
    value += header_address_;
  }
  *out_value = value;
  return X_STATUS_SUCCESS;
}

uint32_t UserModule::GetProcAddressByOrdinal(uint16_t ordinal) { return xex_ ? xex_->GetProcAddress(ordinal) : 0; }

uint32_t UserModule::GetProcAddressByName(std::string_view name) { return xex_ ? xex_->GetProcAddress(name) : 0; }

X_STATUS UserModule::LookupSection(std::string_view name, uint32_t* out_data, uint32_t* out_size) {
  if (!xex_) return X_STATUS_NOT_FOUND;
  for (const auto* list : {&xex_->resources(), &xex_->sections()}) {
    for (const XexModule::Section& section : *list) {
      if (section.name == name) {
        if (out_data) *out_data = section.address;
        if (out_size) *out_size = section.size;
        return X_STATUS_SUCCESS;
      }
    }
  }
  return X_STATUS_NOT_FOUND;
}

}  // namespace vantor::system
