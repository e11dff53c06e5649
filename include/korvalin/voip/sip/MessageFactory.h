#pragma once

// Turns the text of a received datagram into a message: a SipSdpMessage when
// its Content-Type header is application/sdp (any case, parameters allowed),
// a plain SipMessage otherwise, or nothing when the text is not a valid
// message. Stateless.

#include "korvalin/voip/sip/Message.h"

#include <memory>
#include <optional>
#include <string>

namespace KORVALIN::VOIP::SIP {

class SipMessageFactory {
public:
    // Never throws for bad text: every rejection is the empty result.
    std::optional<std::shared_ptr<SipMessage>> createMessage(std::string message,
                                                             sockaddr_in src) const;
};

}  // namespace KORVALIN::VOIP::SIP
