#include "korvalin/voip/sip/Server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

namespace KORVALIN::VOIP::SIP {

SipServer::SipServer(std::string ip, int port, std::unique_ptr<RegistryStore> registry)
    : _socket(ip, port,
              [this](std::string data, const sockaddr_in& src, const in_addr& local) {
                  onNewMessage(std::move(data), src, local);
              },
              // The handler ends lapsed registrations between two datagrams.
              [this] { handleTick([this] { _handler.onTick(); }); }),
      _handler(ip, port,
               [this](const sockaddr_in& dest, std::shared_ptr<SipMessage> message, const in_addr& from) {
                   onHandled(dest, std::move(message), from);
               },
               HANDLERS::RequestHandler::Limits{}, {}, std::move(registry)) {
    // Datagrams that arrived since the bind wait in the socket until now.
    _socket.startReceive();
}

SipServer::~SipServer() { _socket.closeServer(); }

void SipServer::stopReceiving() { _socket.closeServer(); }

void SipServer::onNewMessage(std::string data, const sockaddr_in& src, const in_addr& local) {
    // On 0.0.0.0 the address the datagram was sent to is the server's own
    // address for it (the handler names it and sends from it).
    handleDatagram(_messagesFactory, std::move(data), src, [this, &local](std::shared_ptr<SipMessage> message) {
        _handler.handle(std::move(message), local);
    });
}

void SipServer::onHandled(const sockaddr_in& dest, std::shared_ptr<SipMessage> message, const in_addr& from) {
    // From the local address the handler chose (used only when the socket is
    // bound to every address). A failed send is neither retried nor reported.
    // A message that no one else holds gives its text to the send, which then
    // need not copy it.
    if (message.use_count() == 1) {
        _socket.sendOwned(dest, message->releaseText(), from);
    } else {
        _socket.send(dest, message->text(), from);
    }
}

namespace {

// Writes one line to standard error, made without allocating so that a
// report cannot fail in turn; a long reason is cut, the line end kept.
template <typename... Args>
void writeErrorLine(const char* format, Args... args) noexcept {
    char line[512];
    int n = std::snprintf(line, sizeof(line), format, args...);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) >= sizeof(line)) {
        n = sizeof(line) - 1;
        line[n - 1] = '\n';
    }
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, static_cast<size_t>(n));
}

}  // namespace

void SipServer::reportFailure(const sockaddr_in& src, const char* what) noexcept {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &src.sin_addr, ip, sizeof(ip));
    writeErrorLine("Failed to handle a datagram from %s:%u: %s\n", ip, static_cast<unsigned>(ntohs(src.sin_port)),
                   what);
}

void SipServer::reportTickFailure(const char* what) noexcept {
    writeErrorLine("Failed to end lapsed registrations: %s\n", what);
}

}  // namespace KORVALIN::VOIP::SIP
