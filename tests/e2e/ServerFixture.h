#pragma once

// Shared pieces of the end-to-end tests: starting the built server on a free
// loopback port, awaiting datagrams and console lines with generous timeouts,
// and stopping the server with a check of its last lines and exit status.

#include "Phone.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvalin_e2e {

// Generous: the children run under the sanitizers on a loaded machine.
constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{5000};
constexpr std::chrono::milliseconds START_TIMEOUT{20000};
constexpr std::chrono::milliseconds EXIT_TIMEOUT{20000};
// How long a phone listens to show that nothing was sent to it.
constexpr std::chrono::milliseconds QUIET_WAIT{300};

const std::string STARTED_LINE = "Server has been started. Listening ...";
const std::string PRESS_KEY_LINE = "Press any key to stop.";

// Command line for a server on 127.0.0.1 and the given port.
using ServerArgs = std::function<std::vector<std::string>(uint16_t port)>;
std::vector<std::string> shortOptions(uint16_t port);

// Starts the server on a free port and reads its three start lines. A port
// that another process took in the meantime ("bind failed") is replaced by a
// new one a few times. Records a test failure and returns nothing when the
// server does not start.
std::unique_ptr<ServerProcess> launchServer(uint16_t& port, const ServerArgs& args = shortOptions);

// "127.0.0.1:<port>" of a datagram's sender.
std::string describe(const sockaddr_in& addr);

// The 9-character tag that the server appended to the To line of `text`;
// "<no tag>" when there is none of that form.
std::string toTag(const std::string& text);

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
