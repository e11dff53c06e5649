/*
 * Drives one child server per test: start-up stores the process and port, and the helpers then
 * match datagrams and console lines against expected text. Console output is a single stream read
 * in order, so a line a test leaves unread surfaces later, in the next line check or in the
 * shutdown comparison.
 */
#include "ServerFixture.h"

namespace korvalin_e2e {

void ServerTest::SetUp() {
    LaunchedServer launched = launchServer(
        KORVALIN_BINARY, [this](uint16_t port) { return serverArgs(port); }, CONSOLE_START_LINES, START_TIMEOUT);
    ASSERT_NE(nullptr, launched.process) << launched.error;
    _server = std::move(launched.process);
    _port = launched.port;
}

void ServerTest::TearDown() {
    // Null when start-up failed, since TearDown still runs then, or when the test already called
    // finish().
    if (_server) {
        finish();
    }
}

std::string ServerTest::awaitAt(const Phone& phone) {
    const auto d = phone.receive(RECEIVE_TIMEOUT);
    if (!d) {
        ADD_FAILURE() << "no datagram reached the phone on port " << phone.port();
        return {};
    }
    // Replies and relays all leave from the listening socket.
    EXPECT_EQ("127.0.0.1:" + std::to_string(_port), describe(d->source)) << d->text;
    return d->text;
}

void ServerTest::expectQuiet(const Phone& phone) {
    const auto d = phone.receive(QUIET_WAIT);
    EXPECT_FALSE(d.has_value()) << "unexpected datagram at phone port " << phone.port() << ":\n"
                                << (d ? d->text : std::string());
}

void ServerTest::expectLine(const std::string& line) {
    const auto got = _server->nextLine(RECEIVE_TIMEOUT);
    EXPECT_EQ(line, got.value_or("<no line>"));
}

void ServerTest::registerPhone(const Phone& phone, const std::string& number) {
    send(phone, registerRequest(number, phone.port()));
    const std::string reply = awaitAt(phone);
    // The server draws the tag, so it is taken from the reply itself; all other text must match
    // exactly.
    EXPECT_EQ(registerReply(number, phone.port(), _port, serverTag(reply)), reply);
    expectLine("New Client: " + number);
}

void ServerTest::finish() {
    const auto exit = _server->stop(EXIT_TIMEOUT);
    // Cleared before the checks so that TearDown does not stop the server a second time.
    _server.reset();
    EXPECT_FALSE(exit.overran);
    EXPECT_EQ(0, exit.status);
    EXPECT_EQ((std::vector<std::string>{SHUTTING_DOWN_LINE, DONE_LINE}), exit.lines());
    EXPECT_EQ("", exit.err);
}

}  // namespace korvalin_e2e
