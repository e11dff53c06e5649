#include "korvalin/voip/handlers/RequestHandler.h"

#include <arpa/inet.h>

#include "korvalin/utils/Console.h"
#include "korvalin/utils/IDGen.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SdpMessage.h"

#include "../sip/TextScan.h"

#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string_view>
#include <vector>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::Session;
using SIP::SipClient;
using SIP::SipMessage;
using SIP::SipMessageTypes;
using SIP::SipSdpMessage;
using UTILS::IDGen;

namespace {

constexpr int TAG_LENGTH = 9;

constexpr std::string_view SIP_VERSION = "SIP/2.0";
constexpr std::string_view RESPONSE_PREFIX = "SIP/2.0 ";
constexpr std::string_view CRLF = "\r\n";

constexpr std::string_view FORBIDDEN = "SIP/2.0 403 Forbidden";
constexpr std::string_view UNAUTHORIZED = "SIP/2.0 401 Unauthorized";
constexpr std::string_view PROXY_AUTHENTICATION_REQUIRED = "SIP/2.0 407 Proxy Authentication Required";
constexpr std::string_view METHOD_NOT_ALLOWED = "SIP/2.0 405 Method Not Allowed";
constexpr std::string_view SERVICE_UNAVAILABLE = "SIP/2.0 503 Service Unavailable";
constexpr std::string_view ALLOW =
    "Allow: INVITE, ACK, CANCEL, BYE, REGISTER, SUBSCRIBE, OPTIONS, UPDATE, INFO, REFER, NOTIFY, "
    "MESSAGE, PRACK";
constexpr std::string_view OPTIONS = "OPTIONS";
constexpr std::string_view PUBLISH = "PUBLISH";

// "200" of "SIP/2.0 200 Answering"; empty when the start line is not a status
// line with a three-digit code followed by a blank or the line's end.
std::string_view statusCode(std::string_view startLine) {
    if (startLine.substr(0, RESPONSE_PREFIX.size()) != RESPONSE_PREFIX) {
        return {};
    }
    const std::string_view code = startLine.substr(RESPONSE_PREFIX.size(), 3);
    if (code.size() != 3) {
        return {};
    }
    for (const char c : code) {
        if (c < '0' || c > '9') {
            return {};
        }
    }
    const size_t after = RESPONSE_PREFIX.size() + 3;
    if (startLine.size() > after && startLine[after] != ' ') {
        return {};
    }
    return code;
}

// A character of a method name (RFC 3261 §25.1, token).
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

// The Request-URI of "METHOD URI SIP/2.0"; empty when the start line is not
// a request line of that form.
std::string_view requestUri(std::string_view startLine) {
    const size_t methodEnd = startLine.find(' ');
    if (methodEnd == 0 || methodEnd == std::string_view::npos) {
        return {};
    }
    for (const char c : startLine.substr(0, methodEnd)) {
        if (!isTokenChar(c)) {
            return {};
        }
    }
    const size_t uriEnd = startLine.find(' ', methodEnd + 1);
    if (uriEnd == std::string_view::npos || uriEnd == methodEnd + 1 ||
        startLine.substr(uriEnd + 1) != SIP_VERSION) {
        return {};
    }
    return startLine.substr(methodEnd + 1, uriEnd - methodEnd - 1);
}

// Where the next ";" or "," of text is at or after from, or npos.
size_t nextParameterEnd(std::string_view text, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == ';' || text[i] == ',') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The value of the parameter called name (in any case) of the first contact
// of a Contact line, or nothing when it has no such parameter. The contact's
// parameters follow its URI's ">"; a URI without brackets has none of its
// own, so its parameters are the contact's (RFC 3261 §20.10).
std::optional<std::string_view> contactParameter(std::string_view contact, std::string_view name) {
    const size_t colon = contact.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = contact.substr(colon + 1);
    const size_t close = rest.find('>');
    rest.remove_prefix(close == std::string_view::npos ? 0 : close + 1);
    // A second contact after a comma is not this one's.
    for (size_t at = rest.find(';'); at != std::string_view::npos;) {
        const size_t next = nextParameterEnd(rest, at + 1);
        const std::string_view param =
            rest.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        const size_t equals = param.find('=');
        if (SIP::TEXT::equalsNoCase(SIP::TEXT::trimBlanks(param.substr(0, equals)), name)) {
            return equals == std::string_view::npos ? std::string_view()
                                                    : SIP::TEXT::trimBlanks(param.substr(equals + 1));
        }
        if (next == std::string_view::npos || rest[next] == ',') {
            break;
        }
        at = next;
    }
    return std::nullopt;
}

// The lifetime a REGISTER asks for: its Contact's expires parameter, else its
// Expires header, else the default (RFC 3261 §10.2.1.1). Zero cancels the
// registration (§10.2.2), also as "Contact: *" with "Expires: 0".
uint64_t requestedLifetime(const SipMessage& request) {
    if (const auto param = contactParameter(request.contact(), "expires")) {
        if (const auto value = SIP::TEXT::seconds(*param)) {
            return *value;
        }
    }
    if (const auto value = SIP::TEXT::seconds(SipMessage::valueOf(request.expires()))) {
        return *value;
    }
    return RequestHandler::DEFAULT_LIFETIME;
}

// The +sip.instance of the REGISTER's contact without its quotes: the
// phone's own lasting name (RFC 5626 §4.1); empty when it has none.
std::string_view instanceOf(const SipMessage& request) {
    std::string_view value = contactParameter(request.contact(), "+sip.instance").value_or(std::string_view());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Appends value in decimal.
void appendDecimal(std::string& line, unsigned value) {
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    line.append(digits, static_cast<size_t>(end - digits));
}

// Appends ";received=" and the dotted-decimal address ip (in network
// order), written here in one piece rather than through the C library's
// formatted output.
void appendReceived(std::string& line, in_addr ip) {
    constexpr std::string_view RECEIVED = ";received=";
    char text[RECEIVED.size() + INET_ADDRSTRLEN];
    char* out = std::copy(RECEIVED.begin(), RECEIVED.end(), text);
    const uint32_t address = ntohl(ip.s_addr);
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (address >> shift) & 0xFFu;
        if (part >= 100) {
            *out++ = static_cast<char>('0' + part / 100);
        }
        if (part >= 10) {
            *out++ = static_cast<char>('0' + part / 10 % 10);
        }
        *out++ = static_cast<char>('0' + part % 10);
        *out++ = '.';
    }
    line.append(text, static_cast<size_t>(out - 1 - text));  // without the last dot
}

// Appends the To line of a reply the server writes itself: "To: " and the
// request's To value, with a fresh tag of ours unless tag is false.
void appendReplyTo(std::string& text, std::string_view toLine, bool tag = true) {
    text.append("To: ").append(SipMessage::valueOf(toLine));
    if (tag) {
        text.append(";tag=").append(IDGen::GenerateID(TAG_LENGTH));
    }
}

// line := the Via line of a reply the server writes itself: "Via: " and the
// request's Via value, a bare rport parameter given the source port (RFC 3581
// §4), then ";received=" and the source IP. received carries the address the
// request came from, so that the phone learns how we see it (RFC 3261
// §18.2.1).
void writeReplyVia(std::string& line, std::string_view viaLine, const sockaddr_in& source) {
    const std::string_view value = SipMessage::valueOf(viaLine);
    line.assign("Via: ");
    // The parameters of the first Via value: each ";" up to a "," that starts
    // the next value.
    const size_t valueEnd = std::min(value.find(','), value.size());
    size_t copied = 0;
    for (size_t semi = value.find(';'), end = 0; semi < valueEnd; semi = end) {
        end = std::min(value.find(';', semi + 1), valueEnd);
        const std::string_view param = SIP::TEXT::trimBlanks(value.substr(semi + 1, end - semi - 1));
        if (SIP::TEXT::equalsNoCase(param, "rport")) {
            const size_t paramEnd = static_cast<size_t>(param.data() + param.size() - value.data());
            line.append(value, copied, paramEnd - copied).append("=");
            appendDecimal(line, ntohs(source.sin_port));
            copied = paramEnd;
            break;
        }
    }
    line.append(value.substr(copied));
    appendReceived(line, source.sin_addr);
}

}  // namespace

RequestHandler::RequestHandler(std::string serverIp, int serverPort, OnHandledEvent onHandledEvent)
    : RequestHandler(std::move(serverIp), serverPort, std::move(onHandledEvent), Limits{}) {}

RequestHandler::RequestHandler(std::string serverIp, int serverPort, OnHandledEvent onHandledEvent,
                               Limits limits, SIP::SipRegistry::Clock clock,
                               std::unique_ptr<SIP::RegistryStore> store)
    : _clock(clock ? std::move(clock) : SIP::SipRegistry::Clock(&std::chrono::steady_clock::now)),
      _limits(limits),
      _registry(_clock, limits.maxClients, std::move(store)),
      _subscriptions(
          _clock,
          [this](const sockaddr_in& dest, std::shared_ptr<SipMessage> message, const in_addr& from) {
              _onHandled(dest, std::move(message), _anyAddress ? from : _boundAddress);
          },
          [this](std::string_view number) { return _registry.find(number) != nullptr; },
          [this](std::string_view number, const Subscriptions::CallVisit& visit) { callsOf(number, visit); },
          serverPort, Subscriptions::Limits{limits.maxSubscriptions, limits.maxSubscriptionsPerAddress}),
      _onHandled(std::move(onHandledEvent)),
      _serverIp(std::move(serverIp)),
      _serverPort(serverPort),
      _contactSuffix("@" + _serverIp + ":" + std::to_string(_serverPort) + ";transport=UDP>") {
    _boundAddress.s_addr = inet_addr(_serverIp.c_str());
    _anyAddress = _boundAddress.s_addr == htonl(INADDR_ANY);
    _local = _boundAddress;
    _contactAddress = _boundAddress;
    initHandlers();
    if (_registry.hasStore()) {
        UTILS::writeLine({"Registrations restored: ", std::to_string(_registry.restore(_limits.maxClients))});
        _auth = std::make_unique<Authenticator>(_clock);
        loadAccounts();
    }
}

void RequestHandler::initHandlers() {
    const auto bind = [this](void (RequestHandler::*handler)(std::shared_ptr<SipMessage>)) {
        return [this, handler](std::shared_ptr<SipMessage> data) { (this->*handler)(std::move(data)); };
    };
    _handlers.emplace(SipMessageTypes::REGISTER, bind(&RequestHandler::OnRegister));
    _handlers.emplace(SipMessageTypes::SUBSCRIBE, bind(&RequestHandler::OnSubscribe));
    _handlers.emplace(SipMessageTypes::CANCEL, bind(&RequestHandler::OnCancel));
    _handlers.emplace(SipMessageTypes::INVITE, bind(&RequestHandler::OnInvite));
    _handlers.emplace(SipMessageTypes::TRYING, bind(&RequestHandler::OnTrying));
    _handlers.emplace(SipMessageTypes::RINGING, bind(&RequestHandler::OnRinging));
    _handlers.emplace(SipMessageTypes::BUSY, bind(&RequestHandler::OnBusy));
    _handlers.emplace(SipMessageTypes::UNAVAIALBLE, bind(&RequestHandler::OnUnavailable));
    _handlers.emplace(SipMessageTypes::OK, bind(&RequestHandler::OnOk));
    _handlers.emplace(SipMessageTypes::ACK, bind(&RequestHandler::OnAck));
    _handlers.emplace(SipMessageTypes::BYE, bind(&RequestHandler::OnBye));
    _handlers.emplace(SipMessageTypes::REQUEST_TERMINATED, bind(&RequestHandler::onReqTerminated));

    // The reason phrase of a status line is free text for people (RFC 3261
    // §7.2); peers act on the code, and so do we.
    for (const auto& [type, handler] : _handlers) {
        const std::string_view code = statusCode(type);
        if (!code.empty()) {
            _responseHandlers.emplace(code, handler);
        }
    }
}

void RequestHandler::handle(std::shared_ptr<SipMessage> request) { handle(std::move(request), _boundAddress); }

void RequestHandler::handle(std::shared_ptr<SipMessage> request, const in_addr& local) {
    _local = _anyAddress ? local : _boundAddress;
    // First of all: an answer to the server's own NOTIFY is never relayed,
    // and never refused by the gate below (the subscriber is no call's phone).
    if (takeNotifyAnswer(*request)) {
        return;
    }
    // Authentication: while numbers have passwords, nothing passes the gate
    // unchecked.
    _authenticated = false;
    if (_auth && _auth->on() && !admit(request)) {
        return;
    }
    const std::string_view type = request->type();
    if (const auto it = _handlers.find(type); it != _handlers.end()) {
        it->second(std::move(request));
        return;
    }
    if (type == SIP_VERSION || type.compare(0, RESPONSE_PREFIX.size(), RESPONSE_PREFIX) == 0) {
        // A status line; without a three-digit code it is no response at all.
        const std::string_view code = statusCode(type);
        if (code.empty()) {
            return;
        }
        if (const auto it = _responseHandlers.find(code); it != _responseHandlers.end()) {
            it->second(std::move(request));
            return;
        }
        OnOtherResponse(std::move(request));
        return;
    }
    const std::string_view uri = requestUri(request->header());
    if (uri.empty()) {
        return;
    }
    if (type == PUBLISH) {
        // We keep no presence state.
        answerServerRequest(*request, METHOD_NOT_ALLOWED);
        return;
    }
    if (type == OPTIONS && uri.find('@') == std::string_view::npos) {
        // No user part: the phone asks the server itself (a keep-alive).
        answerServerRequest(*request, SipMessageTypes::OK);
        return;
    }
    OnOtherRequest(std::move(request));
}

std::optional<std::shared_ptr<Session>> RequestHandler::getSession(const std::string& callID) {
    const auto it = _sessions.find(callID);
    if (it == _sessions.end()) {
        return std::nullopt;
    }
    return it->second.session;
}

void RequestHandler::addSession(std::shared_ptr<Session> session, std::shared_ptr<SipClient> callee) {
    if (_limits.maxSessions == 0) {
        return;
    }
    // Relaying never needs a session, so dropping one costs the call nothing
    // but its console lines.
    while (_sessions.size() >= _limits.maxSessions && _oldestSession != nullptr) {
        const SessionEntry& oldest = _oldestSession->second;
        UTILS::writeLine({"Session dropped between ", oldest.session->getSrc()->getNumber(), " and ",
                          oldest.callee->getNumber(), ": too many open sessions"});
        removeSession(_sessions.find(_oldestSession->first));
    }
    const std::string_view callID = session->callID();
    const auto [it, inserted] = _sessions.emplace(callID, SessionEntry{std::move(session), std::move(callee)});
    if (!inserted) {
        return;
    }
    SessionNode* const node = &*it;
    node->second.older = _newestSession;
    if (_newestSession != nullptr) {
        _newestSession->second.newer = node;
    } else {
        _oldestSession = node;
    }
    _newestSession = node;
}

void RequestHandler::removeSession(SessionTable::iterator it) {
    callChanged(it->first, Subscriptions::CallState::Terminated);
    SessionEntry& entry = it->second;
    if (entry.older != nullptr) {
        entry.older->second.newer = entry.newer;
    } else {
        _oldestSession = entry.newer;
    }
    if (entry.newer != nullptr) {
        entry.newer->second.older = entry.older;
    } else {
        _newestSession = entry.older;
    }
    _sessions.erase(it);
}

std::optional<std::shared_ptr<SipClient>> RequestHandler::findClient(std::string_view number) const {
    if (const auto* entry = _registry.find(number)) {
        return entry->client;
    }
    return std::nullopt;
}

void RequestHandler::registerClient(std::shared_ptr<SipClient> client, uint64_t lifetime) {
    UTILS::writeLine({"New Client: ", client->number()});
    _registry.add(std::move(client), _registry.endAfter(lifetime));
}

void RequestHandler::onTick() {
    // Writing the refreshes is a transaction of the file: twice a second is
    // often enough (see SipRegistry::saveRefreshes).
    constexpr std::chrono::milliseconds SAVE_INTERVAL{500};
    _registry.expire([this](const std::shared_ptr<SipClient>& client) {
        UTILS::writeLine({"Registration expired: ", client->number()});
        _subscriptions.presenceChanged(client->number());
    });
    const auto now = _clock();
    if (now - _lastSave >= SAVE_INTERVAL || now < _lastSave) {
        _lastSave = now;
        _registry.saveRefreshes();
    }
    _subscriptions.onTick();
    if (_auth) {
        _auth->onTick();
        // An account command on the same file, while we run: seen within a
        // second, looked for as often as the refreshes are written.
        if (_lastSave == now && _registry.hasStore() && _registry.store()->changedElsewhere()) {
            loadAccounts();
        }
    }
}

void RequestHandler::usePasswords(std::string realm, Authenticator::Accounts accounts) {
    if (!_auth) {
        _auth = std::make_unique<Authenticator>(_clock);
    }
    setPasswords(std::move(realm), std::move(accounts));
}

void RequestHandler::loadAccounts() {
    SIP::RegistryStore& store = *_registry.store();
    Authenticator::Accounts accounts;
    try {
        for (auto& account : store.accounts()) {
            accounts.emplace(std::move(account.number), std::move(account.ha1));
        }
    } catch (const SIP::RegistryStore::Error& error) {
        // The passwords in force stay so until the file can be read.
        std::cerr << error.what() << std::endl;
        return;
    }
    setPasswords(store.realm(), std::move(accounts));
}

void RequestHandler::setPasswords(std::string realm, Authenticator::Accounts accounts) {
    const size_t before = _auth->accountCount();
    std::vector<std::string> ended;
    _registry.forEach([&](const SIP::SipRegistry::Entry& entry) {
        const std::string& number = entry.client->number();
        const bool hasPassword = accounts.count(number) > 0;
        if (!hasPassword && (!accounts.empty() || _auth->hasPassword(number))) {
            ended.push_back(number);
        }
    });
    std::sort(ended.begin(), ended.end());
    _auth->setAccounts(std::move(realm), std::move(accounts));
    if (_auth->accountCount() != before) {
        if (_auth->on()) {
            UTILS::writeLine({"Authentication: on (", std::to_string(_auth->accountCount()),
                              _auth->accountCount() == 1 ? " number" : " numbers", " with a password)"});
        } else {
            UTILS::writeLine({"Authentication: off"});
        }
    }
    for (const std::string& number : ended) {
        _registry.remove(number);
        UTILS::writeLine({"Registration ended: ", number, " has no password"});
        _subscriptions.presenceChanged(number);
    }
}

bool RequestHandler::fromPhoneOf(std::string_view number, const sockaddr_in& source) const {
    const auto* entry = _registry.find(number);
    return entry != nullptr && sameAddress(entry->client->address(), source);
}

bool RequestHandler::admit(std::shared_ptr<SipMessage>& request) {
    SipMessage& message = *request;
    const sockaddr_in source = message.source();
    if (_auth->blocked(source.sin_addr)) {
        return false;
    }
    const std::string_view type = message.type();
    if (type == SIP_VERSION || type.compare(0, RESPONSE_PREFIX.size(), RESPONSE_PREFIX) == 0) {
        // A response comes from the phone that was asked: its To number's.
        return fromPhoneOf(message.toNumber(), source);
    }
    const std::string_view uri = requestUri(message.header());
    if (uri.empty()) {
        return true;  // no request: handle() drops it
    }
    const std::string_view number = message.fromNumber();
    if (type == SipMessageTypes::REGISTER) {
        const std::string_view credentials = message.headerLine("Authorization");
        const auto outcome = _auth->check(SipMessage::valueOf(credentials), type, number, source);
        if (outcome == Authenticator::Outcome::Accepted) {
            // The reply is made of the request: it does not carry the
            // credentials back.
            message.removeHeaderLine(credentials);
            _authenticated = true;
            return true;
        }
        // As the 200 OK is, the 401 is the request rewritten in one pass,
        // with the challenge as its last header line. Its Contact line names
        // the server, as the 200's does: the phone's own address is not
        // echoed back to it.
        const sockaddr_in sender = message.source();
        writeReplyVia(_viaLine, message.via(), sender);
        _toLine.clear();
        appendReplyTo(_toLine, message.to());
        message.rewrite({UNAUTHORIZED, _viaLine, _toLine, serverContact(number, _local), {}});
        message.setHeaderLine({}, _auth->challenge("WWW-Authenticate", outcome == Authenticator::Outcome::Stale));
        _onHandled(sender, std::move(request), _local);
        return false;
    }
    if (type == OPTIONS && uri.find('@') == std::string_view::npos) {
        return true;  // the server's own keep-alive answer
    }
    const bool tagged = message.to().find(";tag=") != std::string_view::npos;
    const std::string_view callId = SipMessage::valueOf(message.callID());
    if (type == SipMessageTypes::ACK) {
        const std::string_view to = message.to();
        const size_t tagAt = to.find(";tag=");
        if (tagAt != std::string_view::npos) {
            std::string_view tag = to.substr(tagAt + 5);
            tag = tag.substr(0, std::min(tag.find(';'), tag.size()));
            if (SIP::TEXT::trimBlanks(tag) == _auth->tagOf(callId)) {
                return false;  // acknowledges our own challenge or refusal
            }
        }
        if (!fromPhoneOf(number, source)) {
            return false;
        }
        removeCredentials(message);
        return true;
    }
    if (type == SipMessageTypes::SUBSCRIBE && tagged) {
        // A subscription's own subscriber refreshes or ends it unchallenged;
        // from anywhere else, a SUBSCRIBE within a subscription needs the
        // credentials of its From number, as a new one does.
        if (_subscriptions.heldBy(message)) {
            removeCredentials(message);
            return true;
        }
    } else if (type == SipMessageTypes::CANCEL || tagged) {
        if (fromPhoneOf(number, source)) {
            // A phone that keeps its credentials sends them within the call
            // too: they do not go on either.
            removeCredentials(message);
            return true;
        }
        answerWith(message, FORBIDDEN, {}, IDGen::GenerateID(TAG_LENGTH));
        return false;
    }
    const auto outcome = _auth->check(message.headerValue("Proxy-Authorization"), type, number, source);
    switch (outcome) {
        case Authenticator::Outcome::Accepted:
            // The callee never sees the caller's credentials.
            removeCredentials(message);
            return true;
        case Authenticator::Outcome::OtherNumber:
            answerWith(message, FORBIDDEN, {}, _auth->tagOf(callId));
            return false;
        default:
            answerWith(message, PROXY_AUTHENTICATION_REQUIRED,
                       _auth->challenge("Proxy-Authenticate", outcome == Authenticator::Outcome::Stale),
                       _auth->tagOf(callId));
            return false;
    }
}

void RequestHandler::removeCredentials(SipMessage& message) {
    // Bounded: each round removes one line.
    for (int lines = 0; lines < 64; ++lines) {
        const std::string_view line = message.headerLine("Proxy-Authorization");
        if (line.empty()) {
            break;
        }
        message.removeHeaderLine(line);
    }
}

void RequestHandler::answerWith(const SipMessage& request, std::string_view startLine, std::string_view line,
                                std::string_view tag) {
    const bool tagged = request.to().find(";tag=") != std::string_view::npos;
    std::string text;
    text.append(startLine).append(CRLF);
    writeReplyVia(_line, request.via(), request.source());
    text.append(_line).append(CRLF);
    text.append(request.from()).append(CRLF);
    text.append("To: ").append(SipMessage::valueOf(request.to()));
    if (!tagged) {
        text.append(";tag=").append(tag);
    }
    text.append(CRLF);
    text.append(request.callID()).append(CRLF);
    text.append(request.cSeq()).append(CRLF);
    if (!line.empty()) {
        text.append(line).append(CRLF);
    }
    text.append("Content-Length: 0\r\n\r\n");
    _onHandled(request.source(), std::make_shared<SipMessage>(std::move(text), request.source()), _local);
}

void RequestHandler::endHandle(std::string_view destNumber, std::shared_ptr<SipMessage> message) {
    // destNumber may live in message: it is not read after this line.
    if (const auto client = findClient(destNumber)) {
        const SipClient& phone = **client;
        _onHandled(phone.address(), std::move(message), _anyAddress ? phone.local() : _boundAddress);
        return;
    }
    message->setHeader(SipMessageTypes::NOT_FOUND);
    const sockaddr_in source = message->source();
    _onHandled(source, std::move(message), _local);
}

in_addr RequestHandler::serverAddressFor(std::string_view destNumber) const {
    if (!_anyAddress) {
        return _boundAddress;
    }
    // A registration whose address is not known (made without one) is told
    // the address of the message at hand.
    const auto client = findClient(destNumber);
    return client && (*client)->local().s_addr != htonl(INADDR_ANY) ? (*client)->local() : _local;
}

std::string_view RequestHandler::serverContact(std::string_view number, const in_addr& address) {
    if (address.s_addr != _contactAddress.s_addr) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof(text));
        _contactSuffix.assign("@").append(text).append(":").append(std::to_string(_serverPort));
        _contactSuffix.append(";transport=UDP>");
        _contactAddress = address;
    }
    _line.assign("Contact: <sip:").append(number).append(_contactSuffix);
    return _line;
}

void RequestHandler::OnRegister(std::shared_ptr<SipMessage> data) {
    // A copy: the message is rewritten below.
    const std::string number(data->fromNumber());
    const uint64_t lifetime = requestedLifetime(*data);
    const sockaddr_in source = data->source();

    // Who asks: the registered phone itself (a refresh, or its sign-out), the
    // same device from another address (its SIP stack restarted on another
    // port, or a phone with the same +sip.instance that moved), or anyone
    // else, who may not change a live registration.
    std::string_view startLine = SipMessageTypes::OK;
    bool signOut = false;
    // The registration began, moved or ended: its presence watchers hear of
    // it once the phone has its answer.
    bool presence = false;
    if (const auto* entry = _registry.find(number)) {
        const SipClient& registered = *entry->client;
        // With a password, the credentials say it is the owner's device.
        const bool sameDevice =
            _authenticated || registered.address().sin_addr.s_addr == source.sin_addr.s_addr ||
            (!registered.instance().empty() && registered.instance() == instanceOf(*data));
        if (!sameDevice) {
            startLine = FORBIDDEN;
            UTILS::writeLine({"Registration refused: ", number, " is registered from another address"});
        } else if (lifetime == 0) {
            signOut = true;
        } else if (!sameAddress(registered.address(), source)) {
            UTILS::writeLine({"Client moved: ", number});
            presence = true;
            _registry.replace(std::make_shared<SipClient>(number, source, instanceOf(*data), _local),
                              _registry.endAfter(lifetime));
        } else if (!_anyAddress || registered.local().s_addr == _local.s_addr) {
            _registry.renew(*entry, _registry.endAfter(lifetime));
        } else {
            // The same phone, now sending to another of our addresses: that
            // is the one it is named and sent from now on. No line.
            _registry.replace(std::make_shared<SipClient>(number, source, registered.instance(), _local),
                              _registry.endAfter(lifetime));
        }
    } else if (lifetime == 0) {
        // A sign-out of a number that is not registered: the 404 of the
        // delivery rule, to the sender.
        signOut = true;
        startLine = SipMessageTypes::NOT_FOUND;
    } else if (_registry.size() >= _limits.maxClients) {
        startLine = SERVICE_UNAVAILABLE;
    } else {
        registerClient(std::make_shared<SipClient>(number, source, instanceOf(*data), _local), lifetime);
        presence = true;
    }

    // The request itself becomes the reply, its lines rewritten in one pass.
    // The Expires line says how long the registration lasts (§10.3, step 8);
    // the rewritten lines are written in their long form whatever form the
    // phone used. The new lines are built in buffers that the handler reuses,
    // so none of them costs an allocation.
    _expiresLine.assign("Expires: ");
    appendDecimal(_expiresLine, static_cast<unsigned>(lifetime));  // at most 2^32-1
    writeReplyVia(_viaLine, data->via(), source);
    _toLine.clear();
    appendReplyTo(_toLine, data->to());
    data->rewrite({startLine, _viaLine, _toLine, serverContact(number, _local),
                   data->expires() == _expiresLine ? std::string_view() : std::string_view(_expiresLine)});

    // The registration ends before its sign-out is acknowledged (it is out of
    // the registry file by then); its line follows the reply.
    if (signOut) {
        _registry.remove(number);
    }
    // Every answer goes to the sender, whatever is registered.
    _onHandled(source, std::move(data), _local);
    if (signOut) {
        UTILS::writeLine({"unregister client: ", number});
        presence = startLine == SipMessageTypes::OK;
    }
    if (presence) {
        _subscriptions.presenceChanged(number);
    }
}

void RequestHandler::OnSubscribe(std::shared_ptr<SipMessage> data) {
    if (const auto event = Subscriptions::eventOf(*data)) {
        // The events we are the notifier of.
        const SipMessage& request = *data;
        _subscriptions.subscribe(request, *event, _local, [this, &request](const Subscriptions::Answer& answer) {
            answerSubscription(request, answer);
        });
        return;
    }
    // Any other event: we accept the subscription and keep no state for it;
    // no NOTIFY follows.
    // A line the request lacks (Contact, Content-Length) is left out: an empty
    // line would end the header section.
    std::string text;
    text.append(SipMessageTypes::OK).append(CRLF);
    writeReplyVia(_line, data->via(), data->source());
    text.append(_line).append(CRLF);
    text.append(data->from()).append(CRLF);
    appendReplyTo(text, data->to());
    text.append(CRLF);
    text.append(data->callID()).append(CRLF);
    text.append(data->cSeq()).append(CRLF);
    if (!data->contact().empty()) {
        text.append(data->contact()).append(CRLF);
    }
    text.append("Server: Sip server\r\n");
    if (!data->contentLength().empty()) {
        text.append(data->contentLength()).append(CRLF);
    }
    text.append(CRLF);
    // The reply holds the request's own Via, From, To, Call-ID and CSeq
    // lines, so it parses as the request did.
    endHandle(data->fromNumber(), std::make_shared<SipMessage>(std::move(text), data->source()));
}

void RequestHandler::OnInvite(std::shared_ptr<SipMessage> data) {
    const std::string_view caller = data->fromNumber();
    const auto src = findClient(caller);
    if (!src) {
        return;
    }
    const std::string_view callID = data->callID();
    // An INVITE to a number that is not registered is answered 404 below: no
    // call, so no session.
    if (_sessions.find(callID) == _sessions.end()) {
        if (auto callee = findClient(data->toNumber())) {
            const auto* sdp = dynamic_cast<const SipSdpMessage*>(data.get());
            const auto rtpPort = static_cast<uint32_t>(sdp ? sdp->getRtpPort() : 0);
            addSession(std::make_shared<Session>(std::string(callID), *src, rtpPort), std::move(*callee));
            callChanged(callID, Subscriptions::CallState::Trying);
        }
    }
    // The callee sends its requests within the call to us, at the address it
    // knows. (The new Contact line leaves the From and To numbers as they are.)
    data->setContact(serverContact(caller, serverAddressFor(data->toNumber())));
    // Read again: the rewrite moved the text.
    const std::string_view callee = data->toNumber();
    endHandle(callee, std::move(data));
}

void RequestHandler::OnTrying(std::shared_ptr<SipMessage> data) {
    setCallState(data->callID(), Session::State::Trying);
    replaceContactHeader(*data, data->toNumber(), serverAddressFor(data->fromNumber()));
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void RequestHandler::OnRinging(std::shared_ptr<SipMessage> data) {
    setCallState(data->callID(), Session::State::Ringing);
    // The callee's own Contact would let the caller reach it past us.
    replaceContactHeader(*data, data->toNumber(), serverAddressFor(data->fromNumber()));
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void RequestHandler::OnOk(std::shared_ptr<SipMessage> data) {
    const auto entry = _sessions.find(data->callID());
    if (entry != _sessions.end()) {
        const auto callee = findClient(data->toNumber());
        if (!callee) {
            return;
        }
        Session& session = *entry->second.session;
        const auto* sdp = dynamic_cast<const SipSdpMessage*>(data.get());
        session.setDest(*callee, static_cast<uint32_t>(sdp ? sdp->getRtpPort() : 0));
        session.setState(Session::State::Connected);
        callChanged(entry->first, Subscriptions::CallState::Confirmed);
    }
    const in_addr server = serverAddressFor(data->fromNumber());
    const std::string_view cSeq = data->cSeq();
    if (cSeq.find(SipMessageTypes::INVITE) != std::string_view::npos) {
        // The caller sends the ACK and its requests within the call to us.
        data->setContact(serverContact(data->toNumber(), server));
    } else if (cSeq.find("UPDATE") != std::string_view::npos) {
        // An UPDATE's answer refreshes the target too (RFC 3311 §5.2).
        replaceContactHeader(*data, data->toNumber(), server);
    }
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void RequestHandler::OnAck(std::shared_ptr<SipMessage> data) {
    const std::string_view callee = data->toNumber();
    endHandle(callee, std::move(data));
}

bool RequestHandler::setCallState(std::string_view callID, Session::State state) {
    const auto entry = _sessions.find(callID);
    if (entry == _sessions.end()) {
        return false;
    }
    entry->second.session->setState(state);
    // A 100 Trying makes no dialog yet; a 180 Ringing carries the callee's
    // tag, which makes an early one (RFC 4235 §3.7.1).
    callChanged(entry->first, state == Session::State::Ringing ? Subscriptions::CallState::Early
                                                               : Subscriptions::CallState::Proceeding);
    return true;
}

void RequestHandler::OnCancel(std::shared_ptr<SipMessage> data) {
    const std::string_view from = data->fromNumber();
    const std::string_view to = data->toNumber();
    endCall(data->callID(), from, to, std::string(from).append(" canceled the session."));
    endHandle(to, std::move(data));
}

void RequestHandler::onReqTerminated(std::shared_ptr<SipMessage> data) {
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void RequestHandler::OnBusy(std::shared_ptr<SipMessage> data) {
    const std::string_view from = data->fromNumber();
    const std::string_view to = data->toNumber();
    endCall(data->callID(), from, to, std::string(to).append(" is busy"));
    endHandle(from, std::move(data));
}

void RequestHandler::OnUnavailable(std::shared_ptr<SipMessage> data) {
    const std::string_view from = data->fromNumber();
    const std::string_view to = data->toNumber();
    endCall(data->callID(), from, to, std::string(to).append(" is unavailable"));
    endHandle(from, std::move(data));
}

void RequestHandler::OnBye(std::shared_ptr<SipMessage> data) {
    const std::string_view from = data->fromNumber();
    const std::string_view to = data->toNumber();
    endCall(data->callID(), to, from, {});
    endHandle(to, std::move(data));
}

void RequestHandler::OnOtherRequest(std::shared_ptr<SipMessage> data) {
    // A copy: the message is rewritten below.
    const std::string callee(data->toNumber());
    // UPDATE, NOTIFY and the like refresh the other phone's target: it must
    // stay us.
    replaceContactHeader(*data, data->fromNumber(), serverAddressFor(callee));
    endHandle(callee, std::move(data));
}

void RequestHandler::OnOtherResponse(std::shared_ptr<SipMessage> data) {
    const std::string_view code = statusCode(data->type());
    // A final refusal of a call that was never answered ends it; a refused
    // re-INVITE leaves the call as it was (RFC 3261 §14.1).
    if (code >= "300" && data->cSeq().find(SipMessageTypes::INVITE) != std::string::npos) {
        const auto entry = _sessions.find(data->callID());
        if (entry != _sessions.end() &&
            entry->second.session->getState() != Session::State::Connected) {
            const std::string_view to = data->toNumber();
            std::string reason(to);
            reason.append(" answered ").append(data->type().substr(RESPONSE_PREFIX.size()));
            endCall(data->callID(), data->fromNumber(), to, reason);
        }
    } else if (code < "200" && data->cSeq().find(SipMessageTypes::INVITE) != std::string::npos) {
        // Another provisional answer (183 Session Progress): early once the
        // callee's tag makes a dialog.
        const bool tagged = data->to().find(";tag=") != std::string_view::npos;
        callChanged(data->callID(),
                    tagged ? Subscriptions::CallState::Early : Subscriptions::CallState::Proceeding);
    }
    replaceContactHeader(*data, data->toNumber(), serverAddressFor(data->fromNumber()));
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void RequestHandler::replaceContactHeader(SipMessage& message, std::string_view number,
                                          const in_addr& address) {
    if (!message.contact().empty()) {
        message.setContact(serverContact(number, address));
    }
}

void RequestHandler::answerServerRequest(const SipMessage& request, std::string_view startLine) {
    // A tag is added only where the To line has none yet (a request within a
    // dialog already carries ours).
    const bool tagged = request.to().find(";tag=") != std::string_view::npos;
    std::string text;
    text.append(startLine).append(CRLF);
    writeReplyVia(_line, request.via(), request.source());
    text.append(_line).append(CRLF);
    text.append(request.from()).append(CRLF);
    appendReplyTo(text, request.to(), !tagged);
    text.append(CRLF);
    text.append(request.callID()).append(CRLF);
    text.append(request.cSeq()).append(CRLF);
    text.append(ALLOW).append(CRLF);
    text.append("Content-Length: 0\r\n\r\n");
    // The reply holds the request's own Via, From, To, Call-ID and CSeq
    // lines, so it parses as the request did.
    _onHandled(request.source(), std::make_shared<SipMessage>(std::move(text), request.source()), _local);
}

bool RequestHandler::takeNotifyAnswer(const SipMessage& response) {
    // Most messages are no answer to a NOTIFY: a look at the CSeq line's end
    // tells them apart.
    const std::string_view cSeq = response.cSeq();
    constexpr std::string_view NOTIFY = "NOTIFY";
    const std::string_view end = SIP::TEXT::trimBlanks(cSeq);
    if (end.size() < NOTIFY.size() || end.substr(end.size() - NOTIFY.size()) != NOTIFY) {
        return false;
    }
    return _subscriptions.takeAnswer(response);
}

void RequestHandler::answerSubscription(const SipMessage& request, const Subscriptions::Answer& answer) {
    // To the address the SUBSCRIBE came from, registered or not.
    const bool tagged = request.to().find(";tag=") != std::string_view::npos;
    std::string text;
    text.append(answer.startLine).append(CRLF);
    writeReplyVia(_line, request.via(), request.source());
    text.append(_line).append(CRLF);
    text.append(request.from()).append(CRLF);
    appendReplyTo(text, request.to(), false);
    if (!tagged && !answer.tag.empty()) {
        text.append(";tag=").append(answer.tag);
    }
    text.append(CRLF);
    text.append(request.callID()).append(CRLF);
    text.append(request.cSeq()).append(CRLF);
    if (answer.startLine == SipMessageTypes::OK) {
        text.append(serverContact(answer.number, _local)).append(CRLF);
        text.append("Expires: ");
        appendDecimal(text, answer.expires);
        text.append(CRLF);
    }
    text.append("Content-Length: 0\r\n\r\n");
    _onHandled(request.source(), std::make_shared<SipMessage>(std::move(text), request.source()), _local);
}

void RequestHandler::callChanged(std::string_view callID, Subscriptions::CallState state) {
    if (!_subscriptions.watching()) {
        return;
    }
    const auto entry = _sessions.find(callID);
    if (entry == _sessions.end()) {
        return;
    }
    const SessionEntry& call = entry->second;
    _subscriptions.callStep(SipMessage::valueOf(call.session->callID()), call.session->getSrc()->number(),
                            call.callee->number(), state);
}

void RequestHandler::callsOf(std::string_view number, const Subscriptions::CallVisit& visit) const {
    for (const auto& [callID, entry] : _sessions) {
        const bool caller = entry.session->getSrc()->number() == number;
        if (!caller && entry.callee->number() != number) {
            continue;
        }
        Subscriptions::CallState state = Subscriptions::CallState::Trying;
        switch (entry.session->getState()) {
            case Session::State::Invited: state = Subscriptions::CallState::Trying; break;
            case Session::State::Trying: state = Subscriptions::CallState::Proceeding; break;
            case Session::State::Ringing: state = Subscriptions::CallState::Early; break;
            case Session::State::Connected: state = Subscriptions::CallState::Confirmed; break;
        }
        visit(SipMessage::valueOf(callID), caller, state);
    }
}

void RequestHandler::endCall(std::string_view callID, std::string_view srcNumber,
                             std::string_view destNumber, std::string_view reason) {
    const auto entry = _sessions.find(callID);
    if (entry == _sessions.end()) {
        return;
    }
    removeSession(entry);
    UTILS::writeLine({"Session has been disconnected between ", srcNumber, " and ", destNumber,
                      reason.empty() ? std::string_view() : " because ", reason});
}

}  // namespace KORVALIN::VOIP::HANDLERS
