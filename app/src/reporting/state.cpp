/*
 * Builds the one shared record on first use; IsActive reads its initialized flag.
 */
#include "reporting/state.h"

namespace quenmark::reporting {

State& ProcessState() {
  static State state;
  return state;
}

bool IsActive() { return ProcessState().initialized.load(); }

}  // namespace quenmark::reporting
