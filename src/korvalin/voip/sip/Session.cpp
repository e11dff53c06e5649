/*
 * Holds one call's state, its two parties and their RTP ports; setDest has to come before
 * setState(State::Connected), which reads the second party's number.
 */
#include "korvalin/voip/sip/Session.h"

#include "korvalin/utils/Console.h"

#include <string>

namespace KORVALIN::VOIP::SIP {

Session::Session(std::string callID, std::shared_ptr<SipClient> src, uint32_t srcRtpPort)
    : _callID(std::move(callID)),
      _src(std::move(src)),
      _state(State::Invited),
      _srcRtpPort(srcRtpPort),
      _destRtpPort(0) {}

void Session::setState(State state) {
    // Setting the present state again prints nothing, so the lines below mark real changes only.
    if (state == _state) {
        return;
    }
    _state = state;
    UTILS::writeLine({"New Session state: ", std::to_string(static_cast<int>(_state))});
    if (_state == State::Connected) {
        UTILS::writeLine({"Session Created between ", _src->getNumber(), " and ", _dest->getNumber()});
    }
}

void Session::setDest(std::shared_ptr<SipClient> dest, uint32_t destRtpPort) {
    _dest = std::move(dest);
    _destRtpPort = destRtpPort;
}

}  // namespace KORVALIN::VOIP::SIP
