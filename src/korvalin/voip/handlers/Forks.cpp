#include "korvalin/voip/handlers/Forks.h"

#include "korvalin/voip/handlers/Replies.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SipText.h"

#include "../sip/TextScan.h"

#include <algorithm>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::sameAddress;

using SIP::SipClient;
using SIP::SipMessage;
namespace TEXT = SIP::TEXT;

namespace {

// How good a failure is for the sender, lower being better (RFC 3261 §16.7
// step 6): a 6xx, then a 486, then by class.
int rankOf(uint16_t code) {
    if (code >= 600) {
        return 0;
    }
    if (code == 486) {
        return 1;
    }
    return 1 + code / 100;
}

}  // namespace

Forks::Forks(Replies& replies, Clock clock, size_t maxForks)
    : _replies(replies), _clock(std::move(clock)), _maxForks(maxForks) {}

Forks::Fork* Forks::find(std::string_view callId) {
    if (_forks.empty()) {
        return nullptr;
    }
    const auto it = _forks.find(std::string(callId));
    return it == _forks.end() ? nullptr : &it->second;
}

Forks::Fork* Forks::start(const SipMessage& request, std::shared_ptr<SipClient> sender,
                          const std::vector<std::shared_ptr<SipClient>>& devices) {
    if (_maxForks == 0) {
        return nullptr;
    }
    std::string key(SipMessage::valueOf(request.callID()));
    erase(key);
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
    _order.push_back(std::move(key));
    fork.method = std::string(request.type());
    fork.uri = std::string(TEXT::requestUri(request.header()));
    const std::string_view cSeq = TEXT::trimBlanks(SipMessage::valueOf(request.cSeq()));
    fork.cSeqNumber = std::string(cSeq.substr(0, std::min(cSeq.find_first_of(" \t"), cSeq.size())));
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
    fork.sender = std::move(sender);
    const Time now = _clock();
    fork.branches.reserve(std::min(devices.size(), MAX_BRANCHES));
    for (const auto& device : devices) {
        if (fork.branches.size() == MAX_BRANCHES) {
            break;
        }
        Branch branch;
        branch.device = device;
        branch.deadline = now + NO_ANSWER;
        fork.branches.push_back(std::move(branch));
    }
    retime(fork);
    return &fork;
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

void Forks::heard(Fork& fork, Branch& branch, std::string_view tag, bool final) {
    branch.heard = true;
    if (branch.toTag.empty() && !tag.empty()) {
        branch.toTag = std::string(tag);
    }
    if (!final && !branch.cancelled && branch.final == 0) {
        // Each provisional answer sets Timer C anew (RFC 3261 §16.7 step 2).
        branch.deadline = _clock() + NO_FINAL;
        retime(fork);
    }
}

std::shared_ptr<SipMessage> Forks::derive(const Fork& fork, std::string_view method) const {
    auto message = std::make_shared<SipMessage>(*fork.request);
    std::string line(method);
    line.append(" ").append(fork.uri).append(" ").append(TEXT::SIP_VERSION);
    message->setHeader(line);
    line.assign("CSeq: ").append(fork.cSeqNumber).append(" ").append(method);
    message->setCSeq(line);
    return message;
}

void Forks::cancelPending(Fork& fork, std::string_view reason) {
    const Time now = _clock();
    fork.reason = reason;
    for (Branch& branch : fork.branches) {
        if (branch.final == 0 && !branch.cancelled) {
            cancel(fork, branch, now);
        }
    }
    retime(fork);
}

void Forks::cancel(const Fork& fork, Branch& branch, Time now) {
    sendCancel(fork, branch);
    branch.cancelled = true;
    branch.deadline = now + NO_ANSWER;
    branch.interval = T1;
    branch.resendAt = now + T1;
}

void Forks::sendCancel(const Fork& fork, const Branch& branch) {
    // Built from the INVITE the branch got, as RFC 3261 §9.1 has it: its
    // Request-URI, top Via, Call-ID, From, To and CSeq number.
    auto cancel = derive(fork, "CANCEL");
    if (!fork.reason.empty()) {
        cancel->setHeaderLine({}, fork.reason);
    }
    _replies.send(branch.device->address(), std::move(cancel), branch.device->local());
}

void Forks::cancelHeard(Fork& fork, Branch& branch) {
    branch.cancelHeard = true;
    retime(fork);
}

void Forks::acknowledge(const Fork& fork, const Branch& branch, const SipMessage& response) {
    auto ack = derive(fork, "ACK");
    ack->setTo(response.to());
    _replies.send(branch.device->address(), std::move(ack), branch.device->local());
}

void Forks::failed(Fork& fork, Branch& branch, uint16_t code, std::shared_ptr<SipMessage> response) {
    branch.final = code;
    if (fork.bestCode == 0 || rankOf(code) < rankOf(fork.bestCode)) {
        fork.best = std::move(response);
        fork.bestCode = code;
    }
    retime(fork);
}

bool Forks::allFinal(const Fork& fork) {
    return std::all_of(fork.branches.begin(), fork.branches.end(),
                       [](const Branch& branch) { return branch.final != 0; });
}

void Forks::settle(Fork& fork) {
    fork.done = true;
    fork.lingerUntil = _clock() + LINGER;
    retime(fork);
}

std::shared_ptr<SipMessage> Forks::finish(Fork& fork) {
    settle(fork);
    using Tag = Replies::ToTag;
    if (fork.cancelled) {
        // Exactly one 487 for the sender's request, whatever the devices
        // answered.
        if (fork.best && fork.bestCode == 487) {
            return fork.best;
        }
        return _replies.compose(*fork.request, SIP::SipMessageTypes::REQUEST_TERMINATED, Tag::fresh(), {});
    }
    if (!fork.best) {
        return _replies.compose(*fork.request, SIP::SipStatusLines::REQUEST_TIMEOUT, Tag::fresh(), {});
    }
    return fork.best;
}

void Forks::onTick(const std::function<void(Fork&)>& decided) {
    const Time now = _clock();
    while (!_timers.empty() && _timers.begin()->first <= now) {
        Fork& fork = *_timers.begin()->second;
        _timers.erase(_timers.begin());
        fork.timed = false;
        if (fork.done && now >= fork.lingerUntil) {
            erase(fork.key);
            continue;
        }
        for (Branch& branch : fork.branches) {
            if (branch.final == 0 && branch.cancelled && !branch.cancelHeard && branch.resendAt <= now &&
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
                // that CANCEL.
                cancel(fork, branch, now);
            } else {
                failed(fork, branch, 408, nullptr);
            }
        }
        if (!fork.done && fork.primary < 0 && allFinal(fork)) {
            decided(fork);
        }
        retime(fork);
    }
}

void Forks::retime(Fork& fork) {
    // A settled fork waits for its end, and for the CANCELs it still sends.
    Time due = fork.done ? fork.lingerUntil : Time::max();
    for (const Branch& branch : fork.branches) {
        if (branch.final == 0) {
            if (!fork.done) {
                due = std::min(due, branch.deadline);
            }
            if (branch.cancelled && !branch.cancelHeard && branch.resendAt < branch.deadline) {
                due = std::min(due, branch.resendAt);
            }
        }
    }
    if (fork.timed && fork.due == due) {
        return;
    }
    if (fork.timed) {
        _timers.erase({fork.due, &fork});
        fork.timed = false;
    }
    if (due != Time::max()) {
        fork.due = due;
        fork.timed = true;
        _timers.emplace(due, &fork);
    }
}

void Forks::erase(const std::string& key) {
    const auto it = _forks.find(key);
    if (it == _forks.end()) {
        return;
    }
    if (it->second.timed) {
        _timers.erase({it->second.due, &it->second});
    }
    _forks.erase(it);
}

}  // namespace KORVALIN::VOIP::HANDLERS
