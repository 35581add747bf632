/*
 * Turns a choice of data folder into a full set of storage paths and, on request, into the
 * descriptor for the next start. Planning only computes paths. A request plans first, resolves the
 * user and cache roots again with the session's overrides and keys, compares the new folder with
 * the leased one, locks and probes it, and writes the descriptor last. The inner functions throw,
 * and the two public ones turn those exceptions into the error text of the result.
 */
#include "data/location_request.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "data/guards.h"
#include "data/journal.h"
#include "data/lock.h"

namespace quenmark::data {
namespace {

Paths PlanOrThrow(const Paths& active, const Environment& environment, std::uint32_t mode,
                  const std::filesystem::path& custom_folder) {
  if (active.session_override) throw std::runtime_error("Data location is controlled by a session override");
  // Starting from a copy keeps the fields not reassigned below, such as install_descriptor, at the
  // session's values.
  Paths plan = active;
  switch (static_cast<Mode>(mode)) {
    case Mode::Custom:
      plan.data_root = ResolveAgainstBase(PathFromLocationText(Utf8Path(custom_folder)), active.working_dir);
      break;
    case Mode::Portable:
      plan.data_root = active.portable_base / "data";
      break;
    case Mode::Default:
      plan.data_root = DefaultDataRoot(environment);
      break;
    default:
      // The mode arrives as a plain integer, so values outside the enumeration end here before
      // plan.mode is set.
      throw std::runtime_error("Unknown data location mode");
  }
  plan.mode = static_cast<Mode>(mode);

  // A session whose root came from the install descriptor writes there again in any mode, so the
  // choice replaces the record that was in effect instead of adding one elsewhere.
  if (plan.mode == Mode::Portable || active.data_root_source == RootSource::InstallDescriptor) {
    plan.active_descriptor = active.install_descriptor;
  } else {
    plan.user_descriptor = UserDescriptorPath(environment);
    plan.active_descriptor = plan.user_descriptor;
  }
  plan.data_root_source = plan.active_descriptor == plan.install_descriptor ? RootSource::InstallDescriptor
                                                                            : RootSource::UserDescriptor;
  plan.config_file = plan.data_root / "quenmark.toml";
  plan.logs_dir = plan.data_root / "logs";
  plan.dlc_dir = plan.data_root / "dlc";
  plan.mods_dir = plan.data_root / "mods";
  // Set even when the planned folder is the active one; RequestOrThrow clears it in that case.
  plan.pending_source = active.data_root;
  return plan;
}

const char* ModeText(Mode mode) {
  switch (mode) {
    case Mode::Portable: return "portable";
    case Mode::Custom: return "custom";
    case Mode::Default: break;
  }
  return "default";
}

Paths RequestOrThrow(const Lease& lease, const Environment& environment, std::uint32_t mode,
                     const std::filesystem::path& custom_folder, const SessionOverrides& overrides) {
  if (!lease.lock) throw std::runtime_error("Active data lease is unavailable");
  Prepared planned = PlanLocation(lease.paths, environment, mode, custom_folder);
  if (!planned.paths) throw std::runtime_error(planned.error);
  // PlanLocation resolved these roots with empty overrides and keys; this pass applies the
  // session's own.
  planned = ResolveUserAndCacheRoots(*planned.paths, environment, overrides, lease.keys);
  if (!planned.paths) throw std::runtime_error(planned.error);
  Paths plan = std::move(*planned.paths);

  // The scope has to stay alive through the guards below, including those inside the lock and
  // descriptor calls. Roots of both records are needed, as the old and the new folder may lie
  // under different ones.
  TrustedRootsScope scope;
  CollectTrustedRoots(scope.roots(), lease.paths, environment);
  CollectTrustedRoots(scope.roots(), plan, environment);

  GuardPath(lease.paths.data_root);
  const std::filesystem::path active_folder = CanonicalPath(lease.paths.data_root);
  GuardPath(plan.data_root);
  const std::filesystem::path planned_folder = CanonicalPath(plan.data_root);
  // With /d/a active, /d/a/b is inside and /d is around, and both are refused. /d/ab is neither,
  // because whole path elements are compared. When both hold, the two paths name the same folder.
  const bool inside = IsWithin(planned_folder, active_folder);
  const bool around = IsWithin(active_folder, planned_folder);
  const bool same = inside && around;

  // Held while the folder is probed and the descriptor written: a folder that another running
  // copy uses is refused.
  std::shared_ptr<DataLock> planned_lock;
  // For the same folder the lease already holds the lock, so no second one is taken.
  if (!same) {
    if (inside || around) {
      throw std::runtime_error("Choose a data folder separate from the active folder (not a parent or child)");
    }
    planned_lock = AcquireDataLock(planned_folder);
  }
  // This creates missing folders, so a request that fails here or later can leave new empty ones
  // behind while the descriptor stays as it was.
  WriteCheck writable = EnsureWritableDirectory(plan);
  if (!writable.ok) throw std::runtime_error(writable.error);

  nlohmann::json document = {{"version", 1}, {"mode", ModeText(plan.mode)}};
  if (plan.mode == Mode::Custom) document["path"] = Utf8Path(plan.data_root);
  if (same) {
    plan.pending_source.reset();
  } else {
    document["pending_source"] = Utf8Path(lease.paths.data_root);
  }
  WriteLocationDescriptor(plan.active_descriptor, document);
  return plan;
}

}  // namespace

Prepared PlanLocation(const Paths& active, const Environment& environment, std::uint32_t mode,
                      const std::filesystem::path& custom_folder) {
  Prepared result;
  try {
    Paths plan = PlanOrThrow(active, environment, mode, custom_folder);
    return ResolveUserAndCacheRoots(plan, environment, SessionOverrides{}, StorageKeys{});
  } catch (const std::exception& failure) {
    result.error = failure.what();
  }
  return result;
}

Prepared RequestLocation(const Lease& lease, const Environment& environment, std::uint32_t mode,
                         const std::filesystem::path& custom_folder, const SessionOverrides& overrides) {
  Prepared result;
  try {
    result.paths = RequestOrThrow(lease, environment, mode, custom_folder, overrides);
  } catch (const std::exception& failure) {
    result.paths.reset();
    result.error = failure.what();
  }
  return result;
}

}  // namespace quenmark::data
