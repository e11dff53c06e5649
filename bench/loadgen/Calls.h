#pragma once

// The call scenarios of loadgen, for the call and memory figures of
// scripts/bench:
//   calls     pairs of phones register, then complete calls (INVITE with SDP,
//             100, 180, 200 with SDP, ACK, BYE, 200: seven datagrams) with a
//             bound on open calls: calls/s, failed calls, CPU per call of the
//             program and of loadgen, the program's sleeps
//   burst     the calls again, with a datagram in flight for up to three
//             times the bound on open calls (phones that do not wait for
//             one another): calls/s and failed calls, and whether the
//             program's socket holds such a burst (the drops of every
//             scenario)
//   sessions  answered calls held open: RSS growth per open session

#include "Scenario.h"

namespace loadgen {

// Each a Scenario (Scenario.h).
Scenario callsScenario, burstScenario, sessionsScenario;

}  // namespace loadgen
