#pragma once

// The running service: the UDP endpoint, the request handler and the message
// factory, joined by two callbacks. Constructed, stopped and destroyed on the
// main thread; every datagram is handled on the endpoint's receiver thread.

#include "korvalin/voip/handlers/RequestHandler.h"
#include "korvalin/voip/sip/MessageFactory.h"
#include "korvalin/voip/udp/Server.h"

#include <netinet/in.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace KORVALIN::VOIP::SIP {

class SipServer {
public:
    // Binds ip:port (the process ends with status 1 when that fails) and starts
    // reception once the handler is complete: with a registry store, once it
    // has restored the registrations the store holds.
    SipServer(std::string ip, int port, std::unique_ptr<RegistryStore> registry = nullptr);
    // Stops reception first, so that no callback outlives the handler.
    ~SipServer();

    SipServer(const SipServer&) = delete;
    SipServer& operator=(const SipServer&) = delete;

    // Ends reception: the datagram being handled is handled to its end (its
    // line written, its reply sent), no other is received, and no log line
    // of the receiver thread follows. Returns once that is so; later calls do
    // nothing. The server answers nothing afterwards.
    void stopReceiving();

    // The path of one datagram: the factory makes a message of data, which
    // goes to handle. Text that is no valid message is dropped without a
    // word. A failure on the way (an exception from the factory or from
    // handle) ends neither the receiver thread nor the process: it is written
    // as one line to standard error, naming src, and the datagram is dropped.
    template <typename Handle>
    static void handleDatagram(const SipMessageFactory& factory, std::string data, const sockaddr_in& src,
                               Handle&& handle) noexcept;

    // The handler's tick, about ten times a second (lapsed registrations,
    // refreshes to write, the forks' and the NOTIFYs' timers), contained like a datagram: a failure is one line on standard
    // error, "Failed to end lapsed registrations: <what>", and the receiver
    // thread goes on.
    template <typename Tick>
    static void handleTick(Tick&& tick) noexcept;

private:
    void onNewMessage(std::string data, const sockaddr_in& src, const in_addr& local);
    void onHandled(const sockaddr_in& dest, std::shared_ptr<SipMessage> message, const in_addr& from);

    // "Failed to handle a datagram from <ip>:<port>: <what>" on standard
    // error, in one write.
    static void reportFailure(const sockaddr_in& src, const char* what) noexcept;
    static void reportTickFailure(const char* what) noexcept;

    UDP::UdpServer _socket;
    HANDLERS::RequestHandler _handler;
    SipMessageFactory _messagesFactory;
};

template <typename Handle>
void SipServer::handleDatagram(const SipMessageFactory& factory, std::string data, const sockaddr_in& src,
                               Handle&& handle) noexcept {
    try {
        if (auto message = factory.createMessage(std::move(data), src)) {
            std::forward<Handle>(handle)(std::move(*message));
        }
    } catch (const std::exception& e) {
        reportFailure(src, e.what());
    } catch (...) {
        reportFailure(src, "an exception of unknown type");
    }
}

template <typename Tick>
void SipServer::handleTick(Tick&& tick) noexcept {
    try {
        std::forward<Tick>(tick)();
    } catch (const std::exception& e) {
        reportTickFailure(e.what());
    } catch (...) {
        reportTickFailure("an exception of unknown type");
    }
}

}  // namespace KORVALIN::VOIP::SIP
