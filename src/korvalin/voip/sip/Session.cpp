#include "korvalin/voip/sip/Session.h"

#include <iostream>

namespace KORVALIN::VOIP::SIP {

Session::Session(std::string callID, std::shared_ptr<SipClient> src, uint32_t srcRtpPort)
    : _callID(std::move(callID)),
      _src(std::move(src)),
      _state(State::Invited),
      _srcRtpPort(srcRtpPort),
      _destRtpPort(0) {}

void Session::setState(State state) {
    if (state == _state) {
        return;
    }
    _state = state;
    std::cout << "New Session state: " << static_cast<int>(_state) << std::endl;
    if (_state == State::Connected) {
        std::cout << "Session Created between " << _src->getNumber() << " and "
                  << _dest->getNumber() << std::endl;
    }
}

void Session::setDest(std::shared_ptr<SipClient> dest, uint32_t destRtpPort) {
    _dest = std::move(dest);
    _destRtpPort = destRtpPort;
}

}  // namespace KORVALIN::VOIP::SIP
