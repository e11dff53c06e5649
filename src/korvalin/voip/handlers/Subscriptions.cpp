#include "korvalin/voip/handlers/Subscriptions.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include "korvalin/utils/Console.h"
#include "korvalin/utils/IDGen.h"
#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SipText.h"

#include "../sip/TextScan.h"

#include <algorithm>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::SipMessage;
using UTILS::IDGen;
using std::chrono::milliseconds;

namespace {

using SIP::TEXT::CRLF;
constexpr std::string_view OK = SIP::SipMessageTypes::OK;
constexpr std::string_view NOT_FOUND = SIP::SipMessageTypes::NOT_FOUND;
constexpr std::string_view NO_SUBSCRIPTION = SIP::SipStatusLines::NO_SUBSCRIPTION;
constexpr std::string_view SERVICE_UNAVAILABLE = SIP::SipStatusLines::SERVICE_UNAVAILABLE;

// Every tag of a subscription of ours begins so; the phones' tags and the
// server's other tags are letters and digits only. An answer to a NOTIFY
// whose From tag begins so is ours, even once its subscription is gone.
constexpr std::string_view TAG_MARK = "ntf-";
constexpr int TAG_LENGTH = 9;
constexpr size_t BRANCH_LENGTH = 12;

constexpr std::string_view DIALOG_INFO = "application/dialog-info+xml";
constexpr std::string_view PIDF = "application/pidf+xml";

using SIP::TEXT::branchOf;
using SIP::TEXT::tagOf;
using SIP::TEXT::uriOf;
using SIP::TEXT::userOf;

void appendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&quot;"); break;
            case '\'': out.append("&apos;"); break;
            default: out.push_back(c); break;
        }
    }
}

std::string_view eventName(Subscriptions::Event event) {
    return event == Subscriptions::Event::Dialog ? "dialog" : "presence";
}

std::string_view stateName(Subscriptions::CallState state) {
    switch (state) {
        case Subscriptions::CallState::Trying: return "trying";
        case Subscriptions::CallState::Proceeding: return "proceeding";
        case Subscriptions::CallState::Early: return "early";
        case Subscriptions::CallState::Confirmed: return "confirmed";
        case Subscriptions::CallState::Terminated: return "terminated";
    }
    return "terminated";
}

std::string keyOf(std::string_view callID, std::string_view subscriberTag) {
    std::string key(callID);
    key.push_back('\n');
    key.append(subscriberTag);
    return key;
}

}  // namespace

Subscriptions::Subscriptions(Clock clock, Send send, IsRegistered isRegistered, CallsOf callsOf, int serverPort,
                             Limits limits)
    : _clock(std::move(clock)),
      _send(std::move(send)),
      _isRegistered(std::move(isRegistered)),
      _callsOf(std::move(callsOf)),
      _serverPort(serverPort),
      _limits(limits) {}

std::optional<Subscriptions::Event> Subscriptions::eventOf(const SipMessage& request) {
    const std::string_view value = request.headerValue("Event");
    const std::string_view package = SIP::TEXT::trimBlanks(value.substr(0, value.find(';')));
    if (SIP::TEXT::equalsNoCase(package, "dialog")) {
        return Event::Dialog;
    }
    if (SIP::TEXT::equalsNoCase(package, "presence")) {
        return Event::Presence;
    }
    return std::nullopt;
}

uint64_t Subscriptions::addressKey(const sockaddr_in& address) {
    return (static_cast<uint64_t>(address.sin_addr.s_addr) << 16) | address.sin_port;
}

void Subscriptions::countHost(in_addr host, bool add) {
    if (add) {
        ++_perHost[host.s_addr];
        return;
    }
    const auto count = _perHost.find(host.s_addr);
    if (count != _perHost.end() && --count->second == 0) {
        _perHost.erase(count);
    }
}

size_t Subscriptions::countOf(in_addr host) const {
    const auto count = _perHost.find(host.s_addr);
    return count == _perHost.end() ? 0 : count->second;
}

std::string Subscriptions::unguessable(size_t length) {
    constexpr size_t LETTERS = sizeof(IDGen::alphanum) - 1;
    // The largest multiple of the letters' count that a byte holds: a byte
    // above it is skipped, so that every letter is as likely.
    constexpr unsigned FAIR = 256 / LETTERS * LETTERS;
    std::string out;
    out.reserve(length);
    // Bounded: a byte is skipped with a chance of 8 in 256.
    for (size_t draws = 0; out.size() < length && draws < 64 * length; ++draws) {
        if (_poolUsed == _pool.size()) {
            if (RAND_bytes(_pool.data(), static_cast<int>(_pool.size())) != 1) {
                // libcrypto has no random bytes: IDGen's sequence, which
                // can be guessed, rather than no NOTIFY.
                return out.append(IDGen::GenerateID(static_cast<int>(length - out.size())));
            }
            _poolUsed = 0;
        }
        const unsigned byte = _pool[_poolUsed++];
        if (byte < FAIR) {
            out.push_back(IDGen::alphanum[byte % LETTERS]);
        }
    }
    return out.append(IDGen::GenerateID(static_cast<int>(length - out.size())));
}

void Subscriptions::subscribe(const SipMessage& request, Event event, const in_addr& local, const Reply& reply) {
    const std::string_view callID = SipMessage::valueOf(request.callID());
    const std::string_view subscriberTag = tagOf(request.from());
    const std::string_view ourTag = tagOf(request.to());
    // RFC 6665 §4.2.1.1: the lifetime asked, at most ours; none asked is ours.
    const uint32_t expires = static_cast<uint32_t>(
        std::min<uint64_t>(SIP::TEXT::seconds(SIP::TEXT::trimBlanks(request.headerValue("Expires"))).value_or(DEFAULT_EXPIRES),
                           MAX_EXPIRES));
    std::string key = keyOf(callID, subscriberTag);
    auto it = _subscriptions.find(key);
    if (it != _subscriptions.end() && it->second.ended) {
        // Over but for the answer to its last NOTIFY: a new SUBSCRIBE with
        // the same Call-ID and tag starts afresh; that answer is still
        // recognised by the tag.
        if (!ourTag.empty()) {
            reply(Answer{NO_SUBSCRIPTION, {}, {}, 0});
            return;
        }
        erase(it->second);
        it = _subscriptions.end();
    }
    if (it != _subscriptions.end() && (ourTag.empty() || ourTag == it->second.ourTag)) {
        // A refresh within the subscription, or the first SUBSCRIBE again
        // (its answer was lost): the same tag, a new lifetime.
        Subscription& sub = it->second;
        if (addressKey(sub.address) != addressKey(request.source())) {
            // The subscriber sends from elsewhere now (its port or its host
            // changed): the NOTIFYs follow it there, and so does its count,
            // unless that host holds all it may. The new address has to
            // prove itself again.
            const in_addr host = request.source().sin_addr;
            if (host.s_addr != sub.address.sin_addr.s_addr) {
                if (countOf(host) >= _limits.maxPerAddress) {
                    reply(Answer{SERVICE_UNAVAILABLE, {}, {}, 0});
                    return;
                }
                countHost(sub.address.sin_addr, false);
                countHost(host, true);
            }
            sub.address = request.source();
            sub.local = local;
            sub.proven = false;
            sub.retransmissionsLeft = UNPROVEN_RETRANSMISSIONS;
            sub.branch.clear();
            // The NOTIFY that went to the old address is answered there or
            // not at all: the refresh's own goes to the new one.
            sub.pending.reset();
            sub.changed = false;
        }
        reply(Answer{OK, sub.ourTag, sub.number, expires});
        if (expires == 0) {
            end(sub, "terminated");
            return;
        }
        sub.expiresAt = _clock() + std::chrono::seconds(expires);
        notify(sub, {});
        return;
    }
    if (!ourTag.empty()) {
        // Within a dialog we do not know (a server that restarted): the
        // subscriber subscribes again (RFC 6665 §4.1.2.2).
        reply(Answer{NO_SUBSCRIPTION, {}, {}, 0});
        return;
    }
    std::string_view number = userOf(SIP::TEXT::trimBlanks(
        request.header().substr(std::min(request.header().find(' '), request.header().size()))));
    number = number.empty() ? request.toNumber() : number;
    if (number.empty()) {
        reply(Answer{NOT_FOUND, {}, {}, 0});
        return;
    }
    if (_subscriptions.size() >= _limits.maxSubscriptions ||
        countOf(request.source().sin_addr) >= _limits.maxPerAddress) {
        reply(Answer{SERVICE_UNAVAILABLE, {}, {}, 0});
        return;
    }

    Subscription& sub = _subscriptions.emplace(key, Subscription{}).first->second;
    sub.key = std::move(key);
    countHost(request.source().sin_addr, true);
    sub.event = event;
    sub.subscriber = std::string(request.fromNumber());
    sub.number = std::string(number);
    sub.eventValue = std::string(request.headerValue("Event"));
    sub.ourTag = std::string(TAG_MARK).append(IDGen::GenerateID(TAG_LENGTH));
    sub.address = request.source();
    sub.local = local;
    const std::string_view contact = SipMessage::valueOf(request.contact());
    sub.target = std::string(uriOf(contact.empty() ? SipMessage::valueOf(request.from()) : contact));
    if (sub.target.empty() || sub.target.find_first_of(" \t") != std::string::npos) {
        // Nothing to name it by: the address it subscribed from.
        sub.target = "sip:" + SIP::addressText(sub.address);
    }
    sub.fromLine = std::string("From: ").append(SipMessage::valueOf(request.to())).append(";tag=").append(sub.ourTag);
    sub.toLine = std::string("To: ").append(SipMessage::valueOf(request.from()));
    sub.callIDLine = std::string("Call-ID: ").append(callID);
    sub.expiresAt = _clock() + std::chrono::seconds(expires);
    watch(sub);
    UTILS::writeLine({"Subscription: ", sub.subscriber, " watches ", sub.number, " (", eventName(event), ")"});
    reply(Answer{OK, sub.ourTag, sub.number, expires});
    if (expires == 0) {
        // A fetch: the state once, and the end (RFC 6665 §4.4.3).
        end(sub, "terminated;reason=timeout");
        return;
    }
    notify(sub, {});
}

bool Subscriptions::heldBy(const SipMessage& request) const {
    const auto it =
        _subscriptions.find(keyOf(SipMessage::valueOf(request.callID()), tagOf(request.from())));
    return it != _subscriptions.end() && !it->second.ended && it->second.ourTag == tagOf(request.to()) &&
           addressKey(it->second.address) == addressKey(request.source());
}

bool Subscriptions::takeAnswer(const SipMessage& response) {
    const std::string_view code = SIP::TEXT::statusCode(response.type());
    if (code.empty() || SIP::TEXT::cSeqMethod(response.cSeq()) != "NOTIFY") {
        return false;
    }
    const uint64_t number = SIP::TEXT::cSeqNumber(response.cSeq());
    const std::string_view ourTag = tagOf(response.from());
    const auto it = _subscriptions.find(keyOf(SipMessage::valueOf(response.callID()), tagOf(response.to())));
    if (it == _subscriptions.end() || it->second.ourTag != ourTag) {
        // A NOTIFY of phones between themselves goes on; the answer to one of
        // ours whose subscription is gone goes nowhere.
        return ourTag.compare(0, TAG_MARK.size(), TAG_MARK) == 0;
    }
    Subscription& sub = it->second;
    if (addressKey(response.source()) != addressKey(sub.address)) {
        // Only the subscriber at the address the NOTIFYs go to answers
        // them; from elsewhere, whatever it says is dropped.
        return true;
    }
    if (!sub.proven) {
        if (sub.branch.empty() || branchOf(response.via()) != sub.branch) {
            // Until the subscriber shows it receives at its address, only
            // the answer to the NOTIFY sent there counts: one sent there by
            // anyone else changes nothing.
            return true;
        }
        // It receives there: the NOTIFYs go again as long as they need.
        sub.proven = true;
    }
    if (code == "481") {
        // The subscriber knows the subscription no more (RFC 6665 §4.2.2).
        sub.pending.reset();
        end(sub, {});
        return true;
    }
    if (!sub.pending) {
        return true;
    }
    const Time now = _clock();
    if (number != sub.pendingCSeq) {
        // An answer to a NOTIFY that a later one replaced: the subscriber is
        // there; the later one has its own 32 s.
        if (code >= "200") {
            sub.giveUpAt = sub.sentAt + GIVE_UP;
            retime(sub);
        }
        return true;
    }
    if (code < "200") {
        // Provisional: retransmit at T2 until the final answer (§17.1.2.2).
        sub.interval = T2;
        sub.retransmitAt = now + T2;
        retime(sub);
        return true;
    }
    // Final: the transaction is over. A refusal other than 481 leaves the
    // subscription as it is; its next change is tried again.
    sub.pending.reset();
    if (sub.ended) {
        dropIfDone(sub);
        return true;
    }
    if (sub.changed) {
        // What changed while it was proving its address.
        sub.changed = false;
        notify(sub, {});
        return true;
    }
    retime(sub);
    return true;
}

void Subscriptions::callStep(const CallFacts& call, CallState state) {
    if (_watched.empty()) {
        return;
    }
    updateCall(call.caller, call, true, state);
    if (call.callee != call.caller) {
        updateCall(call.callee, call, false, state);
    }
}

Subscriptions::CallView Subscriptions::viewOf(const CallFacts& call, bool initiator, CallState state) {
    CallView view{std::string(call.callID), initiator, state, {}, {}, {}};
    view.localTag = initiator ? call.callerTag : call.calleeTag;
    view.remoteTag = initiator ? call.calleeTag : call.callerTag;
    view.remote = initiator ? call.callee : call.caller;
    return view;
}

void Subscriptions::updateCall(std::string_view number, const CallFacts& facts, bool initiator, CallState state) {
    const auto found = _watched.find(std::string(number));
    if (found == _watched.end()) {
        return;
    }
    Watched& watched = found->second;
    const bool wasOnThePhone = onThePhone(watched);
    const std::string_view callID = facts.callID;
    auto call = std::find_if(watched.calls.begin(), watched.calls.end(),
                             [&](const CallView& view) { return view.callID == callID; });
    if (call == watched.calls.end()) {
        if (state == CallState::Terminated) {
            return;
        }
        if (watched.calls.size() >= MAX_CALLS_PER_NUMBER) {
            watched.calls.erase(watched.calls.begin());
        }
        watched.calls.push_back(viewOf(facts, initiator, state));
        call = watched.calls.end() - 1;
    } else if (call->state == state) {
        return;
    } else if (state != CallState::Terminated) {
        // The callee's tag, once a device answered, and the party it turned
        // out to be (the member of a group who answered).
        CallView now = viewOf(facts, initiator, state);
        call->localTag = std::move(now.localTag);
        call->remoteTag = std::move(now.remoteTag);
        call->remote = std::move(now.remote);
    }
    call->state = state;
    // A copy: a NOTIFY sends, and sending changes no watchers, but the list
    // is walked while each one is sent.
    const std::vector<Subscription*> watchers = watched.dialog;
    for (Subscription* sub : watchers) {
        notify(*sub, {});
    }
    if (state == CallState::Terminated) {
        watched.calls.erase(std::find_if(watched.calls.begin(), watched.calls.end(),
                                         [&](const CallView& view) { return view.callID == callID; }));
    }
    // Presence says whether the number talks: a call answered begins it, the
    // last one ended ends it.
    if (onThePhone(watched) != wasOnThePhone) {
        const std::vector<Subscription*> presence = watched.presence;
        for (Subscription* sub : presence) {
            notify(*sub, {});
        }
    }
}

bool Subscriptions::onThePhone(const Watched& watched) {
    return std::any_of(watched.calls.begin(), watched.calls.end(),
                       [](const CallView& call) { return call.state == CallState::Confirmed; });
}

void Subscriptions::presenceChanged(std::string_view number) {
    if (_watched.empty()) {
        return;
    }
    const auto found = _watched.find(std::string(number));
    if (found == _watched.end()) {
        return;
    }
    const std::vector<Subscription*> watchers = found->second.presence;
    for (Subscription* sub : watchers) {
        notify(*sub, {});
    }
}

void Subscriptions::onTick() {
    const Time now = _clock();
    // Each subscription is due at most once per tick: what it does moves its
    // time past now, or ends it.
    for (size_t bound = _timers.size(); bound > 0 && !_timers.empty() && _timers.begin()->first <= now; --bound) {
        Subscription& sub = *_timers.begin()->second;
        _timers.erase(_timers.begin());
        sub.timed = false;
        if (sub.pending && now >= sub.giveUpAt) {
            // No answer at all (Timer F): the subscriber is gone.
            sub.pending.reset();
            end(sub, {});
            continue;
        }
        if (!sub.ended && now >= sub.expiresAt) {
            // A last NOTIFY says so, unless the subscriber has not shown
            // that it is there: one still waits for its answer.
            end(sub, sub.proven || !sub.pending ? "terminated;reason=timeout" : "");
            continue;
        }
        if (sub.pending && mayRetransmit(sub) && now >= sub.retransmitAt) {
            if (!sub.proven) {
                --sub.retransmissionsLeft;
            }
            _send(sub.address, sub.pending, sub.local);
            // Counted from when it was due, not from this tick, so that
            // the ticks' lateness does not add up over the 32 s.
            sub.interval = std::min(sub.interval * 2, T2);
            sub.retransmitAt = std::max(sub.retransmitAt + sub.interval, now + milliseconds(1));
        }
        retime(sub);
    }
}

void Subscriptions::notify(Subscription& sub, std::string_view state) {
    if (!sub.proven && sub.pending && state.empty()) {
        // A subscriber that has not answered from its address gets one
        // NOTIFY at a time: a forged SUBSCRIBE draws no more than its answer,
        // that NOTIFY and its two retransmissions, however often the watched
        // number changes. The change goes out with the next NOTIFY.
        sub.changed = true;
        return;
    }
    const Time now = _clock();
    std::string subscriptionState;
    if (state.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sub.expiresAt - now);
        subscriptionState = "active;expires=" + std::to_string((std::max<int64_t>(left.count(), 0) + 999) / 1000);
        state = subscriptionState;
    }
    const std::string body = document(sub);
    const std::string server = SIP::ipText(sub.local);
    const uint32_t cseq = ++sub.cseq;

    std::string text;
    text.append("NOTIFY ").append(sub.target).append(" SIP/2.0\r\n");
    text.append("Via: SIP/2.0/UDP ").append(server).append(":").append(std::to_string(_serverPort));
    sub.branch = std::string("z9hG4bK").append(unguessable(BRANCH_LENGTH));
    text.append(";branch=").append(sub.branch).append(CRLF);
    text.append("Max-Forwards: 70\r\n");
    text.append(sub.fromLine).append(CRLF);
    text.append(sub.toLine).append(CRLF);
    text.append(sub.callIDLine).append(CRLF);
    text.append("CSeq: ").append(std::to_string(cseq)).append(" NOTIFY\r\n");
    text.append("Contact: <sip:").append(sub.number).append("@").append(server).append(":");
    text.append(std::to_string(_serverPort)).append(";transport=UDP>\r\n");
    text.append("Event: ").append(sub.eventValue).append(CRLF);
    text.append("Subscription-State: ").append(state).append(CRLF);
    text.append("Content-Type: ").append(sub.event == Event::Dialog ? DIALOG_INFO : PIDF).append(CRLF);
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    text.append(body);
    if (sub.event == Event::Dialog) {
        ++sub.version;
    }

    // A newer NOTIFY carries the whole state: the one before it is no longer
    // retransmitted. The 32 s run from the oldest NOTIFY still unanswered.
    if (!sub.pending) {
        sub.giveUpAt = now + GIVE_UP;
    }
    sub.pending = std::make_shared<SipMessage>(std::move(text), sub.address);
    sub.pendingCSeq = cseq;
    sub.sentAt = now;
    sub.interval = T1;
    sub.retransmitAt = now + T1;
    retime(sub);
    _send(sub.address, sub.pending, sub.local);
}

std::string Subscriptions::document(const Subscription& sub) const {
    const std::string server = SIP::ipText(sub.local);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    if (sub.event == Event::Presence) {
        // RFC 3863: one tuple, open while the number is registered; while it
        // talks, a note and the RPID activity on-the-phone say so (RFC 4480).
        const bool open = _isRegistered(sub.number);
        const auto found = _watched.find(sub.number);
        const bool talking = open && !sub.ended && found != _watched.end() && onThePhone(found->second);
        xml.append("<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"");
        if (talking) {
            xml.append(" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\"");
            xml.append(" xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\"");
        }
        xml.append(" entity=\"pres:");
        appendEscaped(xml, sub.number);
        xml.append("@").append(server).append("\">\r\n");
        xml.append(" <tuple id=\"t1\">\r\n  <status><basic>").append(open ? "open" : "closed");
        xml.append("</basic></status>\r\n  <contact>sip:");
        appendEscaped(xml, sub.number);
        xml.append("@").append(server).append("</contact>\r\n");
        if (talking) {
            xml.append("  <note>On the phone</note>\r\n");
        }
        xml.append(" </tuple>\r\n");
        if (talking) {
            xml.append(" <dm:person id=\"p1\"><rpid:activities><rpid:on-the-phone/></rpid:activities></dm:person>\r\n");
        }
        xml.append("</presence>\r\n");
        return xml;
    }
    // RFC 4235: the whole list of the number's calls.
    xml.append("<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"");
    xml.append(std::to_string(sub.version)).append("\" state=\"full\" entity=\"sip:");
    appendEscaped(xml, sub.number);
    xml.append("@").append(server).append("\">\r\n");
    if (const auto found = _watched.find(sub.number); found != _watched.end() && !sub.ended) {
        // Each with what a desk phone builds a pickup from (RFC 3891): the
        // Call-ID, both tags as far as known, and the two parties.
        const auto party = [&xml, &server](std::string_view element, std::string_view number) {
            xml.append("  <").append(element).append("><identity>sip:");
            appendEscaped(xml, number);
            xml.append("@").append(server).append("</identity><target uri=\"sip:");
            appendEscaped(xml, number);
            xml.append("@").append(server).append("\"/></").append(element).append(">\r\n");
        };
        for (const CallView& call : found->second.calls) {
            xml.append(" <dialog id=\"");
            appendEscaped(xml, call.callID);
            xml.append("\" call-id=\"");
            appendEscaped(xml, call.callID);
            if (!call.localTag.empty()) {
                xml.append("\" local-tag=\"");
                appendEscaped(xml, call.localTag);
            }
            if (!call.remoteTag.empty()) {
                xml.append("\" remote-tag=\"");
                appendEscaped(xml, call.remoteTag);
            }
            xml.append("\" direction=\"").append(call.initiator ? "initiator" : "recipient").append("\">\r\n");
            xml.append("  <state>").append(stateName(call.state)).append("</state>\r\n");
            party("local", sub.number);
            party("remote", call.remote);
            xml.append(" </dialog>\r\n");
        }
    }
    xml.append("</dialog-info>\r\n");
    return xml;
}

void Subscriptions::end(Subscription& sub, std::string_view state) {
    if (!sub.ended && !state.empty()) {
        notify(sub, state);
    }
    if (!sub.ended) {
        sub.ended = true;
        unwatch(sub);
        UTILS::writeLine(
            {"Subscription ended: ", sub.subscriber, " watches ", sub.number, " (", eventName(sub.event), ")"});
    }
    dropIfDone(sub);
}

void Subscriptions::dropIfDone(Subscription& sub) {
    if (sub.ended && !sub.pending) {
        erase(sub);
    }
}

void Subscriptions::erase(Subscription& sub) {
    if (!sub.ended) {
        unwatch(sub);
    }
    if (sub.timed) {
        _timers.erase({sub.due, &sub});
    }
    countHost(sub.address.sin_addr, false);
    // A copy: the key goes with the entry.
    const std::string key = sub.key;
    _subscriptions.erase(key);
}

void Subscriptions::retime(Subscription& sub) {
    if (sub.timed) {
        _timers.erase({sub.due, &sub});
        sub.timed = false;
    }
    std::optional<Time> due;
    if (!sub.ended) {
        due = sub.expiresAt;
    }
    if (sub.pending) {
        const Time next = mayRetransmit(sub) ? std::min(sub.retransmitAt, sub.giveUpAt) : sub.giveUpAt;
        due = due ? std::min(*due, next) : next;
    }
    if (due) {
        sub.due = *due;
        sub.timed = true;
        _timers.emplace(sub.due, &sub);
    }
}

Subscriptions::Watched& Subscriptions::watch(Subscription& sub) {
    const auto [found, added] = _watched.try_emplace(sub.number);
    Watched& watched = found->second;
    if (added) {
        // The calls are followed while someone watches the number; the ones
        // going on now are taken from the table of sessions.
        _callsOf(sub.number, [&watched](const CallFacts& call, bool initiator, CallState state) {
            if (watched.calls.size() < MAX_CALLS_PER_NUMBER) {
                watched.calls.push_back(viewOf(call, initiator, state));
            }
        });
    }
    (sub.event == Event::Presence ? watched.presence : watched.dialog).push_back(&sub);
    return watched;
}

void Subscriptions::unwatch(Subscription& sub) {
    const auto found = _watched.find(sub.number);
    if (found == _watched.end()) {
        return;
    }
    Watched& watched = found->second;
    auto& list = sub.event == Event::Dialog ? watched.dialog : watched.presence;
    list.erase(std::remove(list.begin(), list.end(), &sub), list.end());
    if (watched.dialog.empty() && watched.presence.empty()) {
        _watched.erase(found);
    }
}

}  // namespace KORVALIN::VOIP::HANDLERS
