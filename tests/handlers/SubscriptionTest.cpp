// The server as notifier of the dialog and presence events: subscriptions
// through their whole life, the NOTIFYs of a call's steps and of
// registrations, the retransmission of an unanswered NOTIFY (short until the
// subscriber has shown that it receives at its address), the answers that
// count, and the bounds.
// Every document is read by a real XML parser (tests/support/xml_summary.py).

#include "HandlerFixture.h"
#include "XmlSummary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using korvalin_test::bodyOf;
using korvalin_test::Call;
using korvalin_test::calleeResponse;
using korvalin_test::callerRequest;
using korvalin_test::Handled;
using korvalin_test::HandlerTest;
using korvalin_test::lineStarting;
using korvalin_test::notifyAnswer;
using korvalin_test::Peer;
using korvalin_test::phone;
using korvalin_test::registerRequest;
using korvalin_test::Response;
using korvalin_test::Sent;
using korvalin_test::startsWith;
using korvalin_test::toTag;
using korvalin_test::watchRequest;
using korvalin_test::withLine;
using korvalin_test::xmlSummaries;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The watchers; the phones that are watched register from other ports.
constexpr uint16_t WATCHER = 5070;
constexpr uint16_t OTHER_WATCHER = 5071;

// When a NOTIFY that is never answered goes again, in ms after it was first
// sent, once its subscriber has answered one: RFC 3261 §17.1.2.2, given up
// after 32 s.
const std::vector<int> FULL_RETRANSMISSION = {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
// The same before it has: the first two only.
const std::vector<int> UNPROVEN_RETRANSMISSION = {500, 1500};

std::vector<Sent> sentTo(const Handled& handled, const Peer& to) {
    std::vector<Sent> out;
    for (const Sent& sent : handled.sent) {
        if (sent.to == to) {
            out.push_back(sent);
        }
    }
    return out;
}

std::vector<Sent> notifiesIn(const Handled& handled) {
    std::vector<Sent> out;
    for (const Sent& sent : handled.sent) {
        if (startsWith(sent.text, "NOTIFY ")) {
            out.push_back(sent);
        }
    }
    return out;
}

std::string dialogInfo(int version, const std::string& entity, const std::string& dialogs = "") {
    return "dialog-info version=" + std::to_string(version) + " state=full entity=sip:" + entity +
           "@127.0.0.1\n" + dialogs;
}

std::string presence(const std::string& number, const std::string& basic) {
    return "presence entity=pres:" + number + "@127.0.0.1 tuples=1 activities=-\nbasic=" + basic + " note=-\n";
}

// How often piece occurs in text.
size_t countOf(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

class SubscriptionTest : public HandlerTest {
protected:
    // Expects the parser to read the body of notify as `expected`; the
    // documents are read together at the end of the test.
    void expectDocument(const std::string& expected, const std::string& notify) {
        _expected.push_back(expected);
        _notifies.push_back(notify);
    }

    void TearDown() override {
        if (_notifies.empty()) {
            return;
        }
        std::vector<std::string> bodies;
        for (const std::string& notify : _notifies) {
            bodies.push_back(bodyOf(notify));
        }
        const std::vector<std::string> read = xmlSummaries(bodies);
        ASSERT_EQ(bodies.size(), read.size()) << "the parser did not run through";
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(_expected[i], read[i]) << "in the NOTIFY:\n" << _notifies[i];
        }
    }

    // Subscribes and returns the server's 200 OK and the first NOTIFY,
    // checking that those two are all that is sent, to the sender.
    std::pair<std::string, std::string> subscribed(const std::string& text, uint16_t port) {
        const Handled handled = deliver(text, port);
        EXPECT_EQ(2u, handled.sent.size()) << handled.console;
        if (handled.sent.size() != 2) {
            return {};
        }
        EXPECT_EQ(phone(port), handled.sent[0].to);
        EXPECT_EQ(phone(port), handled.sent[1].to);
        return {handled.sent[0].text, handled.sent[1].text};
    }

    // Answers notify 200 and checks that the server takes the answer.
    void answered(const std::string& notify, uint16_t port, const std::string& startLine = "SIP/2.0 200 OK") {
        answered(notify, phone(port), startLine);
    }

    // The same from any address, with the answer's text given: the server
    // takes it, sends nothing for it and writes nothing.
    void answered(const std::string& notify, const Peer& from, const std::string& startLine = "SIP/2.0 200 OK") {
        answeredWith(notifyAnswer(notify, startLine), from);
    }

    void answeredWith(const std::string& answer, const Peer& from) {
        const Handled handled = deliver(answer, from);
        EXPECT_TRUE(handled.sent.empty()) << "the answer to a NOTIFY went on to " << handled.sent[0].to << ":\n"
                                          << handled.sent[0].text;
        EXPECT_EQ("", handled.console);
    }

    // What the ticks of span, 100 ms apart, sent and wrote.
    struct Timeline {
        // When each datagram went, in ms from the start of span.
        std::vector<int> at;
        std::vector<Sent> sent;
        std::string console;
        // When the line "Subscription ended: " came; -1 when it did not.
        int endedAt = -1;
    };
    // onSent sees each datagram as it goes, with how many went before it.
    Timeline runFor(milliseconds span, const std::function<void(const Sent&, size_t before)>& onSent = {}) {
        Timeline out;
        for (int ms = 100; ms <= span.count(); ms += 100) {
            const Handled handled = tick(milliseconds(100));
            if (out.endedAt < 0 && handled.console.find("Subscription ended: ") != std::string::npos) {
                out.endedAt = ms;
            }
            out.console += handled.console;
            for (const Sent& sent : handled.sent) {
                out.at.push_back(ms);
                out.sent.push_back(sent);
                if (onSent) {
                    onSent(sent, out.sent.size() - 1);
                }
            }
        }
        return out;
    }

private:
    std::vector<std::string> _expected;
    std::vector<std::string> _notifies;
};

struct EventCase {
    std::string event;
    std::string contentType;
    // The document while 200 is registered and on no call.
    std::string document;
};

// A subscriber that is not registered itself watches 200 (registered, so
// that an answer relayed by mistake would reach it): accepted, refreshed,
// ended by the subscriber; afterwards the subscription is gone.
TEST_F(SubscriptionTest, SubscriptionLivesFromAcceptToUnsubscribeForEachEvent) {
    const std::vector<EventCase> cases = {
        {"dialog", "application/dialog-info+xml", dialogInfo(0, "200")},
        {"presence", "application/pidf+xml", presence("200", "open")},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.event);
        restart();
        registerPhone("200", 5002);
        const std::string request = watchRequest("100", WATCHER, "200", c.event, "life-" + c.event, "7200");
        const Handled handled = deliver(request, WATCHER);
        EXPECT_EQ("Subscription: 100 watches 200 (" + c.event + ")\n", handled.console);
        ASSERT_EQ(2u, handled.sent.size());
        const std::string ok = handled.sent[0].text;
        const std::string notify = handled.sent[1].text;
        EXPECT_EQ(phone(WATCHER), handled.sent[0].to);
        EXPECT_EQ(phone(WATCHER), handled.sent[1].to);

        // The 200: our tag, our Contact, the lifetime cut to an hour.
        EXPECT_TRUE(startsWith(ok, "SIP/2.0 200 OK\r\n")) << ok;
        const std::string tag = toTag(ok);
        EXPECT_FALSE(tag.empty());
        EXPECT_EQ("Contact: <sip:200@127.0.0.1:5060;transport=UDP>", lineStarting(ok, "Contact: "));
        EXPECT_EQ("Expires: 3600", lineStarting(ok, "Expires: "));
        EXPECT_EQ("Call-ID: life-" + c.event + "@127.0.0.1", lineStarting(ok, "Call-ID: "));
        EXPECT_EQ("CSeq: 1 SUBSCRIBE", lineStarting(ok, "CSeq: "));

        // The first NOTIFY, within the subscription's dialog.
        EXPECT_EQ("NOTIFY sip:100@127.0.0.1:5070 SIP/2.0", notify.substr(0, notify.find("\r\n")));
        EXPECT_EQ("From: <sip:200@127.0.0.1>;tag=" + tag, lineStarting(notify, "From: "));
        EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=w5070", lineStarting(notify, "To: "));
        EXPECT_EQ(lineStarting(request, "Call-ID: "), lineStarting(notify, "Call-ID: "));
        EXPECT_EQ("CSeq: 1 NOTIFY", lineStarting(notify, "CSeq: "));
        EXPECT_EQ("Contact: <sip:200@127.0.0.1:5060;transport=UDP>", lineStarting(notify, "Contact: "));
        EXPECT_EQ("Event: " + c.event, lineStarting(notify, "Event: "));
        EXPECT_EQ("Subscription-State: active;expires=3600", lineStarting(notify, "Subscription-State: "));
        EXPECT_EQ("Content-Type: " + c.contentType, lineStarting(notify, "Content-Type: "));
        expectDocument(c.document, notify);
        answered(notify, WATCHER);

        // A refresh within the subscription: 200 and a NOTIFY.
        now += seconds(1000);
        const auto [refreshOk, refreshNotify] =
            subscribed(watchRequest("100", WATCHER, "200", c.event, "life-" + c.event, "600", tag, 2), WATCHER);
        EXPECT_EQ("Expires: 600", lineStarting(refreshOk, "Expires: "));
        EXPECT_EQ(tag, toTag(refreshOk));
        EXPECT_EQ("CSeq: 2 NOTIFY", lineStarting(refreshNotify, "CSeq: "));
        EXPECT_EQ("Subscription-State: active;expires=600", lineStarting(refreshNotify, "Subscription-State: "));
        expectDocument(c.event == "dialog" ? dialogInfo(1, "200") : c.document, refreshNotify);
        answered(refreshNotify, WATCHER);

        // The same refresh arriving from another port (the phone's port
        // changed on the way): the NOTIFYs follow it there.
        const Handled moved =
            deliver(watchRequest("100", WATCHER, "200", c.event, "life-" + c.event, "600", tag, 3), OTHER_WATCHER);
        ASSERT_EQ(2u, moved.sent.size());
        EXPECT_EQ(phone(OTHER_WATCHER), moved.sent[0].to);
        EXPECT_EQ(phone(OTHER_WATCHER), moved.sent[1].to);
        EXPECT_EQ("CSeq: 3 NOTIFY", lineStarting(moved.sent[1].text, "CSeq: "));
        answered(moved.sent[1].text, OTHER_WATCHER);

        // Expires: 0 ends it: 200, a last NOTIFY, the line.
        const Handled ended = deliver(watchRequest("100", WATCHER, "200", c.event, "life-" + c.event, "0", tag, 4),
                                      WATCHER);
        EXPECT_EQ("Subscription ended: 100 watches 200 (" + c.event + ")\n", ended.console);
        ASSERT_EQ(2u, ended.sent.size());
        EXPECT_EQ("Expires: 0", lineStarting(ended.sent[0].text, "Expires: "));
        EXPECT_EQ(phone(WATCHER), ended.sent[1].to);
        EXPECT_EQ("CSeq: 4 NOTIFY", lineStarting(ended.sent[1].text, "CSeq: "));
        EXPECT_EQ("Subscription-State: terminated", lineStarting(ended.sent[1].text, "Subscription-State: "));
        expectDocument(c.event == "dialog" ? dialogInfo(3, "200") : c.document, ended.sent[1].text);
        // The answer to the last NOTIFY is ours too.
        answered(ended.sent[1].text, WATCHER);

        // Gone: a refresh is refused, and 200 signing out notifies no one.
        const Handled late = deliver(watchRequest("100", WATCHER, "200", c.event, "life-" + c.event, "600", tag, 5),
                                     WATCHER);
        ASSERT_EQ(1u, late.sent.size());
        EXPECT_TRUE(startsWith(late.sent[0].text, "SIP/2.0 481 ")) << late.sent[0].text;
        EXPECT_EQ(1u, deliver(registerRequest("200", 5002, ";expires=0"), 5002).sent.size());
    }
}

// A subscription that is not refreshed ends at its expiry, within a second,
// with a NOTIFY that says why; one whose NOTIFY is answered 481 ends with
// nothing more sent.
TEST_F(SubscriptionTest, SubscriptionEndsAtItsExpiryOrOnA481) {
    for (const std::string event : {"dialog", "presence"}) {
        SCOPED_TRACE(event);
        restart();
        const auto first = subscribed(watchRequest("100", WATCHER, "200", event, "exp", "60"), WATCHER);
        answered(first.second, WATCHER);
        const Handled before = tick(milliseconds(59900));
        EXPECT_TRUE(before.sent.empty());
        EXPECT_EQ("", before.console);
        const Handled expired = tick(milliseconds(200));
        EXPECT_EQ("Subscription ended: 100 watches 200 (" + event + ")\n", expired.console);
        ASSERT_EQ(1u, expired.sent.size());
        EXPECT_EQ(phone(WATCHER), expired.sent[0].to);
        EXPECT_EQ("Subscription-State: terminated;reason=timeout",
                  lineStarting(expired.sent[0].text, "Subscription-State: "));
        EXPECT_EQ("CSeq: 2 NOTIFY", lineStarting(expired.sent[0].text, "CSeq: "));
        answered(expired.sent[0].text, WATCHER);
        EXPECT_TRUE(tick(seconds(40)).sent.empty());

        // 481: the subscriber lost it. Nothing follows, not even when 200
        // registers.
        const auto other = subscribed(watchRequest("100", WATCHER, "200", event, "lost"), WATCHER);
        const Handled refused = deliver(notifyAnswer(other.second, "SIP/2.0 481 Subscription does not exist"), WATCHER);
        EXPECT_TRUE(refused.sent.empty());
        EXPECT_EQ("Subscription ended: 100 watches 200 (" + event + ")\n", refused.console);
        const Handled registered = deliver(registerRequest("200", 5002), 5002);
        EXPECT_EQ(1u, registered.sent.size());
        EXPECT_TRUE(tick(seconds(40)).sent.empty());
    }
}

// An unanswered NOTIFY goes again after 0.5, 1, 2 and then every 4 s, the
// same each time, and is given up 32 s after it was first sent, which ends
// the subscription; an answer stops it at once. That is once the subscriber
// has answered one NOTIFY from the address they go to, with that NOTIFY's
// Via branch; until then a NOTIFY goes twice more at most. A refresh from
// another port starts the proof again there.
TEST_F(SubscriptionTest, UnansweredNotifyIsRetransmittedInFullOnlyOnceTheSubscriberHasAnsweredOne) {
    enum class FirstAnswer { None, Own, OtherBranch };
    struct Case {
        std::string name;
        // How the subscriber answers the first NOTIFY.
        FirstAnswer first;
        // 0: the first NOTIFY is the one followed; else the port a refresh
        // comes from, and the refresh's NOTIFY is followed.
        uint16_t refreshFrom;
        // Retransmissions of the followed NOTIFY before it is answered; -1:
        // never answered.
        int answerAfter;
        std::vector<int> expectedAt;  // ms after the first sending
    };
    const std::vector<Case> cases = {
        {"never answered", FirstAnswer::None, 0, -1, UNPROVEN_RETRANSMISSION},
        {"answered after the second", FirstAnswer::None, 0, 2, UNPROVEN_RETRANSMISSION},
        {"answered at once", FirstAnswer::None, 0, 0, {}},
        {"proven, a later one never answered", FirstAnswer::Own, WATCHER, -1, FULL_RETRANSMISSION},
        {"proven, a later one answered after the third", FirstAnswer::Own, WATCHER, 3, {500, 1500, 3500}},
        {"answered with another Via branch", FirstAnswer::OtherBranch, 0, -1, UNPROVEN_RETRANSMISSION},
        {"proven, then refreshed from another port", FirstAnswer::Own, OTHER_WATCHER, -1, UNPROVEN_RETRANSMISSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        const auto first = subscribed(watchRequest("100", WATCHER, "200", "dialog", "rt"), WATCHER);
        std::string followed = first.second;
        if (c.first == FirstAnswer::Own) {
            answered(first.second, WATCHER);
        } else if (c.first == FirstAnswer::OtherBranch) {
            // From the right address, but not with what it was sent.
            answeredWith(withLine(notifyAnswer(first.second), "Via: ",
                                  "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKnotOurs"),
                         phone(WATCHER));
        }
        const uint16_t at = c.refreshFrom == 0 ? WATCHER : c.refreshFrom;
        if (c.refreshFrom != 0) {
            followed = subscribed(watchRequest("100", WATCHER, "200", "dialog", "rt", "3600", toTag(first.first), 2),
                                  c.refreshFrom)
                           .second;
        }
        if (c.answerAfter == 0) {
            answered(followed, at);
        }
        const Timeline timeline = runFor(seconds(40), [&](const Sent& sent, size_t before) {
            EXPECT_EQ(followed, sent.text) << "copy " << before + 1;
            EXPECT_EQ(phone(at), sent.to);
            if (static_cast<int>(before + 1) == c.answerAfter) {
                answered(sent.text, at);
            }
        });
        EXPECT_EQ(c.expectedAt, timeline.at);
        // Given up 32 s after it was first sent, whatever went before.
        EXPECT_EQ(c.answerAfter < 0 ? "Subscription ended: 100 watches 200 (dialog)\n" : "", timeline.console);
        EXPECT_EQ(c.answerAfter < 0 ? 32000 : -1, timeline.endedAt);
    }
}

// A SUBSCRIBE from a forged address that never answers draws the 200, one
// NOTIFY and its two retransmissions, and nothing more, whatever the event
// and the lifetime asked: one that lapses while its NOTIFY waits ends
// without a last NOTIFY, and a fetch (Expires: 0) has its one NOTIFY only.
// The bytes sent and received are recorded.
TEST_F(SubscriptionTest, ForgedSubscribeDrawsAtMostFourDatagrams) {
    const Peer forged{"127.0.0.9", 5090};
    struct Case {
        std::string event;
        std::string expires;  // "" asks none
        int endedAt;          // ms after the SUBSCRIBE
    };
    const std::vector<Case> cases = {
        {"dialog", "3600", 32000},  {"presence", "3600", 32000}, {"dialog", "", 32000},
        {"presence", "10", 10000}, {"dialog", "0", 0},
    };
    for (const Case& c : cases) {
        const std::string name = c.event + " expires " + (c.expires.empty() ? "none" : c.expires);
        SCOPED_TRACE(name);
        restart();
        const std::string request = watchRequest("100", forged.port, "200", c.event, "forged", c.expires);
        const Handled handled = deliver(request, forged);
        ASSERT_EQ(2u, handled.sent.size());
        EXPECT_TRUE(startsWith(handled.sent[0].text, "SIP/2.0 200 OK\r\n")) << handled.sent[0].text;
        EXPECT_TRUE(startsWith(handled.sent[1].text, "NOTIFY ")) << handled.sent[1].text;
        // A minute: well past the 32 s after which the NOTIFY is given up.
        const Timeline timeline = runFor(seconds(60));
        std::vector<Sent> all = handled.sent;
        all.insert(all.end(), timeline.sent.begin(), timeline.sent.end());
        EXPECT_EQ(UNPROVEN_RETRANSMISSION, timeline.at);
        size_t bytes = 0;
        for (const Sent& sent : all) {
            EXPECT_EQ(forged, sent.to);
            bytes += sent.text.size();
        }
        for (const Sent& copy : timeline.sent) {
            EXPECT_EQ(handled.sent[1].text, copy.text);
        }
        EXPECT_EQ(4u, all.size());
        const std::string ended = "Subscription ended: 100 watches 200 (" + c.event + ")\n";
        EXPECT_EQ(ended, c.endedAt == 0 ? handled.console.substr(handled.console.find('\n') + 1) : timeline.console);
        EXPECT_EQ(c.endedAt == 0 ? -1 : c.endedAt, timeline.endedAt);
        RecordProperty(name + ": received bytes", static_cast<int>(request.size()));
        RecordProperty(name + ": sent bytes", static_cast<int>(bytes));
    }
}

// Answers to a NOTIFY count only from the address it went to. From another
// port of the subscriber's host or from another host, a 200 (even a perfect
// copy of the subscriber's own) stops no retransmission and proves nothing,
// and a 481 ends nothing; neither is relayed nor written. The subscriber
// itself still answers, refreshes and gets the full retransmission.
// A subscriber that has not answered from its address has one NOTIFY at a
// time: however often the watched number changes meanwhile, a forged
// SUBSCRIBE draws no more. Once the subscriber answers, the NOTIFY that the
// changes were waiting for goes at once, and each change after it.
TEST_F(SubscriptionTest, ChangesWaitForAnUnprovenSubscribersAnswer) {
    const Peer forged{"127.0.0.9", 5090};
    const Handled subscribed = deliver(watchRequest("100", forged.port, "200", "presence", "changes"), forged);
    ASSERT_EQ(2u, subscribed.sent.size());
    for (const char* params : {"", ";expires=0", "", ";expires=0"}) {
        const Handled registration = deliver(registerRequest("200", 5002, params), 5002);
        ASSERT_EQ(1u, registration.sent.size()) << params;
        EXPECT_EQ(phone(5002), registration.sent[0].to) << params;
    }
    EXPECT_EQ(UNPROVEN_RETRANSMISSION, runFor(seconds(60)).at);

    restart();
    const Handled watching = deliver(watchRequest("100", WATCHER, "200", "presence", "real"), WATCHER);
    ASSERT_EQ(2u, watching.sent.size());
    EXPECT_EQ(std::string::npos, watching.sent[1].text.find("<basic>open</basic>"));
    EXPECT_EQ(1u, deliver(registerRequest("200", 5002), 5002).sent.size());
    const Handled answer = deliver(notifyAnswer(watching.sent[1].text), phone(WATCHER));
    ASSERT_EQ(1u, answer.sent.size());
    EXPECT_EQ(phone(WATCHER), answer.sent[0].to);
    EXPECT_TRUE(startsWith(answer.sent[0].text, "NOTIFY ")) << answer.sent[0].text;
    EXPECT_NE(std::string::npos, answer.sent[0].text.find("<basic>open</basic>")) << answer.sent[0].text;
    const Handled signOut = deliver(registerRequest("200", 5002, ";expires=0"), 5002);
    ASSERT_EQ(2u, signOut.sent.size());
    EXPECT_EQ(phone(WATCHER), signOut.sent[1].to);
}

TEST_F(SubscriptionTest, AnswersFromAnotherAddressChangeNothing) {
    struct Case {
        std::string name;
        Peer stranger;
    };
    const std::vector<Case> cases = {
        {"another port of the subscriber's host", phone(5079)},
        {"another host at the subscriber's port", Peer{"127.0.0.2", WATCHER}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        registerPhone("200", 5002);
        const auto first = subscribed(watchRequest("100", WATCHER, "200", "dialog", "stray"), WATCHER);
        answered(first.second, c.stranger);
        answered(first.second, c.stranger, "SIP/2.0 481 Subscription does not exist");
        // Still unanswered: it goes again as before, to the subscriber only.
        const Timeline unanswered = runFor(milliseconds(2000));
        EXPECT_EQ(UNPROVEN_RETRANSMISSION, unanswered.at);
        for (const Sent& sent : unanswered.sent) {
            EXPECT_EQ(phone(WATCHER), sent.to);
            EXPECT_EQ(first.second, sent.text);
        }
        EXPECT_EQ("", unanswered.console);
        answered(first.second, WATCHER);

        // Alive: a refresh is taken within it, and its NOTIFY, answered from
        // elsewhere only, goes on in full (the subscriber answered one).
        const auto refreshed = subscribed(
            watchRequest("100", WATCHER, "200", "dialog", "stray", "3600", toTag(first.first), 2), WATCHER);
        EXPECT_TRUE(startsWith(refreshed.first, "SIP/2.0 200 OK\r\n")) << refreshed.first;
        EXPECT_EQ(toTag(first.first), toTag(refreshed.first));
        answered(refreshed.second, c.stranger, "SIP/2.0 481 Subscription does not exist");
        answered(refreshed.second, c.stranger);
        const Timeline later = runFor(milliseconds(8000));
        EXPECT_EQ((std::vector<int>{500, 1500, 3500, 7500}), later.at);
        EXPECT_EQ("", later.console);
        answered(refreshed.second, WATCHER);
        EXPECT_TRUE(runFor(seconds(40)).sent.empty());
    }
}

// A call between 100 (caller, at 5001) and 200 (callee, at 5002), watched on
// both sides, ended each way: every step the server relays gives each
// watcher one NOTIFY, its document one version up.
TEST_F(SubscriptionTest, EachStepOfACallIsNotifiedToTheWatchersOfCallerAndCallee) {
    struct Step {
        std::string message;  // what the server receives
        uint16_t from;
        std::string state;    // the call's state in the NOTIFYs; "" none
    };
    const Call call{"blf", "100", "200", 5001, 5002};
    const std::string invite = korvalin_test::invite(call, korvalin_test::sdpBody("100", 40000));
    const std::string trying = calleeResponse(call, "SIP/2.0 100 Trying", "1 INVITE", Response{false, false, ""});
    const std::string ringing = calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE");
    const std::string ack = callerRequest(call, "ACK", "1 ACK");
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"answered",
         {{invite, 5001, "trying"},
          {trying, 5002, "proceeding"},
          {ringing, 5002, "early"},
          {calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE", Response{true, true, korvalin_test::sdpBody("200", 40002)}),
           5002, "confirmed"},
          {ack, 5001, ""},
          {callerRequest(call, "BYE", "2 BYE"), 5001, "terminated"},
          {calleeResponse(call, "SIP/2.0 200 OK", "2 BYE"), 5002, ""}}},
        {"cancelled",
         {{invite, 5001, "trying"},
          {ringing, 5002, "early"},
          {callerRequest(call, "CANCEL", "1 CANCEL", false), 5001, "terminated"},
          {calleeResponse(call, "SIP/2.0 200 OK", "1 CANCEL"), 5002, ""},
          {calleeResponse(call, "SIP/2.0 487 Request Terminated", "1 INVITE"), 5002, ""},
          {ack, 5001, ""}}},
        {"busy",
         {{invite, 5001, "trying"},
          {trying, 5002, "proceeding"},
          {calleeResponse(call, "SIP/2.0 486 Busy Here", "1 INVITE"), 5002, "terminated"},
          {ack, 5001, ""}}},
        {"declined",
         {{invite, 5001, "trying"},
          {ringing, 5002, "early"},
          {calleeResponse(call, "SIP/2.0 603 Decline", "1 INVITE"), 5002, "terminated"},
          {ack, 5001, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        registerPhone("100", 5001);
        registerPhone("200", 5002);
        const auto callerWatch = subscribed(watchRequest("300", WATCHER, "100", "dialog", "w100"), WATCHER);
        const auto calleeWatch = subscribed(watchRequest("300", OTHER_WATCHER, "200", "dialog", "w200"), OTHER_WATCHER);
        answered(callerWatch.second, WATCHER);
        answered(calleeWatch.second, OTHER_WATCHER);
        int version = 1;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.message.substr(0, step.message.find("\r\n")));
            const Handled handled = deliver(step.message, step.from);
            const std::vector<Sent> toCallerWatcher = sentTo(handled, phone(WATCHER));
            const std::vector<Sent> toCalleeWatcher = sentTo(handled, phone(OTHER_WATCHER));
            // The step itself is relayed all the same.
            EXPECT_EQ(handled.sent.size() - 1, notifiesIn(handled).size());
            if (step.state.empty()) {
                EXPECT_TRUE(toCallerWatcher.empty());
                EXPECT_TRUE(toCalleeWatcher.empty());
                continue;
            }
            ASSERT_EQ(1u, toCallerWatcher.size());
            ASSERT_EQ(1u, toCalleeWatcher.size());
            expectDocument(dialogInfo(version, "100",
                                 "dialog call-id=blf@127.0.0.1 direction=initiator state=" + step.state + "\n"), toCallerWatcher[0].text);
            expectDocument(dialogInfo(version, "200",
                                 "dialog call-id=blf@127.0.0.1 direction=recipient state=" + step.state + "\n"), toCalleeWatcher[0].text);
            EXPECT_EQ("CSeq: " + std::to_string(version + 1) + " NOTIFY",
                      lineStarting(toCallerWatcher[0].text, "CSeq: "));
            answered(toCallerWatcher[0].text, WATCHER);
            answered(toCalleeWatcher[0].text, OTHER_WATCHER);
            ++version;
        }
        // The ended call is gone from the next document.
        const auto again = subscribed(watchRequest("300", WATCHER, "100", "dialog", "w100", "3600",
                                                toTag(callerWatch.first), 2), WATCHER);
        expectDocument(dialogInfo(version, "100"), again.second);
    }
}

// A watcher that starts while a call is on sees it in its first NOTIFY.
TEST_F(SubscriptionTest, FirstNotifyListsTheCallsGoingOn) {
    registerPhone("100", 5001);
    registerPhone("200", 5002);
    const Call call{"on", "100", "200", 5001, 5002};
    deliver(korvalin_test::invite(call, korvalin_test::sdpBody("100", 40000)), 5001);
    deliver(calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE", Response{true, true, korvalin_test::sdpBody("200", 1)}),
            5002);
    const auto watch = subscribed(watchRequest("300", WATCHER, "200", "dialog", "late"), WATCHER);
    expectDocument(dialogInfo(0, "200", "dialog call-id=on@127.0.0.1 direction=recipient state=confirmed\n"), watch.second);
}

// Presence follows 200's registration: made, moved, signed out, made again
// and lapsed. A refresh changes nothing and notifies no one.
TEST_F(SubscriptionTest, PresenceIsNotifiedOnRegistrationMoveSignOutAndLapse) {
    const auto watch = subscribed(watchRequest("100", WATCHER, "200", "presence", "pres"), WATCHER);
    expectDocument(presence("200", "closed"), watch.second);
    answered(watch.second, WATCHER);
    struct Step {
        std::string name;
        std::string message;
        uint16_t from;
        std::string basic;  // "" for no NOTIFY
    };
    const std::vector<Step> steps = {
        {"registers", registerRequest("200", 5002), 5002, "open"},
        {"refreshes", registerRequest("200", 5002, "", "", 2), 5002, ""},
        {"moves", registerRequest("200", 5003), 5003, "open"},
        {"signs out", registerRequest("200", 5003, ";expires=0"), 5003, "closed"},
        {"signs out again", registerRequest("200", 5003, ";expires=0"), 5003, ""},
        {"registers for a minute", registerRequest("200", 5002, ";expires=60"), 5002, "open"},
    };
    int cseq = 2;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const Handled handled = deliver(step.message, step.from);
        const std::vector<Sent> notifies = sentTo(handled, phone(WATCHER));
        if (step.basic.empty()) {
            EXPECT_TRUE(notifies.empty());
            continue;
        }
        ASSERT_EQ(1u, notifies.size());
        // The phone has its answer first.
        EXPECT_EQ(phone(step.from), handled.sent[0].to);
        EXPECT_EQ("CSeq: " + std::to_string(cseq++) + " NOTIFY", lineStarting(notifies[0].text, "CSeq: "));
        expectDocument(presence("200", step.basic), notifies[0].text);
        answered(notifies[0].text, WATCHER);
    }
    const Handled lapsed = tick(seconds(61));
    EXPECT_EQ("Registration expired: 200\n", lapsed.console);
    ASSERT_EQ(1u, lapsed.sent.size());
    EXPECT_EQ(phone(WATCHER), lapsed.sent[0].to);
    expectDocument(presence("200", "closed"), lapsed.sent[0].text);
}

// While 200 talks, its presence says so (a note, and the RPID activity
// on-the-phone): from the answer of a call, whichever side 200 is on, to its
// end. A call being set up changes nothing.
TEST_F(SubscriptionTest, PresenceSaysOnThePhoneWhileACallIsAnswered) {
    const std::string talking = "presence entity=pres:200@127.0.0.1 tuples=1 activities=on-the-phone\n"
                                "basic=open note=On the phone\n";
    const std::string idle = presence("200", "open");
    struct Case {
        std::string name;
        Call call;
        uint16_t callerPort;
        uint16_t calleePort;
    };
    const std::vector<Case> cases = {
        {"200 is called", Call{"in", "100", "200", 5001, 5002}, 5001, 5002},
        {"200 calls", Call{"out", "200", "100", 5002, 5001}, 5002, 5001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        registerPhone("100", 5001);
        registerPhone("200", 5002);
        const auto watch = subscribed(watchRequest("300", WATCHER, "200", "presence", "busy"), WATCHER);
        expectDocument(idle, watch.second);
        answered(watch.second, WATCHER);
        const struct {
            std::string message;
            uint16_t from;
            std::string document;  // "" for no NOTIFY
        } steps[] = {
            {korvalin_test::invite(c.call, korvalin_test::sdpBody(c.call.caller, 40000)), c.callerPort, ""},
            {calleeResponse(c.call, "SIP/2.0 180 Ringing", "1 INVITE"), c.calleePort, ""},
            {calleeResponse(c.call, "SIP/2.0 200 OK", "1 INVITE",
                            Response{true, true, korvalin_test::sdpBody(c.call.callee, 40002)}),
             c.calleePort, talking},
            {callerRequest(c.call, "ACK", "1 ACK"), c.callerPort, ""},
            {callerRequest(c.call, "BYE", "2 BYE"), c.callerPort, idle},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.message.substr(0, step.message.find("\r\n")));
            const std::vector<Sent> notifies = sentTo(deliver(step.message, step.from), phone(WATCHER));
            if (step.document.empty()) {
                EXPECT_TRUE(notifies.empty());
                continue;
            }
            ASSERT_EQ(1u, notifies.size());
            expectDocument(step.document, notifies[0].text);
            answered(notifies[0].text, WATCHER);
        }
    }
}

// 200 subscriptions per subscriber host (its IP address, whatever its
// ports) and 10,000 in all; beyond, 503 and nothing kept. An ended
// subscription frees its place once its last NOTIFY is answered.
TEST_F(SubscriptionTest, SubscriptionsAreBoundedPerHostAndInAll) {
    const auto take = [this](const Peer& from, int i, const std::string& expires = "3600") {
        return deliver(watchRequest("100", from.port, "200", i % 2 ? "dialog" : "presence",
                                    "b" + std::to_string(i) + "-" + from.ip, expires),
                       from);
    };
    const auto expectRefused = [](const Handled& handled) {
        ASSERT_EQ(1u, handled.sent.size());
        EXPECT_TRUE(startsWith(handled.sent[0].text, "SIP/2.0 503 Service Unavailable\r\n")) << handled.sent[0].text;
        EXPECT_EQ("", handled.console);
    };
    // One host, 201 ports: the last is refused.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(2u, take(phone(static_cast<uint16_t>(6000 + i)), i).sent.size()) << i;
    }
    expectRefused(take(phone(6200), 200));
    // The refused one was not kept: a refresh of it is unknown.
    const Handled unknown =
        deliver(watchRequest("100", 6200, "200", "presence", "b200-127.0.0.1", "3600", "ntf-x", 2), 6200);
    ASSERT_EQ(1u, unknown.sent.size());
    EXPECT_TRUE(startsWith(unknown.sent[0].text, "SIP/2.0 481 ")) << unknown.sent[0].text;

    // Another host has its own 200, from one port as from several.
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(2u, take(Peer{"127.0.0.2", 6000}, i).sent.size()) << i;
    }
    for (int i = 150; i < 200; ++i) {
        ASSERT_EQ(2u, take(Peer{"127.0.0.2", 6001}, i).sent.size()) << i;
    }
    expectRefused(take(Peer{"127.0.0.2", 6000}, 200));
    expectRefused(take(Peer{"127.0.0.2", 6002}, 200));

    // More hosts, until there are 10,000 in all.
    for (int host = 1; host <= 48; ++host) {
        const Peer from{"127.0.1." + std::to_string(host), 6000};
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(2u, take(from, i).sent.size()) << from << " " << i;
        }
    }
    const Peer fresh{"127.0.2.1", 6000};
    expectRefused(take(fresh, 0));

    // One ends (Expires: 0); its place is free once its last NOTIFY is
    // answered. (Its SUBSCRIBE again draws only the 200: its first NOTIFY,
    // unanswered, is still the one it may have.)
    const Handled first = deliver(watchRequest("100", 6000, "200", "presence", "b0-127.0.0.1"), 6000);
    ASSERT_EQ(1u, first.sent.size());
    const Handled ended =
        deliver(watchRequest("100", 6000, "200", "presence", "b0-127.0.0.1", "0", toTag(first.sent[0].text), 2), 6000);
    ASSERT_EQ(2u, ended.sent.size());
    expectRefused(take(fresh, 0));
    answered(ended.sent[1].text, 6000);
    EXPECT_TRUE(startsWith(take(fresh, 0).sent[0].text, "SIP/2.0 200 OK\r\n"));
}

// A refresh from another host moves the subscription there with its count,
// unless that host holds all it may: then it is answered 503 and the
// subscription stays where it was. Another port of the same host counts the
// same. Two per host here.
TEST_F(SubscriptionTest, ARefreshFromAnotherHostTakesItsCountAlong) {
    RequestHandler::Limits limits;
    limits.maxSubscriptionsPerAddress = 2;
    restart(limits);
    const Peer a1 = phone(5070);
    const Peer a2 = phone(5071);
    const Peer b1{"127.0.0.2", 5070};
    const Peer b2{"127.0.0.2", 5071};
    // Call-ID, tag w<port>, and the port of the subscriber's own phone.
    const auto watch = [this](const std::string& callId, uint16_t tagPort, const Peer& from,
                              const std::string& ourTag = "", int cseq = 1) {
        return deliver(watchRequest("100", tagPort, "200", "presence", callId, "3600", ourTag, cseq), from);
    };
    const auto startLine = [](const Handled& handled) {
        return handled.sent.empty() ? std::string("nothing") : handled.sent[0].text.substr(0, handled.sent[0].text.find('\r'));
    };
    const Handled s1 = watch("s1", 5070, a1);
    const Handled s2 = watch("s2", 5071, a2);
    ASSERT_EQ(2u, s1.sent.size());
    ASSERT_EQ(2u, s2.sent.size());
    EXPECT_EQ("SIP/2.0 503 Service Unavailable", startLine(watch("s3", 5072, phone(5072))));
    EXPECT_EQ("SIP/2.0 200 OK", startLine(watch("s4", 5070, b1)));

    // s1 moves to host B, which has room: host A has room again.
    const Handled moved = watch("s1", 5070, b2, toTag(s1.sent[0].text), 2);
    ASSERT_EQ(2u, moved.sent.size());
    EXPECT_EQ(b2, moved.sent[1].to);
    EXPECT_EQ("SIP/2.0 200 OK", startLine(watch("s5", 5072, phone(5072))));
    // s2 would move to host B, which is full now: refused, and it stays.
    EXPECT_EQ("SIP/2.0 503 Service Unavailable", startLine(watch("s2", 5071, b1, toTag(s2.sent[0].text), 2)));
    // (A refresh from where it is draws only its 200: its first NOTIFY,
    // unanswered, is the one NOTIFY it may have until it answers.)
    const Handled stayed = watch("s2", 5071, a2, toTag(s2.sent[0].text), 3);
    ASSERT_EQ(1u, stayed.sent.size());
    EXPECT_EQ("SIP/2.0 200 OK", startLine(stayed));
    EXPECT_EQ(a2, stayed.sent[0].to);
    // Another port of a full host is the same host.
    const Handled within = watch("s1", 5070, b1, toTag(s1.sent[0].text), 3);
    ASSERT_EQ(2u, within.sent.size());
    EXPECT_EQ(b1, within.sent[1].to);
}

// A SUBSCRIBE whose To line ends with an empty tag parameter: the NOTIFY's
// From line has it before the server's tag, and the answer is still the
// subscription's own: taken, not relayed to the watched phone, and the
// NOTIFY goes no more.
TEST_F(SubscriptionTest, AnswerIsTakenAfterAnEmptyTagInTheSubscribe) {
    registerPhone("200", 5002);
    const std::string request =
        withLine(watchRequest("100", WATCHER, "200", "dialog", "empty"), "To: ", "To: <sip:200@127.0.0.1>;tag=");
    const auto first = subscribed(request, WATCHER);
    EXPECT_EQ(0u, lineStarting(first.second, "From: ").rfind("From: <sip:200@127.0.0.1>;tag=;tag=ntf-", 0))
        << first.second;
    answered(first.second, WATCHER);
    EXPECT_TRUE(runFor(seconds(40)).sent.empty());
}

// What the server must not take: another event keeps the reply it had, and
// a NOTIFY the phones send each other (and its answer) is relayed as
// before. What it must take: a late answer to a NOTIFY of a subscription
// that is gone.
TEST_F(SubscriptionTest, OnlyTheServersOwnNotifyAnswersAreTaken) {
    registerPhone("100", 5001);
    registerPhone("200", 5002);
    const std::string phonesNotify =
        "NOTIFY sip:200@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5001;branch=z9hG4bKn1\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:100@127.0.0.1>;tag=a1\r\n"
        "To: <sip:200@127.0.0.1>;tag=b1\r\n"
        "Call-ID: refer@127.0.0.1\r\n"
        "CSeq: 3 NOTIFY\r\n"
        "Event: refer\r\n"
        "Subscription-State: active\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    const Handled relayed = deliver(phonesNotify, 5001);
    ASSERT_EQ(1u, relayed.sent.size());
    EXPECT_EQ(phone(5002), relayed.sent[0].to);
    const Handled answerRelayed = deliver(notifyAnswer(phonesNotify), 5002);
    ASSERT_EQ(1u, answerRelayed.sent.size());
    EXPECT_EQ(phone(5001), answerRelayed.sent[0].to);

    // A message-summary subscription: today's reply, no NOTIFY.
    const Handled other = deliver(watchRequest("100", 5001, "100", "message-summary", "mwi"), 5001);
    ASSERT_EQ(1u, other.sent.size());
    EXPECT_EQ("Server: Sip server", lineStarting(other.sent[0].text, "Server: "));
    EXPECT_EQ(1u, countOf(lineStarting(other.sent[0].text, "To: "), ";tag="));
    // The same within a dialog (a REFER's subscription ended): its To keeps
    // its one tag.
    const Handled within = deliver(watchRequest("100", 5001, "200", "refer", "refer", "0", "b1", 4), 5001);
    ASSERT_EQ(1u, within.sent.size());
    EXPECT_EQ("To: <sip:200@127.0.0.1>;tag=b1", lineStarting(within.sent[0].text, "To: "));

    // A subscription given up after 32 s: its answer, arriving later, is
    // still not relayed to the watched phone.
    const auto watch = subscribed(watchRequest("100", WATCHER, "200", "dialog", "gone"), WATCHER);
    for (int i = 0; i < 40; ++i) {
        tick(seconds(1));
    }
    answered(watch.second, WATCHER);
}

}  // namespace
