#pragma once

// One call between a calling and a called client, with the Call-ID line of
// its INVITE (the relay keys it by that line's value). Reports each change of state on standard output.
// Receiver thread only; not locked.

#include "korvalin/voip/sip/Client.h"

#include <cstdint>
#include <memory>
#include <string>

namespace KORVALIN::VOIP::SIP {

class Session {
public:
    enum class State { Invited = 0, Trying = 1, Ringing = 2, Connected = 3 };

    // Starts in Invited without a destination; writes nothing.
    Session(std::string callID, std::shared_ptr<SipClient> src, uint32_t srcRtpPort);

    // A new state writes "New Session state: <n>"; Connected also writes
    // "Session Created between <src> and <dest>" (dest must be set). Setting
    // the current state again writes nothing.
    void setState(State state);
    // Records (or replaces) the called client and its RTP port; writes nothing.
    void setDest(std::shared_ptr<SipClient> dest, uint32_t destRtpPort);

    std::string getCallID() const { return _callID; }
    // The same without a copy; valid as long as the session.
    const std::string& callID() const noexcept { return _callID; }
    std::shared_ptr<SipClient> getSrc() const { return _src; }
    // The same without a copy; valid as long as the session.
    const std::shared_ptr<SipClient>& src() const noexcept { return _src; }
    std::shared_ptr<SipClient> getDest() const { return _dest; }
    State getState() const { return _state; }

private:
    std::string _callID;
    std::shared_ptr<SipClient> _src;
    std::shared_ptr<SipClient> _dest;
    State _state;
    uint32_t _srcRtpPort;
    uint32_t _destRtpPort;
};

}  // namespace KORVALIN::VOIP::SIP
