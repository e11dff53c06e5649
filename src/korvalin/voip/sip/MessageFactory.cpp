#include "korvalin/voip/sip/MessageFactory.h"

#include "korvalin/voip/sip/SdpMessage.h"

#include "TextScan.h"

#include <exception>
#include <string_view>

namespace KORVALIN::VOIP::SIP {

std::optional<std::shared_ptr<SipMessage>> SipMessageFactory::createMessage(std::string message,
                                                                            sockaddr_in src) const {
    try {
        if (containsSdp(message)) {
            return std::make_shared<SipSdpMessage>(std::move(message), src);
        }
        return std::make_shared<SipMessage>(std::move(message), src);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool SipMessageFactory::containsSdp(const std::string& message) const {
    const std::string_view type(SDP_CONTENT_TYPE);
    return TEXT::containsAnchored(message, type, type.find('/'));
}

}  // namespace KORVALIN::VOIP::SIP
