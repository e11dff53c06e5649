#pragma once

// Random alphanumeric identifiers for SIP tag parameters, drawn from the C
// library's rand(). It is never seeded here, so a fresh process repeats the
// same sequence. Receiver thread only (rand is not thread-safe).

#include <cstdlib>
#include <string>

namespace KORVALIN::UTILS {

class IDGen {
public:
    static constexpr char alphanum[] =
        "0123456789"
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        "abcdefghijklmnopqrstuvwxyz";

    // len characters of alphanum; empty for len <= 0.
    static std::string GenerateID(int len) {
        std::string id;
        if (len <= 0) {
            return id;
        }
        id.reserve(static_cast<size_t>(len));
        for (int i = 0; i < len; ++i) {
            id += alphanum[std::rand() % (sizeof(alphanum) - 1)];
        }
        return id;
    }
};

}  // namespace KORVALIN::UTILS
