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
//   fork      the calls on a server with passwords (every phone registers
//             and calls with its number's password), in turn to callee
//             numbers on one device and on two (each device at an address
//             of its own, 127.0.0.2 and 127.0.0.3): both devices ring, the
//             first answers, the second gets the server's CANCEL and
//             answers it with 200 and 487, which the server ACKs. The
//             server only: CPU per call of each and their ratio, calls/s,
//             failed calls

#include "Scenario.h"

namespace loadgen {

// Each a Scenario (Scenario.h).
Scenario callsScenario, burstScenario, sessionsScenario, forkScenario;

}  // namespace loadgen
