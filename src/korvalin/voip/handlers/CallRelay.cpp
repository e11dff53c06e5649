#include "korvalin/voip/handlers/CallRelay.h"

#include "korvalin/utils/Console.h"
#include "korvalin/voip/handlers/Registrar.h"
#include "korvalin/voip/handlers/Replies.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SdpMessage.h"
#include "korvalin/voip/sip/SipText.h"

#include "../sip/TextScan.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::sameAddress;

using SIP::Session;
using SIP::SipClient;
using SIP::SipMessage;
using SIP::SipMessageTypes;
using SIP::SipSdpMessage;
namespace TEXT = SIP::TEXT;

namespace {

// The status code of a response as a number; 0 for none.
uint16_t codeOf(const SipMessage& response) {
    const std::string_view code = TEXT::statusCode(response.type());
    return code.empty() ? 0 : static_cast<uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

// Whether branch is the one whose 2xx the sender heard first.
bool isPrimary(const Forks::Fork& fork, const Forks::Branch& branch) {
    return fork.primary >= 0 && &branch == &fork.branches[static_cast<size_t>(fork.primary)];
}

// Whether response is a 3xx: its Contact lines are where to go.
bool isRedirection(const SipMessage& response) {
    const std::string_view code = TEXT::statusCode(response.type());
    return !code.empty() && code[0] == '3';
}

// The key of a message's call: its Call-ID value, whatever form the line
// had (RFC 3261 §7.3.3). (SipMessage::valueOf's rule, for the one line each
// message of a call is looked up by.)
std::string_view callKey(const SipMessage& message) {
    const std::string_view line = message.callID();
    const void* colon = std::memchr(line.data(), ':', line.size());
    if (colon == nullptr) {
        return {};
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(colon) - line.data()) + 1;
    size_t end = line.size();
    while (at < end && (line[at] == ' ' || line[at] == '\t')) {
        ++at;
    }
    while (end > at && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
        --end;
    }
    return line.substr(at, end - at);
}

// What a CANCEL's top Via must match: the INVITE's top Via value, by its hash
// (the CANCEL carries a copy of it, RFC 3261 §9.1).
size_t viaKey(const SipMessage& request) { return std::hash<std::string_view>()(SipMessage::valueOf(request.via())); }

// The host (and port) of a sip: URI, without parameters; empty when it has
// no user part.
std::string_view hostOf(std::string_view uri) {
    const size_t at = uri.find('@');
    if (at == std::string_view::npos) {
        return {};
    }
    const std::string_view host = uri.substr(at + 1);
    return host.substr(0, std::min(host.find_first_of(";?>"), host.size()));
}

// The RTP port of the message's SDP body; 0 without one.
uint32_t rtpPortOf(const SipMessage& message) {
    const auto* sdp = dynamic_cast<const SipSdpMessage*>(&message);
    return static_cast<uint32_t>(sdp ? sdp->getRtpPort() : 0);
}

}  // namespace

CallRelay::CallRelay(Registrar& registrar, Replies& replies, Subscriptions& subscriptions, Forks::Clock clock,
                     size_t maxSessions)
    : _registrar(registrar),
      _replies(replies),
      _subscriptions(subscriptions),
      _forks(replies, std::move(clock), std::min(maxSessions, Forks::MAX_FORKS)),
      _maxSessions(maxSessions) {}

std::optional<std::shared_ptr<Session>> CallRelay::getSession(std::string_view callID) const {
    // A Call-ID line in either form, or its value alone.
    std::string_view key = callID;
    if (const size_t colon = callID.find(':'); colon != std::string_view::npos) {
        std::string_view name = TEXT::trimBlanks(callID.substr(0, colon));
        const auto is = [&name](std::string_view header) {
            return name.size() == header.size() &&
                   std::equal(name.begin(), name.end(), header.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                   });
        };
        if (is("call-id") || is("i")) {
            key = SipMessage::valueOf(callID);
        }
    }
    const auto it = _sessions.find(key);
    if (it == _sessions.end()) {
        return std::nullopt;
    }
    return it->second.session;
}

void CallRelay::addSession(std::shared_ptr<Session> session, std::shared_ptr<SipClient> callee,
                           const SipMessage& invite) {
    if (_maxSessions == 0) {
        return;
    }
    // Relaying never needs a session, so dropping one costs the call nothing
    // but its console lines.
    while (_sessions.size() >= _maxSessions && _oldestSession != nullptr) {
        const SessionEntry& oldest = _oldestSession->second;
        UTILS::writeLine({"Session dropped between ", oldest.session->getSrc()->getNumber(), " and ",
                          oldest.callee->getNumber(), ": too many open sessions"});
        removeSession(_sessions.find(_oldestSession->first));
    }
    const std::string_view callID = SipMessage::valueOf(session->callID());
    const auto [it, inserted] = _sessions.try_emplace(callID);
    if (!inserted) {
        return;
    }
    it->second.session = std::move(session);
    it->second.callee = std::move(callee);
    // What a CANCEL of the INVITE must match (RFC 3261 §9.2).
    it->second.inviteCSeq = TEXT::cSeqNumber(invite.cSeq());
    it->second.inviteVia = viaKey(invite);
    it->second.callerTag = std::string(TEXT::tagOf(invite.from()));
    SessionNode* const node = &*it;
    node->second.older = _newestSession;
    if (_newestSession != nullptr) {
        _newestSession->second.newer = node;
    } else {
        _oldestSession = node;
    }
    _newestSession = node;
}

void CallRelay::removeSession(SessionTable::iterator it) {
    callChanged(it->first, Subscriptions::CallState::Terminated);
    SessionEntry& entry = it->second;
    if (entry.answered && entry.answered != entry.callee) {
        // Its BYE's answer is still to come, and a copy of the BYE may be
        // (a number's other devices are not in the call). No more records than sessions
        // are kept: a full table drops the lapsed ones (at most once a
        // second), else any one.
        const Forks::Time now = _forks.now();
        if (_ended.size() >= std::max<size_t>(_maxSessions, 1)) {
            if (now >= _endedSweep) {
                _endedSweep = now + std::chrono::seconds(1);
                for (auto ended = _ended.begin(); ended != _ended.end();) {
                    ended = ended->second.until <= now ? _ended.erase(ended) : std::next(ended);
                }
            }
            if (_ended.size() >= std::max<size_t>(_maxSessions, 1)) {
                _ended.erase(_ended.begin());
            }
        }
        _ended.insert_or_assign(std::string(it->first),
                                EndedCall{entry.answered, std::string(entry.callee->number()),
                                          now + std::chrono::seconds(32)});
    }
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

void CallRelay::endHandle(std::string_view destNumber, std::shared_ptr<SipMessage> message) {
    // destNumber may live in message: it is read before the message moves.
    const auto device = deviceFor(destNumber, *message);
    deliver(device, std::move(message));
}

std::shared_ptr<SipClient> CallRelay::deviceFor(std::string_view number, const SipMessage& message) const {
    if ((_routing.any() || _targeted) && !_sessions.empty()) {
        // A routed call's number called is the device that answered for it.
        // (What that device sends goes to the other party, even when both
        // sides have one number: a Replaces sent to the sender's own.)
        const auto entry = _sessions.find(callKey(message));
        if (entry != _sessions.end() && entry->second.answered && entry->second.callee->number() == number &&
            entry->second.answered->number() != number &&
            !sameAddress(message.source(), entry->second.answered->address())) {
            const SipClient& answered = *entry->second.answered;
            auto device = _registrar.deviceAt(answered.number(), answered.address());
            return device ? device : entry->second.answered;
        }
        // The answer to the BYE of one that ended.
        if (entry == _sessions.end()) {
            if (const EndedCall* ended = endedCall(callKey(message));
                ended != nullptr && ended->callee == number && ended->answered->number() != number &&
                !sameAddress(message.source(), ended->answered->address())) {
                auto device = _registrar.deviceAt(ended->answered->number(), ended->answered->address());
                return device ? device : ended->answered;
            }
        }
    }
    if (!_registrar.severalDevicesAnywhere()) {
        auto client = _registrar.findClient(number);
        return client ? std::move(*client) : nullptr;
    }
    const auto devices = _registrar.devicesOf(number);
    if (devices.empty()) {
        return nullptr;
    }
    if (devices.size() == 1) {
        return devices[0]->client;
    }
    // Several devices. A response goes to the device that sent the request,
    // as its Via says.
    if (TEXT::isResponseType(message.type())) {
        if (const auto sender = TEXT::viaAddress(message.via())) {
            if (auto device = _registrar.deviceAt(number, *sender)) {
                return device;
            }
        }
        // A phone that got the request from the server notes the server's
        // address as where it came from (received, rport): the sent-by as
        // the sending device wrote it still names it.
        if (const auto written = TEXT::viaAddress(message.via(), true)) {
            if (auto device = _registrar.deviceAt(number, *written)) {
                return device;
            }
        }
    }
    // Else the one on the message's call, if it is still one of the
    // number's.
    if (const auto entry = _sessions.find(callKey(message)); entry != _sessions.end()) {
        const Session& session = *entry->second.session;
        const std::shared_ptr<SipClient>& src = session.getSrc();
        const std::shared_ptr<SipClient>& dest = entry->second.answered ? entry->second.answered : entry->second.callee;
        const bool fromCaller = sameAddress(message.source(), src->address());
        for (const SipClient* party : {fromCaller ? dest.get() : src.get(), fromCaller ? src.get() : dest.get()}) {
            if (party != nullptr && party->number() == number) {
                if (auto device = _registrar.deviceAt(number, party->address())) {
                    return device;
                }
            }
        }
    }
    // Else the one that answered a call that has just ended (a copy of its
    // BYE, its first one lost).
    if (const EndedCall* ended = endedCall(callKey(message));
        ended != nullptr && ended->answered->number() == number &&
        !sameAddress(message.source(), ended->answered->address())) {
        if (auto device = _registrar.deviceAt(number, ended->answered->address())) {
            return device;
        }
    }
    // Else the one refreshed last, as the registry finds a number's device.
    auto latest = _registrar.findClient(number);
    return latest ? std::move(*latest) : nullptr;
}

void CallRelay::deliver(const std::shared_ptr<SipClient>& device, std::shared_ptr<SipMessage> message) {
    if (device) {
        _replies.send(device->address(), std::move(message), device->local());
        return;
    }
    // An ACK is never answered (RFC 3261 §17.1.1.2): a phone that ACKs each
    // 404 and a server that answered each ACK would keep each other busy.
    if (message->type() == SipMessageTypes::ACK) {
        return;
    }
    _replies.notFound(std::move(message));
}

void CallRelay::OnInvite(std::shared_ptr<SipMessage> data) {
    const std::string_view caller = data->fromNumber();
    // The calling device: the one of the caller's number that sent it.
    auto src = _registrar.deviceAt(caller, data->source());
    if (!src) {
        const auto any = _registrar.findClient(caller);
        if (any) {
            src = *any;
        } else if (!(TEXT::hasTag(data->to()) && fromRoutedDevice(*data))) {
            // (A re-INVITE of the device that answered for a group, a
            // forwarded number or a pickup carries that number, which has no
            // device of its own: it goes on within its call.)
            return;
        }
    }
    const std::string_view callID = callKey(*data);
    const bool newCall = _sessions.find(callID) == _sessions.end();
    if (newCall && _maxSessions > 0 && TEXT::hasTag(data->to()) && _forks.find(callID) == nullptr) {
        // Within a dialog the server does not know (RFC 3261 §12.2.2): it
        // would make a session that nothing ends.
        _replies.answer(*data, SIP::SipStatusLines::NO_TRANSACTION, Replies::ToTag::none());
        return;
    }
    if (newCall && !TEXT::hasTag(data->to())) {
        if (isPickupCode(data->toNumber())) {
            pickUp(data, src);
            return;
        }
        if (data->hasReplaces() && replace(data, src)) {
            return;
        }
    }
    if (newCall && _routing.any() && !TEXT::hasTag(data->to()) && _routing.routes(data->toNumber())) {
        route(data, src);
        return;
    }
    // An INVITE to a number that is not registered is answered 404 below: no
    // call, so no session.
    if (newCall && src) {
        if (auto callee = _registrar.findClient(data->toNumber())) {
            addSession(std::make_shared<Session>(std::string(data->callID()), src, rtpPortOf(*data)),
                       std::move(*callee), *data);
            callChanged(callID, Subscriptions::CallState::Trying);
        }
    }
    if (newCall && _registrar.severalDevicesAnywhere() && !TEXT::hasTag(data->to()) &&
        fork(data, src, data->toNumber())) {
        return;
    }
    // The callee sends its requests within the call to us, at the address it
    // knows. (The new Contact line leaves the From and To numbers as they are.)
    const auto device = deviceFor(data->toNumber(), *data);
    data->setContact(_replies.contact(caller, device ? _replies.serverAddressFor(*device) : _replies.local()));
    deliver(device, std::move(data));
}

bool CallRelay::fork(std::shared_ptr<SipMessage>& request, const std::shared_ptr<SipClient>& sender,
                     std::string_view number) {
    const auto devices = _registrar.devicesOf(number);
    const bool invite = request->type() == SipMessageTypes::INVITE;
    if (devices.size() < 2 && (invite || devices.empty() || _registrar.devicesOf(request->fromNumber()).size() < 2)) {
        return false;
    }
    // Every device of the number but the one that sends (a device calling
    // its own number rings the others).
    std::vector<std::shared_ptr<SipClient>> targets;
    targets.reserve(devices.size());
    for (const SIP::SipRegistry::Entry* device : devices) {
        if (!sameAddress(device->client->address(), request->source())) {
            targets.push_back(device->client);
        }
    }
    if (targets.empty()) {
        return false;
    }
    Forks::Fork* fork = _forks.start(*request, sender, targets);
    if (fork == nullptr) {
        return false;
    }
    _forks.send(*fork, std::move(request));
    return true;
}

void CallRelay::relayToCaller(std::shared_ptr<SipMessage> data) {
    // The callee's own Contact would let the caller reach it past us.
    _replies.replaceContact(*data, data->toNumber(), _registrar.serverAddressFor(data->fromNumber()));
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void CallRelay::OnTrying(std::shared_ptr<SipMessage> data) {
    setCallState(callKey(*data), Session::State::Trying);
    relayToCaller(std::move(data));
}

void CallRelay::OnRinging(std::shared_ptr<SipMessage> data) {
    setCallState(callKey(*data), Session::State::Ringing, data.get());
    relayToCaller(std::move(data));
}

void CallRelay::OnOk(std::shared_ptr<SipMessage> data) {
    const auto entry = _sessions.find(callKey(*data));
    // Only the first 2xx of the call's INVITE says who answered; a 2xx to a
    // re-INVITE (hold, resume, from either side) or to any other request is
    // one within the call, and changes nothing of it.
    if (entry != _sessions.end() && entry->second.session->getState() != Session::State::Connected &&
        TEXT::cSeqIs(data->cSeq(), SipMessageTypes::INVITE)) {
        // The device that answered, of the callee's number (as the fork found
        // it, for a group's member or a forwarding's target).
        auto callee = entry->second.answered ? entry->second.answered
                                             : _registrar.deviceAt(data->toNumber(), data->source());
        if (!callee) {
            const auto any = _registrar.findClient(data->toNumber());
            if (!any) {
                return;
            }
            callee = *any;
        }
        entry->second.answered = callee;
        if (const std::string_view tag = TEXT::tagOf(data->to()); !tag.empty()) {
            entry->second.calleeTag.assign(tag);
        }
        Session& session = *entry->second.session;
        session.setDest(callee, rtpPortOf(*data));
        session.setState(Session::State::Connected);
        callChanged(entry->first, Subscriptions::CallState::Confirmed);
    }
    const in_addr server = _registrar.serverAddressFor(data->fromNumber());
    const std::string_view cSeq = data->cSeq();
    if (TEXT::cSeqNames(cSeq, SipMessageTypes::INVITE)) {
        // The caller sends the ACK and its requests within the call to us.
        data->setContact(_replies.contact(data->toNumber(), server));
    } else if (TEXT::cSeqNames(cSeq, "UPDATE")) {
        // An UPDATE's answer refreshes the target too (RFC 3311 §5.2).
        _replies.replaceContact(*data, data->toNumber(), server);
    }
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void CallRelay::OnAck(std::shared_ptr<SipMessage> data) {
    const std::string_view callee = data->toNumber();
    endHandle(callee, std::move(data));
}

bool CallRelay::setCallState(std::string_view callID, Session::State state, const SipMessage* ringing) {
    const auto entry = _sessions.find(callID);
    if (entry == _sessions.end()) {
        return false;
    }
    if (ringing != nullptr && entry->second.calleeTag.empty() &&
        entry->second.session->getState() != Session::State::Connected &&
        TEXT::cSeqNames(ringing->cSeq(), SipMessageTypes::INVITE)) {
        // The first ringing device's tag: the callee's side of the early
        // dialog, as the watchers see it.
        entry->second.calleeTag.assign(TEXT::tagOf(ringing->to()));
    }
    entry->second.session->setState(state);
    // A 100 Trying makes no dialog yet; a 180 Ringing carries the callee's
    // tag, which makes an early one (RFC 4235 §3.7.1).
    callChanged(entry->first, state == Session::State::Ringing ? Subscriptions::CallState::Early
                                                               : Subscriptions::CallState::Proceeding);
    return true;
}

void CallRelay::OnCancel(std::shared_ptr<SipMessage> data) {
    if (!cancelsCall(*data)) {
        // Not the caller's CANCEL of the call's INVITE (RFC 3261 §9.2): it
        // reaches no device and ends nothing.
        _replies.answer(*data, SIP::SipStatusLines::NO_TRANSACTION, Replies::ToTag::none());
        return;
    }
    const std::string_view from = data->fromNumber();
    const std::string_view to = data->toNumber();
    // Where it goes is read while the call still is.
    const auto device = deviceFor(to, *data);
    endCall(callKey(*data), from, to, std::string(from).append(" canceled the session."));
    deliver(device, std::move(data));
}

void CallRelay::onReqTerminated(std::shared_ptr<SipMessage> data) {
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void CallRelay::OnBusy(std::shared_ptr<SipMessage> data) { refused(std::move(data)); }

void CallRelay::OnUnavailable(std::shared_ptr<SipMessage> data) { refused(std::move(data)); }

void CallRelay::refused(std::shared_ptr<SipMessage> data) {
    const auto device = deviceFor(data->fromNumber(), *data);
    endRefusedCall(*data);
    deliver(device, std::move(data));
}

void CallRelay::OnBye(std::shared_ptr<SipMessage> data) {
    const std::string_view from = data->fromNumber();
    const std::string_view to = data->toNumber();
    const auto device = deviceFor(to, *data);
    endCall(callKey(*data), to, from, {});
    deliver(device, std::move(data));
}

void CallRelay::OnOtherRequest(std::shared_ptr<SipMessage> data) {
    if (_routing.any() && data->type() == "MESSAGE" && !TEXT::hasTag(data->to()) &&
        _routing.routes(data->toNumber())) {
        if (auto sender = _registrar.deviceAt(data->fromNumber(), data->source())) {
            route(data, sender);
            return;
        }
    }
    if (_registrar.severalDevicesAnywhere() && !TEXT::hasTag(data->to())) {
        // MESSAGE, OPTIONS to a number, REFER outside a call: to every device
        // of a number that has several.
        if (auto sender = _registrar.deviceAt(data->fromNumber(), data->source())) {
            const std::string callee(data->toNumber());
            if (fork(data, sender, callee)) {
                return;
            }
        }
    }
    // A copy: the message is rewritten below.
    const std::string callee(data->toNumber());
    // UPDATE, NOTIFY and the like refresh the other phone's target: it must
    // stay us.
    const auto device = deviceFor(callee, *data);
    _replies.replaceContact(*data, data->fromNumber(),
                            device ? _replies.serverAddressFor(*device) : _replies.local());
    deliver(device, std::move(data));
}

void CallRelay::endRefusedCall(const SipMessage& response) {
    const std::string_view code = TEXT::statusCode(response.type());
    const std::string_view from = response.fromNumber();
    const std::string_view to = response.toNumber();
    if (code == "486") {
        endCall(callKey(response), from, to, std::string(to).append(" is busy"));
    } else if (code == "480") {
        endCall(callKey(response), from, to, std::string(to).append(" is unavailable"));
    } else if (code != "487") {
        // A refused re-INVITE leaves the call as it was (RFC 3261 §14.1).
        const auto entry = _sessions.find(callKey(response));
        if (entry != _sessions.end() && entry->second.session->getState() != Session::State::Connected) {
            std::string reason(to);
            reason.append(" answered ").append(response.type().substr(TEXT::RESPONSE_PREFIX.size()));
            endCall(callKey(response), from, to, reason);
        }
    }
}

void CallRelay::OnOtherResponse(std::shared_ptr<SipMessage> data) {
    const std::string_view code = TEXT::statusCode(data->type());
    const bool answersInvite = TEXT::cSeqNames(data->cSeq(), SipMessageTypes::INVITE);
    const auto device = deviceFor(data->fromNumber(), *data);
    // A final refusal of a call that was never answered ends it.
    if (code >= "300" && answersInvite) {
        endRefusedCall(*data);
    } else if (code < "200" && answersInvite) {
        // Another provisional answer (183 Session Progress): early once the
        // callee's tag makes a dialog.
        noteCalleeTag(*data, false);
        callChanged(callKey(*data), TEXT::hasTag(data->to()) ? Subscriptions::CallState::Early
                                                             : Subscriptions::CallState::Proceeding);
    }
    if (!isRedirection(*data)) {
        _replies.replaceContact(*data, data->toNumber(), _registrar.serverAddressFor(data->fromNumber()));
    }
    deliver(device, std::move(data));
}

bool CallRelay::fromStranger(const SipMessage& message) const {
    if (_sessions.empty()) {
        return false;
    }
    const auto entry = _sessions.find(callKey(message));
    if (entry == _sessions.end()) {
        return false;
    }
    const Session& session = *entry->second.session;
    const sockaddr_in& source = message.source();
    const SipClient& src = *session.src();
    if (sameAddress(source, src.address())) {
        return false;
    }
    const SipClient* callee = entry->second.answered ? entry->second.answered.get() : entry->second.callee.get();
    if (callee != nullptr && sameAddress(source, callee->address())) {
        return false;
    }
    // The number it comes from, as the gate proved it: a response's To
    // number, a request's From number. Another number's phone has no part
    // in the call.
    const std::string_view number =
        TEXT::isResponseType(message.type()) ? message.toNumber() : message.fromNumber();
    if (number != src.number() && (callee == nullptr || number != entry->second.callee->number())) {
        return true;
    }
    // A phone with the number to itself may have moved meanwhile: it is
    // heard from where it is registered now. A number with several devices
    // has devices that are not on the call.
    if (_registrar.severalDevicesAnywhere() && _registrar.devicesOf(number).size() > 1) {
        return true;
    }
    return !_registrar.deviceAt(number, source);
}

bool CallRelay::cancelsCall(const SipMessage& cancel) const {
    const auto entry = _sessions.find(callKey(cancel));
    if (entry == _sessions.end() || TEXT::hasTag(cancel.to())) {
        // No call to end, or a CANCEL within its dialog: as before.
        return true;
    }
    const SessionEntry& call = entry->second;
    return sameAddress(cancel.source(), call.session->src()->address()) &&
           TEXT::cSeqNumber(cancel.cSeq()) == call.inviteCSeq && viaKey(cancel) == call.inviteVia;
}

bool CallRelay::takeForked(std::shared_ptr<SipMessage>& data) {
    Forks::Fork* fork = _forks.size() == 0 ? nullptr : _forks.find(callKey(*data));
    if (fork == nullptr) {
        // Within a call, only its two devices are heard.
        if (!fromStranger(*data)) {
            return false;
        }
        if (data->type() == SipMessageTypes::CANCEL) {
            _replies.answer(*data, SIP::SipStatusLines::NO_TRANSACTION, Replies::ToTag::none());
        }
        return true;
    }
    const sockaddr_in& source = data->source();
    const std::string_view type = data->type();
    if (TEXT::isResponseType(type)) {
        return takeForkAnswer(*fork, data);
    }
    const bool tagged = TEXT::hasTag(data->to());
    const bool fromSender = fork->sender && sameAddress(source, fork->sender->address());
    if (type == SipMessageTypes::CANCEL && !tagged) {
        if (!fromSender || !Forks::cancels(*fork, *data)) {
            // Not the sender's CANCEL of its request (RFC 3261 §9.2): it
            // reaches no device and ends nothing.
            _replies.answer(*data, SIP::SipStatusLines::NO_TRANSACTION, Replies::ToTag::none());
            return true;
        }
        // The sender gives up: the 200 for its CANCEL is ours, every
        // device still ringing gets a CANCEL, and the sender gets exactly
        // one 487 once they have all answered.
        _replies.answer(*data, SipMessageTypes::OK, Replies::ToTag::fresh());
        if (fork->done || fork->cancelled) {
            return true;
        }
        const std::string_view from = data->fromNumber();
        endCall(callKey(*data), from, data->toNumber(), std::string(from).append(" canceled the session."));
        fork->cancelled = true;
        _forks.cancelPending(*fork, {});
        if (Forks::allFinal(*fork)) {
            relayFinal(*fork, _forks.finish(*fork));
        }
        return true;
    }
    if (fromSender) {
        if (!tagged) {
            if (type != fork->method) {
                return true;
            }
            if (Forks::isRetransmission(*fork, *data)) {
                // Its answers were lost: the server's transaction with the
                // sender answers it with the last one again; the devices
                // have their own retransmissions (RFC 3261 §16.6 step 10).
                const auto& last = fork->finalAnswer ? fork->finalAnswer : fork->lastProvisional;
                if (last) {
                    _replies.send(fork->sender->address(), last, fork->sender->local());
                }
                return true;
            }
            if (fork->done && fork->primary < 0) {
                // A new request of the call after its failure (with
                // credentials, another offer): forked anew.
                _forks.end(*fork);
                return false;
            }
            return true;
        }
        Forks::Branch* branch = Forks::branchTagged(*fork, TEXT::tagOf(data->to()));
        if (branch == nullptr) {
            // With no device's tag: the ACK of a failure the server answered
            // itself (a 408 or 487 of its own) goes nowhere; the rest as the
            // handlers route it.
            return type == SipMessageTypes::ACK && fork->primary < 0;
        }
        if (isPrimary(*fork, *branch)) {
            // The call's own dialog: the device that answered, as the
            // handlers route it while the call is on (with its console
            // lines); once its session is gone (the answer crossed the
            // caller's CANCEL), straight to that device.
            if (_sessions.find(callKey(*data)) != _sessions.end()) {
                return false;
            }
            relayTo(branch->device, data, data->fromNumber());
            return true;
        }
        if (!branch->answered() && branch->final != 0) {
            // The ACK of a failure the server acknowledged itself.
            return true;
        }
        // A second device's dialog (both answered at once), or an early one.
        relayTo(branch->device, data, data->fromNumber());
        return true;
    }
    Forks::Branch* branch = Forks::branchAt(*fork, source);
    if (branch == nullptr) {
        // Neither the sender nor one of its devices: a stranger to the call.
        return true;
    }
    if (isPrimary(*fork, *branch)) {
        return false;
    }
    if (!fork->sender || (!branch->answered() && (branch->final != 0 || fork->done))) {
        // A device whose part in the call is over.
        return true;
    }
    relayTo(fork->sender, data, data->fromNumber());
    return true;
}

bool CallRelay::takeForkAnswer(Forks::Fork& fork, std::shared_ptr<SipMessage>& data) {
    Forks::Branch* branch = Forks::branchAt(fork, data->source());
    if (branch == nullptr) {
        // From the sender (an answer to a request of the device that
        // answered): as the handlers route it, to the device its Via names.
        // From anyone else: a stranger's, which never reaches the sender.
        return !(fork.sender && sameAddress(data->source(), fork.sender->address()));
    }
    const std::string_view method = TEXT::cSeqMethod(data->cSeq());
    if (method == SipMessageTypes::CANCEL) {
        // The answer to one of the server's CANCELs goes no further.
        _forks.cancelHeard(fork, *branch);
        return true;
    }
    const bool primary = isPrimary(fork, *branch);
    if (method != fork.method || TEXT::cSeqNumber(data->cSeq()) != fork.cSeq) {
        // An answer within a dialog: the call's own goes as the handlers
        // route it, a second device's straight to the sender; a device that
        // never answered has no dialog to answer in.
        if (primary) {
            return false;
        }
        if (branch->answered()) {
            relayTo(fork.sender, data, data->toNumber());
        }
        return true;
    }
    const bool invite = fork.method == SipMessageTypes::INVITE;
    const uint16_t code = codeOf(*data);
    if (code < 200) {
        if (branch->final != 0) {
            return true;
        }
        // (A cancelled device gets its CANCEL now, if it had none yet.)
        _forks.heard(fork, *branch, TEXT::tagOf(data->to()), false);
        if (!invite || fork.done || fork.cancelled) {
            return true;
        }
        // The sender's retransmissions draw it again.
        fork.lastProvisional = data;
        // Each ringing device is an early dialog of its own for the caller.
        // One device's 100 Trying after another's 180 leaves the call
        // ringing: it goes to the caller without a step of the call.
        const auto entry = _sessions.find(callKey(*data));
        if (code == 100 && entry != _sessions.end() &&
            entry->second.session->getState() == Session::State::Ringing) {
            relayTo(fork.sender, data, data->toNumber());
            return true;
        }
        return false;
    }
    const bool again = branch->final != 0;
    _forks.heard(fork, *branch, TEXT::tagOf(data->to()), true);
    if (code < 300) {
        if (again) {
            if (!branch->answered()) {
                // A 2xx after its failure: too late, or forged; it reaches no
                // one and changes nothing.
                return true;
            }
            // A retransmission: the caller's ACK was lost.
            if (primary) {
                return false;
            }
            relayTo(fork.sender, data, data->toNumber());
            return true;
        }
        branch->final = code;
        if (!invite) {
            // The first 2xx of a MESSAGE or the like goes to the sender; the
            // other answers are taken.
            if (fork.done) {
                return true;
            }
            _forks.settle(fork);
            fork.finalAnswer = data;
            relayTo(fork.sender, data, data->toNumber());
            return true;
        }
        if (fork.primary < 0 && !fork.done) {
            fork.primary = static_cast<int>(branch - fork.branches.data());
            if (const auto entry = _sessions.find(callKey(*data)); entry != _sessions.end()) {
                entry->second.answered = branch->device;
            }
            if (fork.route && !fork.route->group.empty()) {
                UTILS::writeLine({"Group ", fork.route->group, ": answered by ", branch->device->number()});
            }
            _forks.settle(fork);
            // The others stop ringing, and do not list a missed call.
            _forks.cancelPending(fork, Forks::COMPLETED_ELSEWHERE);
            return false;
        }
        // A second device answered at the same time: the caller hears it too
        // (RFC 3261 §16.7) and ends that dialog itself.
        relayTo(fork.sender, data, data->toNumber());
        return true;
    }
    if (invite) {
        _forks.acknowledge(fork, *branch, *data);
    }
    if (again) {
        return true;
    }
    if (invite && code < 400 && !fork.done && fork.primary < 0 && !fork.cancelled &&
        !(fork.route && fork.route->fixed)) {
        // A phone's own redirect to a number of this server: followed here,
        // and the caller never sees it (RFC 3261 §16.7 step 4).
        std::string target = localTarget(*data, *branch->device);
        if (!target.empty()) {
            branch->final = code;
            branch->requestInterval = std::chrono::milliseconds(0);
            if (!fork.route) {
                fork.route = std::make_unique<Routing::Route>();
                fork.route->caller = fork.senderNumber;
                fork.route->tried.emplace_back(data->toNumber());
            }
            std::string from(branch->device->number());
            const std::string_view phones = data->headerLine("Diversion");
            if (!step(fork, std::move(target), Routing::Reason::Deflection, std::move(from), std::string(phones))) {
                afterFailure(fork);
            }
            return true;
        }
    }
    _forks.failed(fork, *branch, code, data);
    if (fork.done || fork.primary >= 0) {
        return true;
    }
    if (code >= 600 && !fork.declined && !(fork.route && !fork.route->group.empty())) {
        // A 6xx is final for every device (RFC 3261 §16.7 step 5): the
        // others are cancelled, and it is the answer once they have all
        // answered, unless one of them takes the call meanwhile. (A group's
        // member declines for itself only.)
        fork.declined = true;
        _forks.cancelPending(fork, {});
    }
    afterFailure(fork);
    return true;
}

void CallRelay::relayFinal(Forks::Fork& fork, std::shared_ptr<SipMessage> final) {
    if (fork.method == SipMessageTypes::INVITE) {
        endRefusedCall(*final);
    }
    if (fork.sender) {
        relayTo(fork.sender, final, final->toNumber());
    }
}

std::string CallRelay::serverHost(const Forks::Fork& fork) const {
    // The host (and port) of the caller's Request-URI, without parameters;
    // the server's address for the sender when it names none.
    const std::string_view host = hostOf(fork.uri);
    if (!host.empty()) {
        return std::string(host);
    }
    return SIP::ipText(fork.sender ? _replies.serverAddressFor(*fork.sender) : _replies.local());
}

std::string CallRelay::requestHost(const SipMessage& request) const {
    const std::string_view host = hostOf(TEXT::requestUri(request.header()));
    return host.empty() ? SIP::ipText(_replies.local()) : std::string(host);
}

const CallRelay::EndedCall* CallRelay::endedCall(std::string_view callID) const {
    if (_ended.empty()) {
        return nullptr;
    }
    const auto it = _ended.find(std::string(callID));
    return it == _ended.end() || it->second.until <= _forks.now() ? nullptr : &it->second;
}

bool CallRelay::fromRoutedDevice(const SipMessage& message) const {
    if (!_routing.any() && !_targeted) {
        return false;
    }
    const std::string_view key = callKey(message);
    if (const Forks::Fork* fork = _forks.find(key); fork != nullptr && fork->route) {
        if (Forks::branchAt(*fork, message.source()) != nullptr) {
            return true;
        }
    }
    const auto entry = _sessions.find(key);
    if (entry != _sessions.end()) {
        return entry->second.answered && sameAddress(entry->second.answered->address(), message.source());
    }
    const EndedCall* ended = endedCall(key);
    return ended != nullptr && sameAddress(ended->answered->address(), message.source());
}

void CallRelay::route(std::shared_ptr<SipMessage>& request, const std::shared_ptr<SipClient>& sender) {
    const std::string called(request->toNumber());
    const bool invite = request->type() == SipMessageTypes::INVITE;
    const std::string_view key = callKey(*request);
    if (invite && _sessions.find(key) == _sessions.end()) {
        // The session names the number called, a group's or one with no
        // device now as well.
        auto callee = _registrar.findClient(called);
        addSession(std::make_shared<Session>(std::string(request->callID()), sender, rtpPortOf(*request)),
                   callee ? std::move(*callee) : std::make_shared<SipClient>(called, sockaddr_in{}), *request);
        callChanged(key, Subscriptions::CallState::Trying);
    }
    Forks::Fork* fork = _forks.start(*request, sender, {});
    if (fork == nullptr) {
        // No forks kept at all: as a plain call.
        const auto device = deviceFor(called, *request);
        deliver(device, std::move(request));
        return;
    }
    fork->route = std::make_unique<Routing::Route>();
    fork->route->caller = fork->senderNumber;
    // Kept as relayed; the branches get copies of it as the route goes.
    _forks.send(*fork, std::move(request));
    if (!step(*fork, called, std::nullopt, {})) {
        relayFinal(*fork, finalOf(*fork));
    }
}

bool CallRelay::isPickupCode(std::string_view number) {
    return (number.size() >= 2 && number[0] == '*' && number[1] == '*') || number == "*8";
}

void CallRelay::noteCalleeTag(const SipMessage& response, bool answer) {
    if (!TEXT::cSeqNames(response.cSeq(), SipMessageTypes::INVITE)) {
        return;
    }
    const auto entry = _sessions.find(callKey(response));
    const std::string_view tag = TEXT::tagOf(response.to());
    if (entry == _sessions.end() || tag.empty()) {
        return;
    }
    SessionEntry& call = entry->second;
    if (answer || (call.calleeTag.empty() && call.session->getState() != Session::State::Connected)) {
        call.calleeTag.assign(tag);
    }
}

std::shared_ptr<SipClient> CallRelay::replacedDevice(const SessionEntry& entry, std::string_view tag) const {
    if (tag == entry.callerTag) {
        return entry.session->getSrc();
    }
    if (entry.answered) {
        return tag == entry.calleeTag ? entry.answered : nullptr;
    }
    // Still ringing: the device that rang with that tag (each device of a
    // fork is an early dialog of its own).
    if (const Forks::Fork* fork = _forks.find(SipMessage::valueOf(entry.session->callID()))) {
        for (const Forks::Branch& branch : fork->branches) {
            if (!branch.toTag.empty() && branch.toTag == tag) {
                return branch.device;
            }
        }
        return nullptr;
    }
    const bool device = entry.callee->address().sin_family == AF_INET;
    return tag == entry.calleeTag && device ? entry.callee : nullptr;
}

bool CallRelay::replace(std::shared_ptr<SipMessage>& request, const std::shared_ptr<SipClient>& sender) {
    const auto replaces = TEXT::replacesOf(request->headerValue("Replaces"));
    if (!replaces) {
        return false;
    }
    const auto entry = _sessions.find(replaces->callId);
    if (entry == _sessions.end()) {
        return false;
    }
    // The receiver's own tag names its device (RFC 3891 §3); the other tag
    // must be the other side's of that dialog.
    const SessionEntry& call = entry->second;
    auto device = replacedDevice(call, replaces->toTag);
    if (!device) {
        return false;
    }
    const bool toCaller = replaces->toTag == call.callerTag;
    if (toCaller ? replacedDevice(call, replaces->fromTag) == nullptr || replaces->fromTag == call.callerTag
                 : replaces->fromTag != call.callerTag) {
        return false;
    }
    if (sameAddress(device->address(), request->source())) {
        return false;
    }
    std::string uri("sip:");
    uri.append(device->number()).append("@").append(requestHost(*request));
    sendToDevice(request, sender, device, std::move(uri));
    return true;
}

void CallRelay::pickUp(std::shared_ptr<SipMessage>& request, const std::shared_ptr<SipClient>& sender) {
    const std::string code(request->toNumber());
    const std::string picker(request->fromNumber());
    const bool team = code == "*8";
    const std::string_view wanted = team ? std::string_view() : std::string_view(code).substr(2);
    // The call that has rung longest (the oldest in the table) to the
    // number the code names, or for "*8" to any number of the picker's
    // groups; one that a device has answered with its tag, so that there
    // is an early dialog to replace.
    const SessionNode* ringing = nullptr;
    for (const SessionNode* node = _oldestSession; node != nullptr && ringing == nullptr; node = node->second.newer) {
        const SessionEntry& call = node->second;
        if (call.session->getState() == Session::State::Connected || call.calleeTag.empty() ||
            call.callerTag.empty()) {
            continue;
        }
        const std::string_view callee = call.callee->number();
        if (callee == picker || call.session->getSrc()->number() == picker) {
            continue;
        }
        if (team ? _routing.shareGroup(picker, callee) : (!wanted.empty() && callee == wanted)) {
            ringing = node;
        }
    }
    if (ringing == nullptr) {
        UTILS::writeLine({"Pickup: nothing rings for ", code});
        _replies.answer(*request, SipMessageTypes::UNAVAIALBLE, Replies::ToTag::fresh());
        return;
    }
    const SessionEntry& call = ringing->second;
    const std::shared_ptr<SipClient> device = call.session->getSrc();
    // The caller's phone replaces its own early dialog with the picker's
    // call, and cancels the call it made (RFC 3891 §3): to-tag is its own.
    std::string replaces("Replaces: ");
    replaces.append(ringing->first).append(";to-tag=").append(call.callerTag);
    replaces.append(";from-tag=").append(call.calleeTag).append(";early-only");
    if (const std::string_view given = request->headerLine("Replaces"); !given.empty()) {
        request->setHeaderLine(given, replaces);
    } else {
        request->setHeaderLine({}, replaces);
    }
    UTILS::writeLine({"Pickup: ", picker, " takes the call from ", device->number(), " to ", call.callee->number()});
    std::string uri("sip:");
    uri.append(device->number()).append("@").append(requestHost(*request));
    sendToDevice(request, sender, device, std::move(uri));
}

void CallRelay::sendToDevice(std::shared_ptr<SipMessage>& request, const std::shared_ptr<SipClient>& sender,
                             const std::shared_ptr<SipClient>& device, std::string uri) {
    _targeted = true;
    const std::string called(request->toNumber());
    const std::string_view key = callKey(*request);
    if (_sessions.find(key) == _sessions.end()) {
        // The session names the number called (the phones' messages do),
        // and device answers for it; the watchers see the call as the
        // device's number's, whose phone it rings.
        addSession(std::make_shared<Session>(std::string(request->callID()), sender, rtpPortOf(*request)),
                   std::make_shared<SipClient>(called, sockaddr_in{}), *request);
        if (const auto entry = _sessions.find(key); entry != _sessions.end()) {
            entry->second.watchedAs = std::string(device->number());
        }
        callChanged(key, Subscriptions::CallState::Trying);
    }
    Forks::Fork* fork = _forks.start(*request, sender, {});
    if (fork == nullptr) {
        // No forks kept at all: straight to it.
        request->setHeader(std::string(SipMessageTypes::INVITE).append(" ").append(uri).append(" ").append(
            TEXT::SIP_VERSION));
        request->setContact(_replies.contact(request->fromNumber(), _replies.serverAddressFor(*device)));
        deliver(device, std::move(request));
        return;
    }
    fork->route = std::make_unique<Routing::Route>();
    Routing::Route& route = *fork->route;
    route.caller = fork->senderNumber;
    route.fixed = true;
    route.current = std::string(device->number());
    route.tried.push_back(called);
    _forks.send(*fork, std::move(request));
    _forks.add(*fork, {device}, ++route.set, std::move(uri), nullptr);
}

bool CallRelay::step(Forks::Fork& fork, std::string number, std::optional<Routing::Reason> reason, std::string from,
                     std::string diversion) {
    Routing::Route& route = *fork.route;
    const bool invite = fork.method == SipMessageTypes::INVITE;
    for (;;) {
        if (!_routing.mayReach(route, number)) {
            if (route.loop) {
                UTILS::writeLine({"Forwarding loop: ", from, " to ", number, " not taken"});
            }
            return false;
        }
        route.tried.push_back(number);
        if (reason) {
            ++route.steps;
            if (diversion.empty()) {
                // At the host the caller named, as the targets' Request-URIs.
                diversion.assign("Diversion: <sip:").append(from).append("@").append(serverHost(fork));
                diversion.append(">;reason=").append(Routing::reasonText(*reason));
            }
            route.diversions.insert(route.diversions.begin(), std::move(diversion));
            diversion.clear();
            UTILS::writeLine({"Forwarded: ", from, " to ", number, " (", Routing::reasonText(*reason), ")"});
        }
        const Routing::Forwarding* forwarding = _routing.forwardingOf(number);
        if (forwarding == nullptr || forwarding->always.empty()) {
            break;
        }
        from = number;
        number = forwarding->always;
        reason = Routing::Reason::Unconditional;
    }
    _forks.setOwnerTimer(fork, Forks::Time::max());
    route.wait = Routing::Route::Wait::None;
    if (const Routing::Group* group = _routing.groupOf(number)) {
        route.group = number;
        route.current = number;
        route.members = group->members;
        route.nextMember = 0;
        route.each = invite ? group->each : std::chrono::seconds(0);
        if (route.each.count() > 0) {
            return ringNextMember(fork);
        }
        ++route.set;
        size_t rung = 0;
        for (const std::string& member : route.members) {
            // A member calling the team does not ring itself.
            if (member != route.caller) {
                rung += ring(fork, member, route.set);
            }
        }
        return rung > 0;
    }
    route.group.clear();
    route.current = number;
    ++route.set;
    const Routing::Forwarding* forwarding = _routing.forwardingOf(number);
    if (ring(fork, number, route.set) > 0) {
        if (invite && forwarding != nullptr && !forwarding->noAnswer.empty()) {
            route.wait = Routing::Route::Wait::NoAnswer;
            _forks.setOwnerTimer(fork, _forks.now() + forwarding->after);
        }
        return true;
    }
    // No device of it is registered.
    if (forwarding != nullptr && !forwarding->unavailable.empty()) {
        return step(fork, forwarding->unavailable, Routing::Reason::Unavailable, number);
    }
    return false;
}

size_t CallRelay::ring(Forks::Fork& fork, const std::string& number, unsigned set) {
    std::vector<std::shared_ptr<SipClient>> devices;
    for (const SIP::SipRegistry::Entry* device : _registrar.devicesOf(number)) {
        // The device that sends is never rung.
        if (!fork.sender || !sameAddress(device->client->address(), fork.sender->address())) {
            devices.push_back(device->client);
        }
    }
    if (devices.empty()) {
        return 0;
    }
    // The target's own Request-URI (RFC 3261 §16.6 step 6), at the host the
    // caller named.
    const size_t at = fork.uri.find('@');
    std::string uri("sip:");
    uri.append(number);
    if (at != std::string::npos) {
        uri.append(fork.uri, at, std::string::npos);
    } else {
        uri.append("@").append(serverHost(fork));
    }
    const Routing::Route& route = *fork.route;
    std::shared_ptr<const Forks::Lines> lines;
    if (!route.diversions.empty()) {
        // Above any the caller sent (RFC 5806 §3).
        Forks::Lines diversions{"Diversion", {}};
        for (const std::string& diversion : route.diversions) {
            if (!diversions.text.empty()) {
                diversions.text.append(TEXT::CRLF);
            }
            diversions.text.append(diversion);
        }
        lines = std::make_shared<const Forks::Lines>(std::move(diversions));
    }
    return _forks.add(fork, devices, set, std::move(uri), std::move(lines));
}

bool CallRelay::ringNextMember(Forks::Fork& fork) {
    Routing::Route& route = *fork.route;
    while (route.nextMember < route.members.size()) {
        const std::string member = route.members[route.nextMember++];
        if (member == route.caller) {
            continue;
        }
        ++route.set;
        if (ring(fork, member, route.set) > 0) {
            route.wait = Routing::Route::Wait::NextMember;
            _forks.setOwnerTimer(fork, _forks.now() + route.each);
            return true;
        }
    }
    route.exhausted = true;
    route.wait = Routing::Route::Wait::None;
    _forks.setOwnerTimer(fork, Forks::Time::max());
    return false;
}

void CallRelay::afterFailure(Forks::Fork& fork) {
    if (fork.done || fork.primary >= 0) {
        return;
    }
    // (A 600 Busy Everywhere cancelled the number's other devices, and may
    // still be forwarded on busy.)
    if (fork.route && !fork.cancelled && !fork.route->fixed) {
        Routing::Route& route = *fork.route;
        const Forks::SetOutcome outcome = Forks::outcomeOf(fork, route.set);
        if (outcome.any && outcome.allFinal) {
            route.busy = route.busy || outcome.anyBusy;
            if (!route.group.empty()) {
                if (route.each.count() > 0 && ringNextMember(fork)) {
                    return;
                }
            } else if (const Routing::Forwarding* forwarding = _routing.forwardingOf(route.current)) {
                const bool invite = fork.method == SipMessageTypes::INVITE;
                if (invite && outcome.allBusy && !forwarding->busy.empty() &&
                    step(fork, forwarding->busy, Routing::Reason::Busy, route.current)) {
                    return;
                }
                if (outcome.allUnavailable && !forwarding->unavailable.empty() &&
                    step(fork, forwarding->unavailable, Routing::Reason::Unavailable, route.current)) {
                    return;
                }
            }
        }
    }
    if (Forks::allFinal(fork)) {
        relayFinal(fork, finalOf(fork));
    }
}

void CallRelay::routeDue(Forks::Fork& fork) {
    if (!fork.route || fork.done || fork.primary >= 0 || fork.cancelled) {
        return;
    }
    Routing::Route& route = *fork.route;
    const Routing::Route::Wait wait = route.wait;
    route.wait = Routing::Route::Wait::None;
    _forks.cancelSet(fork, route.set);
    if (wait == Routing::Route::Wait::NoAnswer) {
        const Routing::Forwarding* forwarding = _routing.forwardingOf(route.current);
        if (forwarding == nullptr || forwarding->noAnswer.empty() ||
            !step(fork, forwarding->noAnswer, Routing::Reason::NoAnswer, route.current)) {
            route.exhausted = true;
        }
    } else if (wait == Routing::Route::Wait::NextMember) {
        ringNextMember(fork);
    }
    if (Forks::allFinal(fork)) {
        relayFinal(fork, finalOf(fork));
    }
}

std::shared_ptr<SipMessage> CallRelay::finalOf(Forks::Fork& fork) {
    const bool answered = fork.best != nullptr;
    auto final = _forks.finish(fork);
    if (!fork.route || fork.cancelled || fork.route->fixed) {
        return final;
    }
    const Routing::Route& route = *fork.route;
    const uint16_t code = codeOf(*final);
    std::string_view line;
    if (!route.group.empty() || route.exhausted) {
        // A team's call, or one whose targets are used up: busy when a
        // member was, else unavailable unless a device said better.
        if (route.busy) {
            line = code == 486 ? std::string_view() : SipMessageTypes::BUSY;
        } else if (route.exhausted || !answered) {
            line = SipMessageTypes::UNAVAIALBLE;
        }
    } else if (!answered) {
        line = route.loop ? SIP::SipStatusLines::LOOP_DETECTED
                          : (fork.branches.empty() ? SipMessageTypes::NOT_FOUND : std::string_view());
    }
    if (!line.empty()) {
        final = _replies.compose(*fork.request, line, Replies::ToTag::fresh(), {});
        fork.finalAnswer = final;
    }
    return final;
}

std::string CallRelay::localTarget(const SipMessage& response, const SipClient& device) const {
    const std::string_view contact = response.contact();
    if (contact.empty()) {
        return {};
    }
    std::string_view uri = TEXT::uriOf(SipMessage::valueOf(contact));
    if (uri.substr(0, 4) != "sip:") {
        return {};
    }
    uri.remove_prefix(4);
    const size_t at = uri.find('@');
    if (at == std::string_view::npos || at == 0) {
        return {};
    }
    const std::string_view user = uri.substr(0, at);
    std::string_view host = uri.substr(at + 1);
    host = host.substr(0, std::min(host.find_first_of(";>?"), host.size()));
    // The server's address, with its port or none.
    std::string_view port;
    if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    std::string serverPort;
    TEXT::appendDecimal(serverPort, static_cast<unsigned>(_replies.serverPort()));
    if (!port.empty() && port != serverPort) {
        return {};
    }
    const std::string server = SIP::ipText(_replies.serverAddressFor(device));
    if (host != server && host != SIP::ipText(_replies.boundAddress())) {
        return {};
    }
    return std::string(user);
}

void CallRelay::relayTo(const std::shared_ptr<SipClient>& device, const std::shared_ptr<SipMessage>& data,
                        std::string_view number) {
    // A redirection's Contact lines say where to go, not the next hop: they
    // stay as the phone wrote them.
    if (data->type() != SipMessageTypes::ACK && !isRedirection(*data)) {
        _replies.replaceContact(*data, number, _replies.serverAddressFor(*device));
    }
    _replies.send(device->address(), data, device->local());
}

void CallRelay::onTick() {
    _forks.onTick([this](Forks::Fork& fork) { afterFailure(fork); }, [this](Forks::Fork& fork) { routeDue(fork); });
}

void CallRelay::callChanged(std::string_view callID, Subscriptions::CallState state) {
    if (!_subscriptions.watching()) {
        return;
    }
    const auto entry = _sessions.find(callID);
    if (entry == _sessions.end()) {
        return;
    }
    const SessionEntry& call = entry->second;
    _subscriptions.callStep(Subscriptions::CallFacts{entry->first, call.session->getSrc()->number(),
                                                     call.calleeNumber(), call.callerTag, call.calleeTag},
                            state);
}

void CallRelay::callsOf(std::string_view number, const Subscriptions::CallVisit& visit) const {
    for (const auto& [callID, entry] : _sessions) {
        const bool caller = entry.session->getSrc()->number() == number;
        if (!caller && entry.calleeNumber() != number) {
            continue;
        }
        Subscriptions::CallState state = Subscriptions::CallState::Trying;
        switch (entry.session->getState()) {
            case Session::State::Invited: state = Subscriptions::CallState::Trying; break;
            case Session::State::Trying: state = Subscriptions::CallState::Proceeding; break;
            case Session::State::Ringing: state = Subscriptions::CallState::Early; break;
            case Session::State::Connected: state = Subscriptions::CallState::Confirmed; break;
        }
        visit(Subscriptions::CallFacts{callID, entry.session->getSrc()->number(), entry.calleeNumber(),
                                       entry.callerTag, entry.calleeTag},
              caller, state);
    }
}

void CallRelay::endCall(std::string_view callID, std::string_view srcNumber, std::string_view destNumber,
                        std::string_view reason) {
    const auto entry = _sessions.find(callID);
    if (entry == _sessions.end()) {
        return;
    }
    removeSession(entry);
    UTILS::writeLine({"Session has been disconnected between ", srcNumber, " and ", destNumber,
                      reason.empty() ? std::string_view() : " because ", reason});
}

}  // namespace KORVALIN::VOIP::HANDLERS
