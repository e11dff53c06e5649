#pragma once

// The messages the handler acts on by name: a request by its method, a
// response by the status line given here, of which only the code counts (a
// peer's "SIP/2.0 200 Answering" is OK). NOT_FOUND is the start line of the
// server's 404; OK also starts its REGISTER and SUBSCRIBE replies.

namespace KORVALIN::VOIP::SIP {

class SipMessageTypes {
public:
    static constexpr const char* const REGISTER = "REGISTER";                      // RFC 3261 §10
    static constexpr const char* const SUBSCRIBE = "SUBSCRIBE";                    // RFC 6665
    static constexpr const char* const INVITE = "INVITE";                          // RFC 3261 §13
    static constexpr const char* const CANCEL = "CANCEL";                          // RFC 3261 §9
    static constexpr const char* const REQUEST_TERMINATED =
        "SIP/2.0 487 Request Terminated";                                          // RFC 3261 §21.4.26
    static constexpr const char* const TRYING = "SIP/2.0 100 Trying";              // RFC 3261 §21.1.1
    static constexpr const char* const RINGING = "SIP/2.0 180 Ringing";            // RFC 3261 §21.1.2
    static constexpr const char* const BUSY = "SIP/2.0 486 Busy Here";             // RFC 3261 §21.4.24
    static constexpr const char* const UNAVAIALBLE =
        "SIP/2.0 480 Temporarily Unavailable";                                     // RFC 3261 §21.4.18
    static constexpr const char* const OK = "SIP/2.0 200 OK";                      // RFC 3261 §21.2.1
    static constexpr const char* const ACK = "ACK";                                // RFC 3261 §17.1.1.3
    static constexpr const char* const BYE = "BYE";                                // RFC 3261 §15
    static constexpr const char* const NOT_FOUND = "SIP/2.0 404 Not Found";        // RFC 3261 §21.4.5
};

// The start lines of the server's other answers of its own.
class SipStatusLines {
public:
    static constexpr const char* const BAD_REQUEST = "SIP/2.0 400 Bad Request";              // RFC 3261 §21.4.1
    static constexpr const char* const UNAUTHORIZED = "SIP/2.0 401 Unauthorized";            // RFC 3261 §22.2
    static constexpr const char* const FORBIDDEN = "SIP/2.0 403 Forbidden";                  // RFC 3261 §21.4.4
    static constexpr const char* const METHOD_NOT_ALLOWED = "SIP/2.0 405 Method Not Allowed";  // §21.4.6
    static constexpr const char* const PROXY_AUTHENTICATION_REQUIRED =
        "SIP/2.0 407 Proxy Authentication Required";                                         // RFC 3261 §22.3
    static constexpr const char* const REQUEST_TIMEOUT = "SIP/2.0 408 Request Timeout";    // §21.4.9
    static constexpr const char* const NO_TRANSACTION =
        "SIP/2.0 481 Call/Transaction Does Not Exist";                                       // RFC 3261 §21.4.19
    static constexpr const char* const LOOP_DETECTED = "SIP/2.0 482 Loop Detected";         // RFC 3261 §21.4.20
    static constexpr const char* const NO_SUBSCRIPTION =
        "SIP/2.0 481 Subscription does not exist";                                           // RFC 6665 §4.1.2.2
    static constexpr const char* const SERVER_ERROR = "SIP/2.0 500 Server Internal Error";  // §21.5.1
    static constexpr const char* const SERVICE_UNAVAILABLE = "SIP/2.0 503 Service Unavailable";  // §21.5.4
};

}  // namespace KORVALIN::VOIP::SIP
