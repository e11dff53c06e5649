#pragma once

// Random alphanumeric identifiers for SIP tag parameters, drawn from the C
// library's generator (the one behind rand). Each thread draws from a state
// of its own, seeded 1 as rand is when never seeded: the identifiers follow
// rand's default sequence and repeat from one run of the process to the next.
// rand itself takes a lock on every draw, which cost a REGISTER flood a few
// percent of the server's time; a state per thread needs none.

#include <cstdint>
#include <cstdlib>
#include <string>

namespace KORVALIN::UTILS {

class IDGen {
public:
    static constexpr char alphanum[] =
        "0123456789"
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        "abcdefghijklmnopqrstuvwxyz";

    // len characters of alphanum; empty for len <= 0. Each takes the next
    // value of the calling thread's sequence, modulo 62.
    static std::string GenerateID(int len) {
        std::string id;
        if (len <= 0) {
            return id;
        }
        id.reserve(static_cast<size_t>(len));
        Generator& generator = generatorOfThisThread();
        for (int i = 0; i < len; ++i) {
            id += alphanum[generator.next() % (sizeof(alphanum) - 1)];
        }
        return id;
    }

    // Starts the calling thread's sequence again from seed, as srand does
    // for rand's (tests).
    static void seed(unsigned value) { generatorOfThisThread().seed(value); }

private:
    // rand's own kind of state: 128 bytes (its TYPE_3 generator).
    class Generator {
    public:
        Generator() { ::initstate_r(1, _state, sizeof(_state), &_data); }
        Generator(const Generator&) = delete;
        Generator& operator=(const Generator&) = delete;

        int32_t next() {
            int32_t value = 0;
            ::random_r(&_data, &value);
            return value;
        }
        void seed(unsigned value) { ::srandom_r(value, &_data); }

    private:
        random_data _data{};
        char _state[128] = {};
    };

    static Generator& generatorOfThisThread() {
        thread_local Generator generator;
        return generator;
    }
};

}  // namespace KORVALIN::UTILS
