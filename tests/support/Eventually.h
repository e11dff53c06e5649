#pragma once

// Waiting for something that another thread or process brings about.

#include <chrono>
#include <thread>

namespace korvalin_test {

// Polls done every 10 ms until it holds or timeout has passed; whether it
// held.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace korvalin_test
