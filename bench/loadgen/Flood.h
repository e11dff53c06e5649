#pragma once

// The REGISTER scenarios of loadgen, for the flood and memory figures of
// scripts/bench:
//   flood          one number re-registering from one socket with a window
//                  of requests in flight: replies/s, latency, lost and wrong
//                  replies, CPU per request of the program and of loadgen,
//                  the program's sleeps; then, with --refgen, the same flood
//                  by the C yardstick on the same process
//   idle           REGISTERs one at a time, each 1 ms after the reply to the
//                  one before: the round trip on a program that sleeps
//                  between requests and wakes for each
//   registrations  distinct numbers, each registered once: RSS growth per
//                  registration

#include "Scenario.h"

namespace loadgen {

// Each a Scenario (Scenario.h).
Scenario floodScenario, idleScenario, registrationsScenario;

}  // namespace loadgen
