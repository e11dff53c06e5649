#include "korvalin/voip/sip/MessageFactory.h"

#include "korvalin/voip/sip/SdpMessage.h"

#include <exception>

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
    return message.find(SDP_CONTENT_TYPE) != std::string::npos;
}

}  // namespace KORVALIN::VOIP::SIP
