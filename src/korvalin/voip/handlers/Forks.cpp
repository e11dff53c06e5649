/*
 * Sends one request to several devices at once and reduces what they answer to a single answer for
 * the sender. Each fork is kept under its Call-ID and has one branch per device: start records it,
 * send and add put the request on the wire, heard, cancelHeard and failed take in what a device
 * says, and finish picks the answer and settles the fork. Resends, timeouts and the final removal
 * run from onTick through _timers, where a fork has at most one entry, refiled by retime. Both
 * _timers and _found hold raw pointers into _forks, so forks are removed only through erase, which
 * clears both. Call send before add, because sendRequest copies the message that send stored.
 */
#include "korvalin/voip/handlers/Forks.h"

#include "korvalin/voip/handlers/Replies.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SipText.h"

#include "../sip/TextScan.h"

#include <algorithm>
#include <cctype>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::sameAddress;

using SIP::SipClient;
using SIP::SipMessage;
namespace TEXT = SIP::TEXT;

namespace {

// How good a failure is for the sender, lower being better (RFC 3261 §16.7
// step 6): a 6xx, else the lowest class; within 4xx a challenge, then the
// answers a caller can act on, then a 486.
int rankOf(uint16_t code) {
    // With a 404 (43), a 486 (42) and a 503 (50), the 486 wins. A 3xx gives 30 and so goes before
    // every 4xx.
    if (code >= 600) {
        return 0;
    }
    if (code >= 400 && code < 500) {
        switch (code) {
            case 401:
            case 407: return 40;
            case 415:
            case 420:
            case 484: return 41;
            case 486: return 42;
            default: return 43;
        }
    }
    return code / 100 * 10;
}

// Whether line (a header line) is named name, in any case.
bool named(std::string_view line, std::string_view name) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string_view lineName = TEXT::trimBlanks(line.substr(0, colon));
    // The sizes are compared first because std::equal reads as many characters of name as lineName
    // has.
    return lineName.size() == name.size() &&
           std::equal(lineName.begin(), lineName.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Calls visit with each header line of text (without its CRLF).
template <typename Visit>
void eachHeaderLine(std::string_view text, Visit visit) {
    // Starting at the first CRLF passes over the start line. The walk stops at the empty line
    // before the body, so text in a body is not taken for a header; a last line without its CRLF
    // is not visited.
    size_t at = text.find("\r\n");
    while (at != std::string_view::npos) {
        at += 2;
        const size_t end = text.find("\r\n", at);
        if (end == std::string_view::npos || end == at) {
            return;
        }
        visit(text.substr(at, end - at));
        at = end;
    }
}

}  // namespace

Forks::Forks(Replies& replies, Clock clock, size_t maxForks)
    : _replies(replies), _clock(std::move(clock)), _maxForks(maxForks) {}

// Returns settled forks too, as long as they linger, so a caller that cares must look at done. The
// last hit is kept in _found, which makes a run of messages for one call cheap.
Forks::Fork* Forks::find(std::string_view callId) {
    if (_forks.empty()) {
        return nullptr;
    }
    if (_found != nullptr && _found->key == callId) {
        return _found;
    }
    _probe.assign(callId);
    const auto it = _forks.find(_probe);
    if (it == _forks.end()) {
        return nullptr;
    }
    _found = &it->second;
    return _found;
}

// Records the fork and its timers but sends nothing; that is left to send. Returns null when the
// bound is 0, and devices beyond MAX_BRANCHES are left out. The pointer is good only until the
// fork is erased, which a later start may do to make room.
Forks::Fork* Forks::start(const SipMessage& request, std::shared_ptr<SipClient> sender,
                          const std::vector<std::shared_ptr<SipClient>>& devices) {
    if (_maxForks == 0) {
        return nullptr;
    }
    std::string key(SipMessage::valueOf(request.callID()));
    // A fork already held for this Call-ID is dropped, with its timer, before the new one takes
    // its key.
    erase(key);
    // A key whose fork is already gone erases nothing, so the loop goes on until a place is free
    // or the order is empty.
    while (_forks.size() >= _maxForks && !_order.empty()) {
        const std::string oldest = std::move(_order.front());
        _order.pop_front();
        erase(oldest);
    }
    // The keys of forks that ended on their own pile up in the order until
    // it is pruned here, at twice the bound.
    if (_order.size() > 2 * _maxForks + 16) {
        std::deque<std::string> kept;
        for (std::string& name : _order) {
            if (_forks.count(name) > 0) {
                kept.push_back(std::move(name));
            }
        }
        _order.swap(kept);
    }
    Fork& fork = _forks[key];
    fork.key = key;
    // The serial keeps the entries of two forks due at the same moment apart in _timers.
    fork.serial = ++_serial;
    _order.push_back(std::move(key));
    fork.method = std::string(request.type());
    fork.uri = std::string(TEXT::requestUri(request.header()));
    const std::string_view cSeq = TEXT::trimBlanks(SipMessage::valueOf(request.cSeq()));
    // "314 INVITE" gives "314". Without a blank the search gives npos, and the min then takes the
    // whole value.
    fork.cSeqNumber = std::string(cSeq.substr(0, std::min(cSeq.find_first_of(" \t"), cSeq.size())));
    fork.cSeq = TEXT::cSeqNumber(request.cSeq());
    // Held as a CANCEL, which needs no Contact line to be a message; its
    // CSeq line stays the request's, for the answers made of it.
    std::string text("CANCEL ");
    text.append(fork.uri).append(" ").append(TEXT::SIP_VERSION).append(TEXT::CRLF);
    text.append(request.via()).append(TEXT::CRLF);
    text.append("Max-Forwards: 70\r\n");
    text.append(request.from()).append(TEXT::CRLF);
    text.append(request.to()).append(TEXT::CRLF);
    text.append(request.callID()).append(TEXT::CRLF);
    text.append(request.cSeq()).append(TEXT::CRLF);
    text.append("Content-Length: 0\r\n\r\n");
    fork.request = std::make_shared<SipMessage>(std::move(text), request.source());
    fork.senderNumber = std::string(request.fromNumber());
    fork.sender = std::move(sender);
    const Time now = _clock();
    fork.branches.reserve(std::min(devices.size(), MAX_BRANCHES));
    for (const auto& device : devices) {
        if (fork.branches.size() == MAX_BRANCHES) {
            break;
        }
        Branch branch;
        branch.device = device;
        // Runs from now, before anything is sent: a device that stays silent until then counts as
        // a 408.
        branch.deadline = now + NO_ANSWER;
        fork.branches.push_back(std::move(branch));
    }
    retime(fork);
    return &fork;
}

// Keeps the request as the one that later resends and add copy from, then sends it to each branch
// that is neither final nor cancelled. The first resend is due after T1.
void Forks::send(Fork& fork, std::shared_ptr<SipMessage> request) {
    fork.outgoing = std::move(request);
    const Time now = _clock();
    for (Branch& branch : fork.branches) {
        if (branch.final != 0 || branch.cancelled) {
            continue;
        }
        sendRequest(fork, branch);
        branch.requestInterval = T1;
        branch.requestAt = now + T1;
    }
    retime(fork);
}

// Used for first sends and resends alike, so a resend is built again from outgoing with the same
// changes for its branch. It touches no timer: the caller sets requestInterval and requestAt.
void Forks::sendRequest(const Fork& fork, const Branch& branch) {
    // Each device gets its own copy, the body included.
    auto copy = std::make_shared<SipMessage>(*fork.outgoing);
    // An empty uri means the branch keeps the Request-URI of the outgoing message.
    if (!branch.uri.empty()) {
        _line.assign(fork.method).append(" ").append(branch.uri).append(" ").append(TEXT::SIP_VERSION);
        copy->setHeader(_line);
    }
    if (branch.lines) {
        const std::string_view existing = copy->headerLine(branch.lines->name);
        if (existing.empty()) {
            copy->setHeaderLine({}, branch.lines->text);
        } else {
            // The branch's own lines go above the line of that name already there, joined by a
            // CRLF, and the whole takes that line's place.
            std::string lines(branch.lines->text);
            lines.append(TEXT::CRLF).append(existing);
            copy->setHeaderLine(existing, lines);
        }
    }
    const in_addr server = _replies.serverAddressFor(*branch.device);
    if (copy->type() == SIP::SipMessageTypes::INVITE) {
        copy->setContact(_replies.contact(fork.senderNumber, server));
    } else {
        _replies.replaceContact(*copy, fork.senderNumber, server);
    }
    _replies.send(branch.device->address(), std::move(copy), branch.device->local());
}

// Tells whether request belongs to the same transaction as the fork's: same CSeq number, same Via
// branch and same sent-by address. The Call-ID is not compared here, so the fork must have been
// looked up by it.
bool Forks::cancels(const Fork& fork, const SipMessage& request) {
    if (TEXT::cSeqNumber(request.cSeq()) != fork.cSeq) {
        return false;
    }
    const std::string_view branch = TEXT::branchOf(request.via());
    // An empty branch matches nothing, or two requests without one would pass for the same
    // transaction.
    if (branch.empty() || branch != TEXT::branchOf(fork.request->via())) {
        return false;
    }
    const auto sentBy = TEXT::viaAddress(request.via());
    const auto forkSentBy = TEXT::viaAddress(fork.request->via());
    // Two Vias without a readable address agree; when only one has an address they do not, and the
    // has_value test keeps the dereferences from being reached.
    return sentBy.has_value() == forkSentBy.has_value() && (!sentBy || sameAddress(*sentBy, *forkSentBy));
}

bool Forks::isRetransmission(const Fork& fork, const SipMessage& request) {
    return TEXT::cSeqNumber(request.cSeq()) == fork.cSeq;
}

// The fork is destroyed here: no reference to it or to its branches may be used afterwards.
void Forks::end(Fork& fork) { erase(std::string(fork.key)); }

// Sends the stored request to more devices while the fork runs and returns how many were really
// added, which can be 0. The vector may grow, so pointers to branches taken before the call are no
// longer good after it.
size_t Forks::add(Fork& fork, const std::vector<std::shared_ptr<SipClient>>& devices, unsigned set, std::string uri,
                  std::shared_ptr<const Lines> lines) {
    const Time now = _clock();
    size_t added = 0;
    // A group's members are added one after the other: room for a few at
    // once.
    const size_t wanted = std::min(fork.branches.size() + devices.size(), MAX_BRANCHES);
    if (fork.branches.capacity() < wanted) {
        // At least doubling avoids a reallocation per member: a full vector of 4 that needs a
        // fifth place reserves 8.
        fork.branches.reserve(std::max({wanted, 2 * fork.branches.capacity(), size_t(4)}));
    }
    for (const auto& device : devices) {
        if (fork.branches.size() == MAX_BRANCHES) {
            break;
        }
        // No device gets the request twice.
        if (branchAt(fork, device->address()) != nullptr) {
            continue;
        }
        Branch branch;
        branch.device = device;
        branch.set = set;
        branch.uri = uri;
        branch.lines = lines;
        branch.deadline = now + NO_ANSWER;
        fork.branches.push_back(std::move(branch));
        sendRequest(fork, fork.branches.back());
        fork.branches.back().requestInterval = T1;
        fork.branches.back().requestAt = now + T1;
        ++added;
    }
    retime(fork);
    return added;
}

void Forks::cancelSet(Fork& fork, unsigned set) {
    const Time now = _clock();
    for (Branch& branch : fork.branches) {
        // Branches already cancelled are passed over; a second cancel would restart their CANCEL
        // timers and push their deadline back.
        if (branch.set == set && branch.final == 0 && !branch.cancelled) {
            cancel(fork, branch, now);
        }
    }
    retime(fork);
}

// Sums up the branches of one set. Look at any first: for a set without branches the other flags
// just keep their initial values. For a 486 and a 408, anyBusy is true while allBusy and
// allUnavailable are false.
Forks::SetOutcome Forks::outcomeOf(const Fork& fork, unsigned set) {
    SetOutcome outcome;
    for (const Branch& branch : fork.branches) {
        if (branch.set != set) {
            continue;
        }
        outcome.any = true;
        // A pending branch has final 0, which is neither busy nor unavailable, so it also clears
        // allBusy and allUnavailable below.
        if (branch.final == 0) {
            outcome.allFinal = false;
        }
        const bool busy = branch.final == 486 || branch.final == 600;
        const bool unavailable = branch.final == 408 || branch.final == 480 || (branch.final >= 500 && branch.final < 600);
        outcome.anyBusy = outcome.anyBusy || busy;
        outcome.allBusy = outcome.allBusy && busy;
        outcome.allUnavailable = outcome.allUnavailable && unavailable;
    }
    return outcome;
}

// There is one such timer per fork: a new time replaces the old one, and Time::max() stops it. It
// no longer fires once the fork is done.
void Forks::setOwnerTimer(Fork& fork, Time due) {
    fork.ownerDue = due;
    retime(fork);
}

Forks::Branch* Forks::branchAt(Fork& fork, const sockaddr_in& address) {
    for (Branch& branch : fork.branches) {
        if (sameAddress(branch.device->address(), address)) {
            return &branch;
        }
    }
    return nullptr;
}

Forks::Branch* Forks::branchTagged(Fork& fork, std::string_view tag) {
    // Branches that have given no tag yet hold an empty one, so an empty tag would match the first
    // of them.
    if (tag.empty()) {
        return nullptr;
    }
    for (Branch& branch : fork.branches) {
        if (branch.toTag == tag) {
            return &branch;
        }
    }
    return nullptr;
}

// Takes in that a device answered, but not with which code: failed records a failure. The first
// tag stays, even if later answers carry another.
void Forks::heard(Fork& fork, Branch& branch, std::string_view tag, bool final) {
    const bool first = !branch.heard;
    branch.heard = true;
    if (branch.toTag.empty() && !tag.empty()) {
        branch.toTag = std::string(tag);
    }
    // Any answer ends an INVITE's retransmissions; a final one those of any
    // other request, whose provisional answers only slow them to T2.
    if (final || fork.method == SIP::SipMessageTypes::INVITE) {
        branch.requestInterval = std::chrono::milliseconds(0);
    } else if (branch.requestInterval.count() != 0) {
        // Only the interval changes: a resend already scheduled still goes at its old requestAt,
        // and those after it follow T2 apart.
        branch.requestInterval = T2;
    }
    const Time now = _clock();
    if (!final && branch.final == 0) {
        if (!branch.cancelled) {
            // Each provisional answer sets Timer C anew (RFC 3261 §16.7
            // step 2).
            branch.deadline = now + NO_FINAL;
        } else if (first && !branch.cancelSent) {
            // Cancelled before it said anything: its CANCEL goes now.
            sendFirstCancel(fork, branch, now);
        }
    }
    retime(fork);
}

// Makes a CANCEL or an ACK from the held request by replacing the start line and the CSeq: number
// 314 and method ACK give "CSeq: 314 ACK". The Request-URI must be the one the branch was sent,
// hence its own uri when it has one.
std::shared_ptr<SipMessage> Forks::derive(const Fork& fork, const Branch& branch, std::string_view method) const {
    auto message = std::make_shared<SipMessage>(*fork.request);
    std::string line(method);
    line.append(" ").append(branch.uri.empty() ? fork.uri : branch.uri).append(" ").append(TEXT::SIP_VERSION);
    message->setHeader(line);
    line.assign("CSeq: ").append(fork.cSeqNumber).append(" ").append(method);
    message->setCSeq(line);
    return message;
}

void Forks::cancelPending(Fork& fork, std::string_view reason) {
    const Time now = _clock();
    // Set before the loop, as cancel may send at once and sendCancel reads it. It is a whole
    // header line, and CANCELs that go out later from heard carry it too.
    fork.reason = reason;
    for (Branch& branch : fork.branches) {
        if (branch.final == 0 && !branch.cancelled) {
            cancel(fork, branch, now);
        }
    }
    retime(fork);
}

// Marks the branch and stops its request resends. A CANCEL may go only to a device that has
// answered something, so for a silent one heard sends it later. The caller must call retime.
void Forks::cancel(const Fork& fork, Branch& branch, Time now) {
    branch.cancelled = true;
    branch.requestInterval = std::chrono::milliseconds(0);
    if (branch.heard) {
        sendFirstCancel(fork, branch, now);
    }
    // Else it keeps its first timer: a 408 unless it answers by then.
}

void Forks::sendFirstCancel(const Fork& fork, Branch& branch, Time now) {
    sendCancel(fork, branch);
    branch.cancelSent = true;
    // The device now has NO_ANSWER from here to send its final answer, whatever its earlier
    // deadline was.
    branch.deadline = now + NO_ANSWER;
    branch.interval = T1;
    branch.resendAt = now + T1;
}

void Forks::sendCancel(const Fork& fork, const Branch& branch) {
    // Built from the INVITE the branch got, as RFC 3261 §9.1 has it: its
    // Request-URI, top Via, Call-ID, From, To and CSeq number.
    auto cancel = derive(fork, branch, "CANCEL");
    if (!fork.reason.empty()) {
        cancel->setHeaderLine({}, fork.reason);
    }
    _replies.send(branch.device->address(), std::move(cancel), branch.device->local());
}

void Forks::cancelHeard(Fork& fork, Branch& branch) {
    // Stops only the resends of the CANCEL. The branch still waits for its final answer and
    // becomes a 408 at its deadline.
    branch.cancelHeard = true;
    retime(fork);
}

void Forks::acknowledge(const Fork& fork, const Branch& branch, const SipMessage& response) {
    auto ack = derive(fork, branch, "ACK");
    // The To line comes from the response because it carries the device's tag, which the held
    // request lacks.
    ack->setTo(response.to());
    _replies.send(branch.device->address(), std::move(ack), branch.device->local());
}

// Records a branch's failure and keeps the best one so far. A null response stands for a timeout.
// It does not end the fork: the caller checks allFinal and calls finish.
void Forks::failed(Fork& fork, Branch& branch, uint16_t code, std::shared_ptr<SipMessage> response) {
    branch.final = code;
    branch.requestInterval = std::chrono::milliseconds(0);
    if (response && (code == 401 || code == 407)) {
        // Challenges are gathered from each 401 and 407, whether or not it becomes the best
        // answer, and copied, since the response may not be kept. This must come before response
        // is moved from below.
        eachHeaderLine(response->text(), [&fork](std::string_view line) {
            if (named(line, "WWW-Authenticate") || named(line, "Proxy-Authenticate")) {
                fork.challenges.emplace_back(line);
            }
        });
    }
    // On equal rank the first failure stays: a 404 after a timeout's 408 (both 43) leaves bestCode
    // 408 and best null, and finish then composes the 408.
    if (fork.bestCode == 0 || rankOf(code) < rankOf(fork.bestCode)) {
        fork.best = std::move(response);
        fork.bestCode = code;
    }
    retime(fork);
}

// True for a fork without branches as well.
bool Forks::allFinal(const Fork& fork) {
    return std::all_of(fork.branches.begin(), fork.branches.end(),
                       [](const Branch& branch) { return branch.final != 0; });
}

// Ends the fork's active part but keeps it for LINGER, so that late messages still find it and
// unanswered CANCELs are still repeated. Request resends stop, since onTick and retime skip them
// once done is set.
void Forks::settle(Fork& fork) {
    fork.done = true;
    fork.lingerUntil = _clock() + LINGER;
    retime(fork);
}

// Settles the fork and returns the answer for the sender without sending it. The cases are tried
// in order: the sender's own cancel, a timeout, then the best failure. The result also stays in
// finalAnswer, which later changes to best do not replace.
std::shared_ptr<SipMessage> Forks::finish(Fork& fork) {
    settle(fork);
    using Tag = Replies::ToTag;
    if (fork.cancelled) {
        // Exactly one 487 for the sender's request, whatever the devices
        // answered.
        fork.finalAnswer = fork.best && fork.bestCode == 487
                                ? fork.best
                                : _replies.compose(*fork.request, SIP::SipMessageTypes::REQUEST_TERMINATED,
                                                   Tag::fresh(), {});
        return fork.finalAnswer;
    }
    // A 487 after expired was set comes from the CANCEL sent by onTick, so the sender gets a 408
    // instead.
    if (!fork.best || (fork.expired && fork.bestCode == 487)) {
        // No device answered at all, or they rang until they were cancelled.
        fork.finalAnswer = _replies.compose(*fork.request, SIP::SipStatusLines::REQUEST_TIMEOUT, Tag::fresh(), {});
        return fork.finalAnswer;
    }
    if (fork.bestCode == 503) {
        // The sender would take a 503 for the server's own state (RFC 3261
        // §16.7 step 6).
        const std::string& text = fork.best->text();
        std::string line(SIP::SipStatusLines::SERVER_ERROR);
        // Only the start line changes: the old text is kept from its first CRLF on, body included.
        fork.best = std::make_shared<SipMessage>(line.append(text.substr(std::min(text.find("\r\n"), text.size()))),
                                                 fork.best->source());
        fork.bestCode = 500;
    }
    if (fork.bestCode == 401 || fork.bestCode == 407) {
        // Every device's challenge, so that the sender can answer the one
        // it can (RFC 3261 §16.7 step 7).
        for (const std::string& challenge : fork.challenges) {
            // Passes over the challenge that best already has, and one that two devices sent in
            // the same words.
            if (fork.best->text().find(challenge) == std::string::npos) {
                fork.best->setHeaderLine({}, challenge);
            }
        }
    }
    fork.finalAnswer = fork.best;
    return fork.best;
}

// Handles each fork that is due, earliest first. The callbacks may settle the fork but must not
// erase it, as it is read again after they return.
void Forks::onTick(const std::function<void(Fork&)>& decided, const std::function<void(Fork&)>& owner) {
    const Time now = _clock();
    while (!_timers.empty() && std::get<0>(*_timers.begin()) <= now) {
        Fork& fork = *std::get<2>(*_timers.begin());
        // The entry goes first and timed is cleared with it, so that a retime called on the way
        // files a new entry instead of looking for this one.
        _timers.erase(_timers.begin());
        fork.timed = false;
        if (fork.done && now >= fork.lingerUntil) {
            erase(fork.key);
            continue;
        }
        const bool invite = fork.method == SIP::SipMessageTypes::INVITE;
        bool failedNow = false;
        for (Branch& branch : fork.branches) {
            if (!fork.done && branch.final == 0 && !branch.cancelled && branch.requestInterval.count() != 0 &&
                branch.requestAt <= now && branch.deadline > now) {
                // Its request, lost or unanswered: again, on the server's
                // own timer, whatever the sender does.
                sendRequest(fork, branch);
                // An INVITE goes out at 0, T1, 3·T1, 7·T1 and so on until its deadline; the
                // interval of other methods stops growing at T2.
                branch.requestInterval = invite ? branch.requestInterval * 2
                                                : std::min(branch.requestInterval * 2, std::chrono::milliseconds(T2));
                branch.requestAt = now + branch.requestInterval;
            }
            if (branch.final == 0 && branch.cancelSent && !branch.cancelHeard && branch.resendAt <= now &&
                branch.deadline > now) {
                sendCancel(fork, branch);
                branch.interval = std::min(branch.interval * 2, std::chrono::milliseconds(T2));
                branch.resendAt = now + branch.interval;
            }
            if (branch.final != 0 || branch.deadline > now) {
                continue;
            }
            if (branch.heard && !branch.cancelled) {
                // It rings and rings: cancelled, and a 408 unless it answers
                // that CANCEL; the sender hears of a timeout, not of a
                // CANCEL it never sent.
                fork.expired = true;
                cancel(fork, branch, now);
            } else {
                // Reached by a device that never answered, and by a cancelled one that sent no
                // final answer in time.
                failed(fork, branch, 408, nullptr);
                failedNow = true;
            }
        }
        // Called once per pass however many branches timed out, and also while others are still
        // pending, so decided must check for itself whether the fork is over.
        if (!fork.done && fork.primary < 0 && failedNow) {
            decided(fork);
        }
        if (!fork.done && fork.ownerDue <= now) {
            // Cleared before the call, so that owner can set its next time with setOwnerTimer
            // without it being overwritten. done is tested again above because decided may have
            // settled the fork.
            fork.ownerDue = Time::max();
            owner(fork);
        }
        retime(fork);
    }
}

// Files the fork under the earliest moment at which it has something to do. It must run after each
// change to a deadline, an interval, a final code or done, or onTick wakes too late.
void Forks::retime(Fork& fork) {
    // A settled fork waits for its end, and for the CANCELs it still sends.
    Time due = fork.done ? fork.lingerUntil : fork.ownerDue;
    for (const Branch& branch : fork.branches) {
        if (branch.final == 0) {
            if (!fork.done) {
                due = std::min(due, branch.deadline);
                // A resend that would fall at or after the deadline is no reason to wake, since
                // onTick would not send it.
                if (!branch.cancelled && branch.requestInterval.count() != 0 && branch.requestAt < branch.deadline) {
                    due = std::min(due, branch.requestAt);
                }
            }
            if (branch.cancelSent && !branch.cancelHeard && branch.resendAt < branch.deadline) {
                due = std::min(due, branch.resendAt);
            }
        }
    }
    if (fork.timed && fork.due == due) {
        return;
    }
    if (fork.timed) {
        // The entry is found by the old due, so fork.due may change only after this erase. A
        // different value here would leave an entry behind with a pointer to the fork.
        _timers.erase({fork.due, fork.serial, &fork});
        fork.timed = false;
    }
    // Time::max() means nothing to wait for: the fork then has no entry at all.
    if (due != Time::max()) {
        fork.due = due;
        fork.timed = true;
        _timers.emplace(due, fork.serial, &fork);
    }
}

// An unknown key is passed over. The key stays in _order, where start drops it later.
void Forks::erase(const std::string& key) {
    const auto it = _forks.find(key);
    if (it == _forks.end()) {
        return;
    }
    // The timer entry and _found point into the element, so both must go before it does.
    if (it->second.timed) {
        _timers.erase({it->second.due, it->second.serial, &it->second});
    }
    if (_found == &it->second) {
        _found = nullptr;
    }
    _forks.erase(it);
}

}  // namespace KORVALIN::VOIP::HANDLERS
