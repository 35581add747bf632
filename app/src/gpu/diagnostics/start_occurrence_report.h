#pragma once
// The report of the start occurrence that ends the probe: retention checks of
// the accepted run's guest inputs, their dumps ("start-occurrence-" files in
// the frame folder), one "native-d3d-start-occurrence" journal record and the
// stop summary that "live-provenance.json" carries.

#include <cstdint>

#include "gpu/diagnostics/start_isolated.h"
#include "gpu/diagnostics/start_probe_driver.h"
#include "gpu/diagnostics/start_run.h"

namespace gpu {

// On the guest thread that completed the accepted run; `input` and `facts`
// are its last draw's.
void ReportStartOccurrence(std::uint8_t* base, const StartProbeInput& input, const StartCensusFacts& facts,
                           const StartRunAccepted& accepted, const StartIsolated& isolated);

// The stop summary (JSON members) handed to the provenance record.
std::string StartStopSummary(const StartRunAccepted& accepted, const StartIsolated& isolated, int variation);

}  // namespace gpu
