#include "vantor/system/xam/content_manager.h"

namespace vantor::system::xam {

ContentManager::ContentManager(KernelState* kernel_state, std::filesystem::path root, uint32_t title_id)
    : kernel_state_(kernel_state), root_(std::move(root)), title_id_(title_id) {}

ContentManager::~ContentManager() = default;

}  // namespace vantor::system::xam
