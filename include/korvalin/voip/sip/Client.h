#pragma once

// A registered phone: its number and the address (IPv4 and UDP port, network
// byte order) its REGISTER came from. Immutable; shared by the registry and
// the sessions that refer to it.

#include <netinet/in.h>

#include <string>

namespace KORVALIN::VOIP::SIP {

class SipClient {
public:
    SipClient(std::string number, sockaddr_in address);

    // Clients are the same phone when their numbers are equal; the addresses
    // are not compared.
    bool operator==(SipClient other) const;

    std::string getNumber() const { return _number; }
    sockaddr_in getAddress() const { return _address; }
    // The same without a copy; valid as long as the client.
    const std::string& number() const noexcept { return _number; }
    const sockaddr_in& address() const noexcept { return _address; }

private:
    std::string _number;
    sockaddr_in _address;
};

}  // namespace KORVALIN::VOIP::SIP
