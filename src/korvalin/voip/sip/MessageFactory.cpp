#include "korvalin/voip/sip/MessageFactory.h"

#include "korvalin/voip/sip/SdpMessage.h"

#include "TextScan.h"

#include <exception>

namespace KORVALIN::VOIP::SIP {

std::optional<std::shared_ptr<SipMessage>> SipMessageFactory::createMessage(std::string message,
                                                                            sockaddr_in src) const {
    try {
        // Most datagrams never name the SDP type: they are built in place as
        // plain messages. The others are built in place as SDP messages, and
        // moved into a plain one in the rare case that their Content-Type is
        // another (an OPTIONS that accepts application/sdp).
        if (!TEXT::mentionsSdpType(message)) {
            return std::make_shared<SipMessage>(std::move(message), src);
        }
        auto sdp = std::make_shared<SipSdpMessage>(std::move(message), src);
        if (!sdp->hasSdpBody()) {
            return std::make_shared<SipMessage>(std::move(static_cast<SipMessage&>(*sdp)));
        }
        return sdp;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace KORVALIN::VOIP::SIP
