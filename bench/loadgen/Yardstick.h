#pragma once

// The yardstick of loadgen's flood, for a reader who asks whether loadgen is
// fast enough to measure with: bench/refgen, a plain C flood (one socket, a
// window of requests in flight, one sendto and one recvfrom per reply), run
// against the same process right after loadgen's own flood.

#include "Options.h"
#include "Proc.h"
#include "Target.h"

#include <optional>

namespace loadgen {

struct YardstickRun {
    long replies = 0;
    long lost = 0;
    double seconds = 0;
    double rps = 0;
    double ownCpuMs = 0;  // refgen's utime+stime, as it reports them
    Cost cost;            // the target's
};

// Runs refgen to its end (bounded by its own time limit, and killed by its
// PID 10 s after that) and reads its one line; nothing when it did not
// report.
std::optional<YardstickRun> yardstickRun(Target& target, const Options& o);

}  // namespace loadgen
