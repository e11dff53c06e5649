#pragma once

// The adaptive pause of loadgen's saturated runs (the flood and the calls).
// The generator never waits on its sockets: each pass it sends what is due,
// sleeps this pause, then takes every reply that has come without blocking.
// The pause adapts so that about half of what was out comes back in one pass:
// the program under test always has datagrams queued and never sleeps, its
// sends never pay for waking the generator, and the generator pays one sleep
// and a few batched calls per half window.

#include <time.h>

#include <algorithm>

namespace loadgen {

class AdaptivePause {
public:
    void sleep() const {
        const timespec pause{0, static_cast<long>(_us * 1000)};
        ::nanosleep(&pause, nullptr);
    }

    // out: datagrams in flight before the pause; got: how many came back.
    void adapt(long out, long got) {
        if (2 * got > out + out / 2) _us *= 0.8;
        else if (2 * got < out / 2) _us *= 1.25;
        _us = std::clamp(_us, 2.0, 2000.0);
    }

private:
    double _us = 20;
};

}  // namespace loadgen
