#include "korvalin/voip/sip/MessageFactory.h"

#include "korvalin/voip/sip/SdpMessage.h"

#include <cstring>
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
    // The same as message.find(SDP_CONTENT_TYPE), but it goes from "/" to "/"
    // (a few per message) instead of from "a" to "a" (dozens).
    const std::string_view type(SDP_CONTENT_TYPE);
    const size_t slash = type.find('/');
    const char* const text = message.data();
    const size_t size = message.size();
    for (size_t at = slash; at < size;) {
        const void* found = std::memchr(text + at, '/', size - at);
        if (found == nullptr) {
            return false;
        }
        at = static_cast<size_t>(static_cast<const char*>(found) - text);
        if (size - (at - slash) >= type.size() &&
            std::memcmp(text + at - slash, type.data(), type.size()) == 0) {
            return true;
        }
        ++at;
    }
    return false;
}

}  // namespace KORVALIN::VOIP::SIP
