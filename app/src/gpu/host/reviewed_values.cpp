/*
 * Hands out the build's constexpr record by reference, without run-time initialization.
 */
#include "gpu/host/reviewed_values.h"

#include "build_reviewed_values.h"

namespace gpu::host {

const ReviewedValues& Reviewed() {
  static constexpr ReviewedValues values = kBuildReviewedValues;
  return values;
}

}  // namespace gpu::host
