#pragma once

// Datagrams the system dropped at the socket of the program under test
// because its receive buffer was full (/proc/net/udp), for every scenario:
// measure() notes each run's figure, and main adds one row per scenario.

#include "Report.h"

#include <string>

namespace loadgen {

// Notes a run's drops (-1: the socket was not found).
void noteDrops(Role role, long drops);

// Adds "<scenario>.drops" ("<scenario>: dropped at the socket") from the runs
// noted since the last call, and forgets them; nothing when none was noted.
void addDropsRow(Report& report, const std::string& scenario);

}  // namespace loadgen
