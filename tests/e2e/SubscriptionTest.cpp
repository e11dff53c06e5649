// The running server as notifier: a busy-lamp key and a contact list
// subscribed over loopback, NOTIFYs through a call and through registrations,
// retransmission until an answer or 32 s (twice at most before the
// subscriber has answered one), answers from other addresses, and the
// per-host bound. The documents are read by a real XML parser; the rules in
// detail are the handler tests'.

#include "ServerFixture.h"
#include "XmlSummary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

// A subscriber that never answers, as one whose address was forged: the 200,
// the NOTIFY and two copies of it reach that address and nothing more; 32 s
// after the NOTIFY the subscription ends with its line. The bytes are
// recorded.
TEST_F(SubscriptionTest, NotifyNeverAnsweredGoesTwiceMoreAndIsGivenUpAfter32Seconds) {
    Phone gone("127.0.0.9");
    const auto start = std::chrono::steady_clock::now();
    const std::string request = watchRequest("100", gone.port(), "200", "dialog", "gone");
    send(gone, request);
    expectLine("Subscription: 100 watches 200 (dialog)");
    // Everything that reaches it until 33 s after it subscribed; at most 20.
    std::vector<std::string> datagrams;
    for (int i = 0; i < 20; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + 33s -
                                                                                std::chrono::steady_clock::now());
        if (left <= 0ms) {
            break;
        }
        const auto datagram = gone.receive(left);
        if (!datagram) {
            break;
        }
        datagrams.push_back(datagram->text);
    }
    ASSERT_EQ(4u, datagrams.size());
    EXPECT_TRUE(startsWith(datagrams[0], "SIP/2.0 200 OK\r\n")) << datagrams[0];
    EXPECT_TRUE(startsWith(datagrams[1], "NOTIFY ")) << datagrams[1];
    EXPECT_EQ(datagrams[1], datagrams[2]);
    EXPECT_EQ(datagrams[1], datagrams[3]);
    expectLine("Subscription ended: 100 watches 200 (dialog)");
    expectQuiet(gone);
    size_t bytes = 0;
    for (const std::string& datagram : datagrams) {
        bytes += datagram.size();
    }
    RecordProperty("received_bytes", static_cast<int>(request.size()));
    RecordProperty("sent_bytes", static_cast<int>(bytes));
}

// A contact list that has answered its first NOTIFY and then misses one
// (200 registers): that one comes again more than twice, after 0.5, 1 and
// 2 s, until it is answered.
TEST_F(SubscriptionTest, SubscriberThatAnsweredGetsEveryRetransmissionOfALostNotify) {
    Phone list;
    Phone colleague;
    const auto [ok, first] = subscribe(list, "100", "200", "presence", "lost");
    send(list, notifyAnswer(first));
    registerPhone(colleague, "200");
    const std::string lost = awaitAt(list);
    ASSERT_TRUE(startsWith(lost, "NOTIFY ")) << lost;
    for (int copy = 1; copy <= 3; ++copy) {
        EXPECT_EQ(lost, awaitAt(list)) << "copy " << copy;
    }
    send(list, notifyAnswer(lost));
    // The next copy would have come 4 s after the third.
    EXPECT_FALSE(list.receive(4500ms).has_value());
}

// Answers to a NOTIFY from another host change nothing: a 200 stops no
// copy, a 481 ends nothing (the console has no line for it), and neither
// goes anywhere. The subscriber then answers and refreshes as usual.
TEST_F(SubscriptionTest, AnswersFromAnotherHostChangeNothing) {
    Phone key;
    Phone stranger("127.0.0.2");
    const auto [ok, first] = subscribe(key, "300", "200", "dialog", "stray");
    send(stranger, notifyAnswer(first, "SIP/2.0 481 Subscription does not exist"));
    send(stranger, notifyAnswer(first));
    EXPECT_EQ(first, awaitAt(key)) << "the NOTIFY comes again";
    send(key, notifyAnswer(first));

    send(key, watchRequest("300", key.port(), "200", "dialog", "stray", "600", toTag(ok), 2));
    const std::string refreshed = awaitAt(key);
    EXPECT_TRUE(startsWith(refreshed, "SIP/2.0 200 OK\r\n")) << refreshed;
    EXPECT_EQ(toTag(ok), toTag(refreshed));
    const std::string notify = awaitAt(key);
    EXPECT_TRUE(startsWith(notify, "NOTIFY ")) << notify;
    send(key, notifyAnswer(notify));
    expectQuiet(key);
    expectQuiet(stranger);
}

// One host may hold 200 subscriptions, whatever its ports: 200 phones on
// 127.0.0.1 are served and the 201st is refused with 503 and no line;
// another host holds 150 from one port.
TEST_F(SubscriptionTest, OneHostHoldsAtMost200SubscriptionsWhateverItsPorts) {
    const auto subscribeAndAnswer = [this](const Phone& from, int i) {
        const std::string watched = std::to_string(200 + i % 100);
        send(from, watchRequest("100", from.port(), watched, "dialog", "key" + std::to_string(i)));
        expectLine("Subscription: 100 watches " + watched + " (dialog)");
        const std::string ok = awaitAt(from);
        const std::string notify = awaitAt(from);
        send(from, notifyAnswer(notify));
        return startsWith(ok, "SIP/2.0 200 OK\r\n") && startsWith(notify, "NOTIFY ");
    };
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < 200; ++i) {
        phones.push_back(std::make_unique<Phone>());
        ASSERT_TRUE(subscribeAndAnswer(*phones.back(), i)) << i;
    }
    Phone last;
    send(last, watchRequest("100", last.port(), "300", "dialog", "key200"));
    const std::string refused = awaitAt(last);
    EXPECT_TRUE(startsWith(refused, "SIP/2.0 503 Service Unavailable\r\n")) << refused;
    expectQuiet(last);

    Phone panel("127.0.0.2");
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(subscribeAndAnswer(panel, 1000 + i)) << i;
    }
    expectQuiet(panel);
}

}  // namespace
}  // namespace korvalin_e2e
