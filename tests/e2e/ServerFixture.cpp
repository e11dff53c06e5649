#include "ServerFixture.h"

#include <arpa/inet.h>

#include <cctype>

namespace korvalin_e2e {

std::vector<std::string> shortOptions(uint16_t port) {
    return {"-i", "127.0.0.1", "-p", std::to_string(port)};
}

std::unique_ptr<ServerProcess> launchServer(uint16_t& port, const ServerArgs& args) {
    constexpr int ATTEMPTS = 5;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        port = pickFreeUdpPort();
        auto server = std::make_unique<ServerProcess>(KORVALIN_BINARY, args(port));
        const auto first = server->nextLine(START_TIMEOUT);
        if (!first) {
            const auto exit = server->wait(EXIT_TIMEOUT);
            if (exit.status == 1 && exit.err == "bind failed\n" && attempt < ATTEMPTS) {
                continue;  // the port was taken between the pick and the bind
            }
            ADD_FAILURE() << "server on port " << port << " did not start: status " << exit.status
                          << ", stdout \"" << exit.out << "\", stderr \"" << exit.err << "\"";
            return nullptr;
        }
        const auto second = server->nextLine(START_TIMEOUT);
        const auto third = server->nextLine(START_TIMEOUT);
        if (*first != STARTED_LINE || second != PRESS_KEY_LINE || third != std::string()) {
            ADD_FAILURE() << "unexpected start lines: \"" << *first << "\", \""
                          << second.value_or("<none>") << "\", \"" << third.value_or("<none>") << "\"";
            return nullptr;
        }
        return server;
    }
    return nullptr;
}

std::string describe(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

std::string toTag(const std::string& text) {
    const size_t line = text.find("\r\nTo: ");
    const size_t end = line == std::string::npos ? line : text.find("\r\n", line + 2);
    const size_t tag = line == std::string::npos ? line : text.rfind(";tag=", end);
    constexpr size_t LENGTH = 9;
    if (tag == std::string::npos || tag < line || end - (tag + 5) != LENGTH) {
        return "<no tag>";
    }
    const std::string value = text.substr(tag + 5, LENGTH);
    for (const char c : value) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            return "<no tag>";
        }
    }
    return value;
}

void ServerTest::SetUp() {
    _server = launchServer(_port, [this](uint16_t port) { return serverArgs(port); });
    ASSERT_NE(nullptr, _server);
}

void ServerTest::TearDown() {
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

void ServerTest::finish() {
    const auto exit = _server->stop(EXIT_TIMEOUT);
    _server.reset();
    EXPECT_FALSE(exit.overran);
    EXPECT_EQ(0, exit.status);
    EXPECT_EQ((std::vector<std::string>{"Shutting down ...", "Done!"}), exit.lines());
    EXPECT_EQ("", exit.err);
}

}  // namespace korvalin_e2e
