#pragma once

// The SIPp scenario of loadgen, for the low-load figures of scripts/bench:
// calls at a fixed moderate rate (200 calls/s by default) driven by SIPp with
// the answered-call scenarios of the interop tests, where the server is not
// saturated and sleeps and wakes for its datagrams, as in service. Server and
// baseline only: a reflector cannot answer a call.

#include "Options.h"
#include "Report.h"

namespace loadgen {

bool sippScenario(const Options& o, Report& report);

}  // namespace loadgen
