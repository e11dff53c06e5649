#pragma once

// The call scenarios of loadgen, for the call and memory figures of
// scripts/bench:
//   calls     pairs of phones register, then complete calls (INVITE with SDP,
//             100, 180, 200 with SDP, ACK, BYE, 200: seven datagrams) with a
//             bound on open calls: calls/s, failed calls, CPU per call of the
//             program and of loadgen, the program's sleeps
//   sessions  answered calls held open: RSS growth per open session

#include "Options.h"
#include "Report.h"

namespace loadgen {

bool callsScenario(const Options& o, Report& report);
bool sessionsScenario(const Options& o, Report& report);

}  // namespace loadgen
