// The running server as notifier: a busy-lamp key and a contact list
// subscribed over loopback, NOTIFYs through a call and through registrations,
// retransmission until an answer or 32 s, and the per-address bound. The
// documents are read by a real XML parser; the rules in detail are the
// handler tests'.

#include "ServerFixture.h"
#include "XmlSummary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace korvalin_e2e {
namespace {

using namespace std::chrono_literals;

class SubscriptionTest : public ServerTest {
protected:
    // The 200 OK and the first NOTIFY of a subscription of `watcher`.
    std::pair<std::string, std::string> subscribe(const Phone& watcher, const std::string& subscriber,
                                                  const std::string& watched, const std::string& event,
                                                  const std::string& callId) {
        send(watcher, watchRequest(subscriber, watcher.port(), watched, event, callId));
        expectLine("Subscription: " + subscriber + " watches " + watched + " (" + event + ")");
        std::string ok = awaitAt(watcher);
        std::string notify = awaitAt(watcher);
        EXPECT_TRUE(startsWith(ok, "SIP/2.0 200 OK\r\n")) << ok;
        EXPECT_TRUE(startsWith(notify, "NOTIFY ")) << notify;
        return {std::move(ok), std::move(notify)};
    }

    // The next datagram at watcher is a NOTIFY; it is answered 200 and its
    // document kept for the parser.
    std::string notified(const Phone& watcher) {
        const std::string notify = awaitAt(watcher);
        EXPECT_TRUE(startsWith(notify, "NOTIFY ")) << notify;
        send(watcher, notifyAnswer(notify));
        bodies.push_back(bodyOf(notify));
        return notify;
    }

    std::vector<std::string> read() { return xmlSummaries(bodies); }

    std::vector<std::string> bodies;
};

std::string dialogInfo(int version, const std::string& dialogs = "") {
    return "dialog-info version=" + std::to_string(version) + " state=full entity=sip:200@127.0.0.1\n" + dialogs;
}

std::string presence(const std::string& basic) {
    return "presence entity=pres:200@127.0.0.1 tuples=1 activities=-\nbasic=" + basic + " note=-\n";
}

// A desk phone's busy-lamp key for 200, not registered itself: 200's call
// with 100 lights it (trying, early, confirmed) and puts it out
// (terminated); the phones' own messages go through as before, and the
// answers to the NOTIFYs reach no phone. Then the key unsubscribes.
TEST_F(SubscriptionTest, BusyLampKeyFollowsACallAndEnds) {
    Phone caller;
    Phone callee;
    Phone key;
    registerPhone(caller, "100");
    registerPhone(callee, "200");
    const auto [ok, first] = subscribe(key, "300", "200", "dialog", "blf");
    EXPECT_EQ("Expires: 3600", lineStarting(ok, "Expires: "));
    send(key, notifyAnswer(first));
    bodies.push_back(bodyOf(first));

    const Call call{"lamp", "100", "200", caller.port(), callee.port()};
    send(caller, invite(call, sdpBody("100", 40000)));
    EXPECT_TRUE(startsWith(awaitAt(callee), "INVITE ")) << "the INVITE is relayed";
    notified(key);
    send(callee, calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE"));
    EXPECT_TRUE(startsWith(awaitAt(caller), "SIP/2.0 180 Ringing\r\n"));
    expectLine("New Session state: 2");
    notified(key);
    send(callee, calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE", Response{true, true, sdpBody("200", 40002)}));
    EXPECT_TRUE(startsWith(awaitAt(caller), "SIP/2.0 200 OK\r\n"));
    expectLine("New Session state: 3");
    expectLine("Session Created between 100 and 200");
    notified(key);
    send(caller, callerRequest(call, "ACK", "1 ACK"));
    EXPECT_TRUE(startsWith(awaitAt(callee), "ACK "));
    send(caller, callerRequest(call, "BYE", "2 BYE"));
    EXPECT_TRUE(startsWith(awaitAt(callee), "BYE "));
    expectLine("Session has been disconnected between 200 and 100");
    notified(key);

    // Unsubscribed: 200 with Expires: 0, a last NOTIFY, the line.
    send(key, watchRequest("300", key.port(), "200", "dialog", "blf", "0", toTag(ok), 2));
    const std::string bye = awaitAt(key);
    EXPECT_EQ("Expires: 0", lineStarting(bye, "Expires: "));
    const std::string last = notified(key);
    EXPECT_EQ("Subscription-State: terminated", lineStarting(last, "Subscription-State: "));
    expectLine("Subscription ended: 300 watches 200 (dialog)");

    const std::vector<std::string> documents = read();
    EXPECT_EQ((std::vector<std::string>{
                  dialogInfo(0),
                  dialogInfo(1, "dialog call-id=lamp@127.0.0.1 direction=recipient state=trying\n"),
                  dialogInfo(2, "dialog call-id=lamp@127.0.0.1 direction=recipient state=early\n"),
                  dialogInfo(3, "dialog call-id=lamp@127.0.0.1 direction=recipient state=confirmed\n"),
                  dialogInfo(4, "dialog call-id=lamp@127.0.0.1 direction=recipient state=terminated\n"),
                  dialogInfo(5),
              }),
              documents);
    // Nothing more: no answer went on to a phone, nothing is retransmitted.
    expectQuiet(key);
    expectQuiet(caller);
    expectQuiet(callee);
}

// A soft phone's contact list: 200 offline, online once it registers,
// offline once it signs out. The first NOTIFY is left unanswered a while:
// it comes again, the same, about 0.5 s and 1.5 s after it was sent.
TEST_F(SubscriptionTest, ContactPresenceFollowsRegistrationsAndAnUnansweredNotifyComesAgain) {
    Phone list;
    Phone colleague;
    const auto sentAt = std::chrono::steady_clock::now();
    const auto [ok, first] = subscribe(list, "100", "200", "presence", "contacts");
    const std::string again = awaitAt(list);
    const auto firstGap = std::chrono::steady_clock::now() - sentAt;
    const std::string third = awaitAt(list);
    const auto secondGap = std::chrono::steady_clock::now() - sentAt;
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, third);
    // RFC 3261 §17.1.2.2: 500 ms, then 1 s later (a tick is 100 ms).
    EXPECT_GE(firstGap, 400ms);
    EXPECT_GE(secondGap, 1400ms);
    send(list, notifyAnswer(first));
    bodies.push_back(bodyOf(first));
    // Answered: no further copy (the next would be due 2 s after the last).
    EXPECT_FALSE(list.receive(2500ms).has_value());

    registerPhone(colleague, "200");
    notified(list);
    send(colleague, registerRequest("200", colleague.port(), ";expires=0"));
    EXPECT_TRUE(startsWith(awaitAt(colleague), "SIP/2.0 200 OK\r\n"));
    expectLine("unregister client: 200");
    notified(list);
    EXPECT_EQ((std::vector<std::string>{presence("closed"), presence("open"), presence("closed")}), read());
    expectQuiet(list);
}

// A subscriber that never answers: its NOTIFY goes 10 more times, and 32 s
// after the first the subscription ends with its line and nothing more.
TEST_F(SubscriptionTest, NotifyNeverAnsweredIsGivenUpAfter32Seconds) {
    Phone gone;
    const auto start = std::chrono::steady_clock::now();
    const auto [ok, first] = subscribe(gone, "100", "200", "dialog", "gone");
    int copies = 0;
    for (int i = 0; i < 20; ++i) {
        const auto copy = gone.receive(6s);
        if (!copy) {
            break;
        }
        EXPECT_EQ(first, copy->text);
        ++copies;
    }
    EXPECT_EQ(10, copies);
    expectLine("Subscription ended: 100 watches 200 (dialog)");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 31s);
}

// One address may hold 100 subscriptions; the next is refused with 503 and
// leaves no line.
TEST_F(SubscriptionTest, OneAddressHoldsAtMost100Subscriptions) {
    Phone panel;
    for (int i = 0; i < 100; ++i) {
        const std::string watched = std::to_string(200 + i);
        send(panel, watchRequest("100", panel.port(), watched, "dialog", "key" + std::to_string(i)));
        expectLine("Subscription: 100 watches " + watched + " (dialog)");
        ASSERT_TRUE(startsWith(awaitAt(panel), "SIP/2.0 200 OK\r\n")) << i;
        const std::string notify = awaitAt(panel);
        ASSERT_TRUE(startsWith(notify, "NOTIFY ")) << i;
        send(panel, notifyAnswer(notify));
    }
    send(panel, watchRequest("100", panel.port(), "300", "dialog", "key100"));
    const std::string refused = awaitAt(panel);
    EXPECT_TRUE(startsWith(refused, "SIP/2.0 503 Service Unavailable\r\n")) << refused;
    expectQuiet(panel);
}

}  // namespace
}  // namespace korvalin_e2e
