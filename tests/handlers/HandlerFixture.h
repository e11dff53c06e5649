#pragma once

// Drives a RequestHandler the way the server does: received text becomes a
// message through SipMessageFactory and goes to handle(); whatever the handler
// sends is captured (destination and text) together with what it had written
// to the console up to that moment. The server listens on 127.0.0.1:5060; the
// phones are ports on 127.0.0.1 unless a test says otherwise.

#include "SipTexts.h"
#include "Sockets.h"

#include "korvalin/voip/handlers/RequestHandler.h"
#include "korvalin/voip/sip/MessageFactory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace korvalin_test {

inline constexpr const char* SERVER_IP = "127.0.0.1";
inline constexpr int SERVER_PORT = 5060;
inline constexpr const char* PHONE_IP = "127.0.0.1";

struct Peer {
    std::string ip;
    uint16_t port;

    bool operator==(const Peer& other) const { return ip == other.ip && port == other.port; }
};

inline std::ostream& operator<<(std::ostream& os, const Peer& peer) {
    return os << peer.ip << ':' << peer.port;
}

inline Peer phone(uint16_t port) { return Peer{PHONE_IP, port}; }

inline sockaddr_in addressOf(const Peer& peer) { return udpAddress(peer.port, peer.ip.c_str()); }

inline Peer peerOf(const sockaddr_in& address) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, ip, sizeof(ip));
    return Peer{ip, ntohs(address.sin_port)};
}

// One datagram the handler asked to send.
struct Sent {
    Peer to;
    std::string text;
    // The local address it is to leave from.
    std::string from;
    // What the handler had written to the console for this message before
    // sending it.
    std::string consoleBefore;
};

// The outcome of handing one received message to the handler.
struct Handled {
    // Everything written to the console while the message was handled.
    std::string console;
    std::vector<Sent> sent;
};

// The text with its start line replaced, as the 404 rule does to a message,
// and a To line without a tag given the server's: the one the 404 that was
// sent carries (sent), which must be nine letters or digits.
inline std::string notFound(const std::string& text, const std::string& sent) {
    std::string expected = withStartLine(text, "SIP/2.0 404 Not Found");
    const size_t to = expected.find("\r\nTo: ");
    const size_t toEnd = expected.find("\r\n", to + 2);
    if (expected.substr(to, toEnd - to).find(";tag=") != std::string::npos) {
        return expected;
    }
    const size_t sentTo = sent.find("\r\nTo: ");
    const size_t tagAt = sent.find(";tag=", sentTo);
    std::string tag = tagAt == std::string::npos ? "" : sent.substr(tagAt + 5, sent.find("\r\n", tagAt) - tagAt - 5);
    if (tag.size() != 9 || tag.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") !=
                               std::string::npos) {
        tag = "<nine letters or digits>";
    }
    return expected.insert(toEnd, ";tag=" + tag);
}

class HandlerTest : public ::testing::Test {
protected:
    using RequestHandler = KORVALIN::VOIP::HANDLERS::RequestHandler;
    using Session = KORVALIN::VOIP::SIP::Session;
    using SipMessage = KORVALIN::VOIP::SIP::SipMessage;

    HandlerTest() { restart(); }

    // A fresh handler with empty tables, bounded as given, and its clock back
    // at its start; with a store, the registry file it keeps.
    void restart(RequestHandler::Limits limits = RequestHandler::Limits{},
                 std::unique_ptr<KORVALIN::VOIP::SIP::RegistryStore> store = nullptr) {
        now = {};
        handler = std::make_unique<RequestHandler>(
            serverIp, SERVER_PORT,
            [this](const sockaddr_in& to, std::shared_ptr<SipMessage> message, const in_addr& from) {
                onHandled(to, std::move(message), from);
            },
            limits, [this] { return now; }, std::move(store));
    }

    // Moves the handler's clock on by `by`, then gives the handler its tick;
    // returns what the tick wrote to the console.
    std::string advance(std::chrono::milliseconds by) {
        now += by;
        testing::internal::CaptureStdout();
        handler->onTick();
        return testing::internal::GetCapturedStdout();
    }

    // The same, and what the tick sent besides what it wrote.
    Handled tick(std::chrono::milliseconds by) {
        now += by;
        _current = Handled{};
        testing::internal::CaptureStdout();
        handler->onTick();
        _current.console += testing::internal::GetCapturedStdout();
        return std::move(_current);
    }

    // Hands text, as received from `from`, to the handler.
    Handled deliver(const std::string& text, const Peer& from) { return handOver(text, from, nullptr); }

    // The same, as arrived on the server's local address `local`.
    Handled deliver(const std::string& text, const Peer& from, const std::string& local) {
        const in_addr address = ipv4(local);
        return handOver(text, from, &address);
    }

    Handled deliver(const std::string& text, uint16_t fromPort) { return deliver(text, phone(fromPort)); }

    // Registers number from 127.0.0.1:port and checks the first-registration
    // outcome.
    void registerPhone(const std::string& number, uint16_t port) {
        const Handled handled = deliver(registerRequest(number, port), port);
        EXPECT_EQ("New Client: " + number + "\n", handled.console) << "registering " << number;
        ASSERT_EQ(1u, handled.sent.size()) << "registering " << number;
        EXPECT_EQ(phone(port), handled.sent[0].to) << "registering " << number;
        EXPECT_EQ(0u, handled.sent[0].text.rfind("SIP/2.0 200 OK\r\n", 0)) << "registering " << number;
    }

    // The state of the session under exactly this Call-ID line, or "none".
    std::string sessionState(const std::string& callID) {
        const auto session = handler->getSession(callID);
        if (!session) {
            return "none";
        }
        switch ((*session)->getState()) {
            case Session::State::Invited: return "Invited";
            case Session::State::Trying: return "Trying";
            case Session::State::Ringing: return "Ringing";
            case Session::State::Connected: return "Connected";
        }
        return "unknown state";
    }

    // The address the server is started on; restart() takes it.
    std::string serverIp = SERVER_IP;
    KORVALIN::VOIP::SIP::SipMessageFactory factory;
    // The clock the registrations' lifetimes run on: it moves only when a
    // test moves it.
    std::chrono::steady_clock::time_point now{};
    std::unique_ptr<RequestHandler> handler;

private:
    // local: the address the datagram arrived on; none, handle() without it.
    Handled handOver(const std::string& text, const Peer& from, const in_addr* local) {
        const auto message = factory.createMessage(text, addressOf(from));
        EXPECT_TRUE(message.has_value()) << "the test's own message does not parse:\n" << text;
        if (!message) {
            return {};
        }
        _current = Handled{};
        testing::internal::CaptureStdout();
        try {
            if (local != nullptr) {
                handler->handle(*message, *local);
            } else {
                handler->handle(*message);
            }
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        _current.console += testing::internal::GetCapturedStdout();
        return std::move(_current);
    }

    static in_addr ipv4(const std::string& text) {
        in_addr address{};
        EXPECT_EQ(1, inet_pton(AF_INET, text.c_str(), &address)) << text;
        return address;
    }

    void onHandled(const sockaddr_in& to, std::shared_ptr<SipMessage> message, const in_addr& from) {
        // Split the capture here, so that the console lines written before
        // the send can be told from those written after it.
        _current.console += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        char fromText[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from, fromText, sizeof(fromText));
        _current.sent.push_back(Sent{peerOf(to), message->toString(), fromText, _current.console});
    }

    Handled _current;
};

}  // namespace korvalin_test
