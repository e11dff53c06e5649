#include "korvalin/voip/sip/Client.h"

namespace KORVALIN::VOIP::SIP {

SipClient::SipClient(std::string number, sockaddr_in address)
    : _number(std::move(number)), _address(address) {}

bool SipClient::operator==(SipClient other) const { return _number == other._number; }

}  // namespace KORVALIN::VOIP::SIP
