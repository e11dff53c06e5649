/*
 * Writes IPv4 addresses as text and implements copying and comparing of SipClient, which holds its
 * instance string through a unique pointer.
 */
#include "korvalin/voip/sip/Client.h"

#include <arpa/inet.h>

namespace KORVALIN::VOIP::SIP {

std::string ipText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

std::string addressText(const sockaddr_in& address) {
    return ipText(address.sin_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

SipClient::SipClient(std::string number, sockaddr_in address)
    : _number(std::move(number)), _ip(address.sin_addr), _port(address.sin_port) {}

SipClient::SipClient(std::string number, sockaddr_in address, std::string_view instance, in_addr local)
    : _number(std::move(number)),
      _instance(instance.empty() ? nullptr : std::make_unique<const std::string>(instance)),
      _ip(address.sin_addr),
      _local(local),
      _port(address.sin_port) {}

// The instance pointer cannot be copied, so the delegated constructor gives the copy its own
// string.
SipClient::SipClient(const SipClient& other)
    : SipClient(other._number, other.address(), other.instance(), other._local) {}

// Assigning the temporary relies on a move assignment; with this operator alone it would recurse
// without end.
SipClient& SipClient::operator=(const SipClient& other) {
    if (this != &other) {
        *this = SipClient(other);
    }
    return *this;
}

// The number alone decides: the same number at another address is equal.
bool SipClient::operator==(SipClient other) const { return _number == other._number; }

}  // namespace KORVALIN::VOIP::SIP
