#include "korvalin/voip/sip/Client.h"

namespace KORVALIN::VOIP::SIP {

SipClient::SipClient(std::string number, sockaddr_in address)
    : _number(std::move(number)), _address(address) {}

SipClient::SipClient(std::string number, sockaddr_in address, std::string_view instance, in_addr local)
    : _number(std::move(number)),
      _address(address),
      _local(local),
      _instance(instance.empty() ? nullptr : std::make_unique<const std::string>(instance)) {}

SipClient::SipClient(const SipClient& other)
    : SipClient(other._number, other._address, other.instance(), other._local) {}

SipClient& SipClient::operator=(const SipClient& other) {
    if (this != &other) {
        *this = SipClient(other);
    }
    return *this;
}

bool SipClient::operator==(SipClient other) const { return _number == other._number; }

}  // namespace KORVALIN::VOIP::SIP
