#pragma once

// A registered phone: its number, the address (IPv4 and UDP port, network
// byte order) its REGISTER came from, and the +sip.instance of that REGISTER's
// Contact line, if it had one. Immutable: a phone that moves is a new client.
// Shared by the registry and the sessions that refer to it.

#include <netinet/in.h>

#include <memory>
#include <string>
#include <string_view>

namespace KORVALIN::VOIP::SIP {

// Whether two IPv4 addresses are the same address and port.
inline bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) noexcept {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// An IPv4 address in dotted-decimal text ("192.168.1.21").
std::string ipText(const in_addr& address);
// An address and port as the console writes them ("192.168.1.21:5060").
std::string addressText(const sockaddr_in& address);

class SipClient {
public:
    SipClient(std::string number, sockaddr_in address);
    // instance: the +sip.instance value as the phone wrote it (RFC 5626
    // §4.1), or empty for none.
    SipClient(std::string number, sockaddr_in address, std::string_view instance,
              in_addr local = {});

    SipClient(const SipClient& other);
    SipClient& operator=(const SipClient& other);
    SipClient(SipClient&&) noexcept = default;
    SipClient& operator=(SipClient&&) noexcept = default;
    ~SipClient() = default;

    // Clients are the same phone when their numbers are equal; the addresses
    // are not compared.
    bool operator==(SipClient other) const;

    std::string getNumber() const { return _number; }
    sockaddr_in getAddress() const { return address(); }
    // number() without a copy, valid as long as the client; address() made
    // from its parts (family AF_INET).
    const std::string& number() const noexcept { return _number; }
    sockaddr_in address() const noexcept {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = _port;
        address.sin_addr = _ip;
        return address;
    }
    // The server's address that this phone sent its REGISTER to (0.0.0.0 when
    // not known).
    const in_addr& local() const noexcept { return _local; }
    // The +sip.instance value, empty when the phone sent none.
    std::string_view instance() const noexcept {
        return _instance ? std::string_view(*_instance) : std::string_view();
    }

private:
    std::string _number;
    // Held apart, so that the phones without one (most desk phones) pay only
    // the pointer.
    std::unique_ptr<const std::string> _instance;
    // The phone's address as its parts (network byte order), not as a whole
    // sockaddr_in: its eight bytes of padding would cost every registration
    // sixteen bytes of heap.
    in_addr _ip{};
    in_addr _local{};
    in_port_t _port = 0;
};

}  // namespace KORVALIN::VOIP::SIP
