#pragma once

// The fixture of the end-to-end tests: the built server started on a free
// loopback port for each test, datagrams and console lines awaited with
// generous timeouts, and a stop that checks the server's last lines and exit
// status.

#include "Phone.h"
#include "ServerProcess.h"
#include "SipTexts.h"
#include "Sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvalin_e2e {

using namespace korvalin_test;

// Generous: the children run under the sanitizers on a loaded machine.
constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{5000};
constexpr std::chrono::milliseconds START_TIMEOUT{20000};
constexpr std::chrono::milliseconds EXIT_TIMEOUT{20000};
// How long a phone listens to show that nothing was sent to it.
constexpr std::chrono::milliseconds QUIET_WAIT{300};

// A server started for each test and stopped after it. Every datagram that a
// phone receives is checked to come from the server's listening port, and the
// console must end with exactly the two shutdown lines after the lines the
// test consumed.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    uint16_t serverPort() const { return _port; }

    void send(const Phone& phone, const std::string& text) const { phone.send(_port, text); }

    // The next datagram at `phone`; empty text (and a failure) when none comes.
    std::string awaitAt(const Phone& phone);

    // Nothing reaches `phone` within QUIET_WAIT.
    void expectQuiet(const Phone& phone);

    // The next console line is `line`.
    void expectLine(const std::string& line);

    // Registers `number` from `phone` and checks the first-registration reply
    // and console line.
    void registerPhone(const Phone& phone, const std::string& number);

    // Closes the server's standard input and checks that it ends with the
    // shutdown lines only, status 0 and nothing on standard error.
    void finish();

    // How the server is started; a test fixture may override it.
    virtual std::vector<std::string> serverArgs(uint16_t port) const { return shortOptions(port); }

private:
    std::unique_ptr<ServerProcess> _server;
    uint16_t _port = 0;
};

}  // namespace korvalin_e2e
