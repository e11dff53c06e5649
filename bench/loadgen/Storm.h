#pragma once

// The registration storm of loadgen: a LAN's phones registering again all at
// once (after a power cut or a switch restart). Each of the phones has a
// socket of its own and sends one REGISTER, all of them as fast as one
// thread can send; none sends again. Figures: the phones answered, the time
// the REGISTERs took to send, and (as for every scenario) the datagrams the
// system dropped at the program's socket.

#include "Options.h"
#include "Report.h"

namespace loadgen {

// The phones of a storm.
constexpr int STORM_PHONES = 3000;

bool stormScenario(const Options& o, Report& report);

}  // namespace loadgen
