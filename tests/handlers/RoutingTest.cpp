// Where a call goes, through the handler: a group's members at once or in
// turn, forwarding on each condition, chains and loops, and a phone's own
// redirect followed by the server.

#include "DigestTexts.h"
#include "HandlerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvalin_test {
namespace {

using namespace std::chrono_literals;
using Routing = KORVALIN::VOIP::HANDLERS::Routing;

// Each number on one phone of its own; 200 calls.
const Peer P100{"127.0.0.1", 5071};
// The ports differ as well as the hosts, because the To tags built below tell devices apart by
// port alone: two peers on one port would share a tag.
const Peer P101{"127.0.0.2", 5072};
const Peer P102{"127.0.0.3", 5073};
const Peer P300{"127.0.0.4", 5090};
const Peer CALLER{"127.0.0.1", 5080};

// Text without a line end comes back whole, since find then gives npos and substr stops at the end
// of the text.
std::string startLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// Keeps the order of sending; an empty result means that nothing went to peer. Tests therefore
// assert the size before they index the result, as [0] on an empty vector is undefined.
std::vector<std::string> sentTo(const Handled& handled, const Peer& peer) {
    std::vector<std::string> texts;
    for (const Sent& sent : handled.sent) {
        if (sent.to == peer) {
            texts.push_back(sent.text);
        }
    }
    return texts;
}

// Every Diversion line of text, in order.
std::vector<std::string> diversions(const std::string& text) {
    std::vector<std::string> lines;
    // The line break in the pattern ties the match to the start of a line. The search resumes at +
    // 2, just past that break, so the break that ends this line can also begin the match of a
    // Diversion line right below it.
    for (size_t at = text.find("\r\nDiversion: "); at != std::string::npos;
         at = text.find("\r\nDiversion: ", at + 2)) {
        // The line starts at + 2 and ends before the next break: with at = 100 and the next break
        // at 140, substr(102, 38) is taken.
        lines.push_back(text.substr(at + 2, text.find("\r\n", at + 2) - at - 2));
    }
    return lines;
}

// Sets up registrations and a routing table, then builds the messages of one call from 200. The
// INVITE, the devices' answers and the caller's later requests all start from callTo() with the
// same called number, which is what makes them belong to one call. Pass the number that was
// dialled, not the one that rings: a member of group 600 still answers as 600.
class RoutingTest : public HandlerTest {
protected:
    // The numbers registered, each from its own phone.
    void phones(const std::vector<std::pair<std::string, Peer>>& numbers) {
        // ASSERT_EQ leaves only the function it stands in, which must return void. A failed
        // registration thus ends this loop and marks the test failed, but the test body goes on.
        for (const auto& [number, peer] : numbers) {
            const Handled handled = deliver(registerRequest(number, peer.port), peer);
            ASSERT_EQ("New Client: " + number + "\n", handled.console) << number;
        }
    }
    // 200 is registered like the others, so a group that lists the caller would have a phone to
    // ring; 103 and 104 are left out and serve as unregistered numbers.
    void everyone() { phones({{"100", P100}, {"101", P101}, {"102", P102}, {"300", P300}, {"200", CALLER}}); }

    // Replaces the handler's routing; with one argument there are no forwardings. What useRouting
    // prints is captured and dropped. Each capture must be closed by GetCapturedStdout before the
    // next one starts, as googletest allows only one at a time.
    void routing(Routing::Groups groups, Routing::Forwardings forwardings = {}) {
        testing::internal::CaptureStdout();
        handler->useRouting(std::move(groups), std::move(forwardings));
        testing::internal::GetCapturedStdout();
    }

    // Id and caller are fixed, so two calls to one number look the same to the handler. Tests that
    // run several cases restart the handler between them.
    Call callTo(const std::string& number) const { return Call{"route", "200", number, CALLER.port, 5071}; }
    // 200 calls number.
    Handled call(const std::string& number) { return deliver(invite(callTo(number), ""), CALLER); }
    // The answer of device (of number called) to the INVITE, with its own
    // tag; contact: its Contact line, if any.
    std::string answer(const std::string& called, const Peer& device, const std::string& statusLine,
                       const std::string& contact = "") const {
        // The tag comes from the device's port, so P101 answers with tag=dev5072 whatever number
        // was called. When several devices answer one INVITE, the tag is what sets their dialogs
        // apart.
        std::string text = withLine(calleeResponse(callTo(called), statusLine, "1 INVITE"), "To:",
                                    "To: <sip:" + called + "@127.0.0.1>;tag=dev" + std::to_string(device.port));
        // Without a contact the line made by calleeResponse stays as it is.
        return contact.empty() ? text : withLine(text, "Contact:", contact);
    }
    // A request of the caller within the dialog of device.
    std::string callerRequest(const std::string& called, const std::string& method, const std::string& cseq,
                              const Peer& device) const {
        // The namespace must be spelled out: this member hides the free function of the same name.
        // The To tag has to be built just as in answer(), or the request would not belong to that
        // device's dialog.
        return withLine(korvalin_test::callerRequest(callTo(called), method, cseq), "To:",
                        "To: <sip:" + called + "@127.0.0.1>;tag=dev" + std::to_string(device.port));
    }
    // Names no device, since it ends the whole call and not one dialog. The CSeq number is 1 again
    // because a CANCEL repeats the number of the INVITE it cancels.
    std::string cancel(const std::string& called) const {
        return korvalin_test::callerRequest(callTo(called), "CANCEL", "1 CANCEL", false);
    }
};

TEST_F(RoutingTest, AGroupAtOnceRingsEveryMemberAndTheFirstAnswerTakesTheCall) {
    everyone();
    // A time of 0s makes the members ring together; a time above zero, such as the 15s used
    // further down, makes them ring in turn.
    routing({{"600", {{"100", "101", "102"}, 0s}}});
    const Handled rung = call("600");
    // Three messages in all and one for each member, so nothing has gone to the caller yet.
    ASSERT_EQ(3u, rung.sent.size());
    for (const auto& [member, device] : std::vector<std::pair<std::string, Peer>>{
             {"100", P100}, {"101", P101}, {"102", P102}}) {
        const auto texts = sentTo(rung, device);
        ASSERT_EQ(1u, texts.size()) << member;
        // The request line is rewritten for each member while To keeps the number dialled, so a
        // phone can still see that the call was for 600.
        EXPECT_EQ("INVITE sip:" + member + "@127.0.0.1 SIP/2.0", startLine(texts[0]));
        EXPECT_EQ("To: <sip:600@127.0.0.1>", lineStarting(texts[0], "To:"));
        EXPECT_EQ(serverContact("200", 5060), lineStarting(texts[0], "Contact:"));
    }
    // Each member's ringing is passed on by itself. 101 sends no 180 at all and can still take the
    // call with its 200 below.
    for (const Peer& device : {P100, P102}) {
        EXPECT_EQ(1u, sentTo(deliver(answer("600", device, "SIP/2.0 180 Ringing"), device), CALLER).size());
    }
    const Handled answered = deliver(answer("600", P101, "SIP/2.0 200 OK"), P101);
    EXPECT_EQ("Group 600: answered by 101\nNew Session state: 3\nSession Created between 200 and 101\n",
              answered.console);
    ASSERT_EQ(1u, sentTo(answered, CALLER).size());
    // The CANCEL carries the member's own number in its request line, as the INVITE to it did. The
    // Reason tells the phone that the call was taken elsewhere, so it need not count as missed.
    for (const Peer& device : {P100, P102}) {
        ASSERT_EQ(1u, sentTo(answered, device).size()) << device;
        EXPECT_EQ("CANCEL sip:" + std::string(device == P100 ? "100" : "102") + "@127.0.0.1 SIP/2.0",
                  startLine(sentTo(answered, device)[0]));
        EXPECT_EQ("Reason: SIP;cause=200;text=\"Call completed elsewhere\"",
                  lineStarting(sentTo(answered, device)[0], "Reason:"));
    }
    // The caller's ACK and BYE reach the member that answered.
    const Handled ack = deliver(callerRequest("600", "ACK", "1 ACK", P101), CALLER);
    // A count of one also shows that the cancelled members get nothing; the tag dev5072 in To
    // leads to P101.
    ASSERT_EQ(1u, ack.sent.size());
    EXPECT_EQ(P101, ack.sent[0].to);
    const Handled bye = deliver(callerRequest("600", "BYE", "2 BYE", P101), CALLER);
    ASSERT_EQ(1u, bye.sent.size());
    EXPECT_EQ(P101, bye.sent[0].to);
    EXPECT_EQ("Session has been disconnected between 600 and 200\n", bye.console);
}

// What the caller hears from a group called at once.
TEST_F(RoutingTest, AGroupAtOnceEndsWithOneAnswer) {
    struct Row {
        const char* name;
        std::vector<std::string> members;
        std::vector<std::pair<Peer, std::string>> answers;
        // The number of INVITEs expected, not of members listed. With 0 the final answer has to
        // come in reply to the INVITE itself, since no device is left to wait for.
        size_t rung;
        std::string toCaller;  // the final answer; empty: none yet
    };
    // In the first row 200 is both caller and member: it is skipped, so three members give two
    // INVITEs, and then the 486 is preferred to the later 480. In the fourth row the answers are
    // 404, 486 and 603, and the 486 wins though it comes neither first nor last. In the last row
    // the 603 is held back while 101 still rings, and the 200 that follows takes the call.
    const std::vector<Row> rows = {
        {"the caller is a member", {"100", "200", "101"}, {{P100, "SIP/2.0 486 Busy Here"},
                                                            {P101, "SIP/2.0 480 Temporarily Unavailable"}},
         2, "SIP/2.0 486 Busy Here"},
        {"no member registered", {"103", "104"}, {}, 0, "SIP/2.0 480 Temporarily Unavailable"},
        {"every member busy",
         {"100", "101", "102"},
         {{P100, "SIP/2.0 486 Busy Here"}, {P101, "SIP/2.0 486 Busy Here"}, {P102, "SIP/2.0 486 Busy Here"}},
         3,
         "SIP/2.0 486 Busy Here"},
        {"a busy member beats the others' failures",
         {"100", "101", "102"},
         {{P100, "SIP/2.0 404 Not Found"}, {P101, "SIP/2.0 486 Busy Here"}, {P102, "SIP/2.0 603 Decline"}},
         3,
         "SIP/2.0 486 Busy Here"},
        {"a decline is the member's alone",
         {"100", "101"},
         {{P100, "SIP/2.0 603 Decline"}, {P101, "SIP/2.0 200 OK"}},
         2,
         "SIP/2.0 200 OK"},
    };
    for (const Row& row : rows) {
        // Every row places the same call again, so it needs a new handler; phones and routing then
        // have to be set up anew before the call.
        restart();
        everyone();
        routing({{"600", {row.members, 0s}}});
        const Handled rung = call("600");
        if (row.rung == 0) {
            ASSERT_EQ(1u, rung.sent.size()) << row.name;
            EXPECT_EQ(CALLER, rung.sent[0].to) << row.name;
            EXPECT_EQ(row.toCaller, startLine(rung.sent[0].text)) << row.name;
            continue;
        }
        EXPECT_EQ(row.rung, rung.sent.size()) << row.name;
        EXPECT_TRUE(sentTo(rung, CALLER).empty()) << row.name;
        // Gathered over all the answers, so the comparison with a single element below shows both
        // that the right status is sent and that no earlier failure slipped through.
        std::vector<std::string> toCaller;
        for (const auto& [device, status] : row.answers) {
            const Handled handled = deliver(answer("600", device, status), device);
            // A member's decline cancels no one else.
            for (const Sent& sent : handled.sent) {
                // rfind with position 0 looks only at the start of the text: it gives 0 when the
                // text begins with CANCEL and npos otherwise. The same idiom checks for ACK and
                // CANCEL in the tests below.
                EXPECT_NE(0u, sent.text.rfind("CANCEL", 0)) << row.name << ": " << sent.text;
            }
            for (const std::string& text : sentTo(handled, CALLER)) {
                toCaller.push_back(startLine(text));
            }
        }
        EXPECT_EQ(std::vector<std::string>{row.toCaller}, toCaller) << row.name;
    }
}

TEST_F(RoutingTest, TheCallersCancelReachesEveryRingingMember) {
    everyone();
    routing({{"600", {{"100", "101"}, 0s}}});
    call("600");
    deliver(answer("600", P100, "SIP/2.0 180 Ringing"), P100);
    deliver(answer("600", P101, "SIP/2.0 180 Ringing"), P101);
    // Two transactions end here at different times. The CANCEL gets its own 200 at once, while the
    // INVITE stays open until the members have confirmed.
    const Handled cancelled = deliver(cancel("600"), CALLER);
    EXPECT_EQ(1u, sentTo(cancelled, P100).size());
    EXPECT_EQ(1u, sentTo(cancelled, P101).size());
    ASSERT_EQ(1u, sentTo(cancelled, CALLER).size());
    EXPECT_EQ("SIP/2.0 200 OK", startLine(sentTo(cancelled, CALLER)[0]));
    // The first 487 is held back because P101 has not finished; the one that finishes last
    // releases the single 487 to the caller.
    EXPECT_TRUE(sentTo(deliver(answer("600", P100, "SIP/2.0 487 Request Terminated"), P100), CALLER).empty());
    const Handled last = deliver(answer("600", P101, "SIP/2.0 487 Request Terminated"), P101);
    ASSERT_EQ(1u, sentTo(last, CALLER).size());
    EXPECT_EQ("SIP/2.0 487 Request Terminated", startLine(sentTo(last, CALLER)[0]));
}

TEST_F(RoutingTest, AGroupInTurnRingsEachMemberForItsTime) {
    everyone();
    routing({{"601", {{"101", "102"}, 15s}}});
    const Handled first = call("601");
    ASSERT_EQ(1u, first.sent.size());
    EXPECT_EQ(P101, first.sent[0].to);
    deliver(answer("601", P101, "SIP/2.0 180 Ringing"), P101);
    // 14s and then 1s add up to exactly the member's 15s, which pins the limit from both sides:
    // nothing happens before it, and the change comes on it.
    EXPECT_TRUE(tick(14s).sent.empty());
    // Its time is over: cancelled, and the next member rings.
    const Handled next = tick(1s);
    ASSERT_EQ(1u, sentTo(next, P101).size());
    EXPECT_EQ(0u, sentTo(next, P101)[0].rfind("CANCEL sip:101@127.0.0.1", 0));
    ASSERT_EQ(1u, sentTo(next, P102).size());
    EXPECT_EQ("INVITE sip:102@127.0.0.1 SIP/2.0", startLine(sentTo(next, P102)[0]));
    EXPECT_TRUE(sentTo(next, CALLER).empty());
    // The 487 answers the server's own CANCEL, not one from the caller, so it must not end a call
    // that is now ringing at 102.
    EXPECT_TRUE(sentTo(deliver(answer("601", P101, "SIP/2.0 487 Request Terminated"), P101), CALLER).empty());
    const Handled answered = deliver(answer("601", P102, "SIP/2.0 200 OK"), P102);
    ASSERT_EQ(1u, sentTo(answered, CALLER).size());
    EXPECT_EQ("Group 601: answered by 102\nNew Session state: 3\nSession Created between 200 and 102\n",
              answered.console);
}

// In turn: a member's failure moves on at once; once the last member's time
// is over, one final failure: 480, or 486 when a member was busy.
TEST_F(RoutingTest, AGroupInTurnEndsWhenTheLastMembersTimeIsOver) {
    // Both runs are alike but for the first member's failure, so the different final status can
    // only come from the server remembering it until the last member is done.
    for (const bool firstBusy : {false, true}) {
        restart();
        everyone();
        routing({{"601", {{"101", "102"}, 15s}}});
        call("601");
        // No tick comes between the failure and the next INVITE: 102 is rung while the answer of
        // 101 is handled, without using up the rest of the 15s.
        const Handled failed =
            deliver(answer("601", P101, firstBusy ? "SIP/2.0 486 Busy Here" : "SIP/2.0 480 Temporarily Unavailable"),
                    P101);
        ASSERT_EQ(1u, sentTo(failed, P102).size()) << firstBusy;
        EXPECT_TRUE(sentTo(failed, CALLER).empty());
        deliver(answer("601", P102, "SIP/2.0 180 Ringing"), P102);
        // The full 15s are for 102 alone. With no member left, its CANCEL goes out, but the
        // caller's answer waits for the phone to confirm.
        const Handled over = tick(15s);
        ASSERT_EQ(1u, sentTo(over, P102).size());
        EXPECT_TRUE(sentTo(over, CALLER).empty());
        // The phone's 487 is not what the caller gets, because the caller did not cancel. It
        // becomes 480, or 486 when 101 was busy.
        const Handled last = deliver(answer("601", P102, "SIP/2.0 487 Request Terminated"), P102);
        ASSERT_EQ(1u, sentTo(last, CALLER).size());
        EXPECT_EQ(firstBusy ? "SIP/2.0 486 Busy Here" : "SIP/2.0 480 Temporarily Unavailable",
                  startLine(sentTo(last, CALLER)[0]));
    }
}

// Each forwarding condition: the target rings with a Diversion naming the
// forwarding number and why, and the caller never hears what made it.
TEST_F(RoutingTest, ForwardingOnEachCondition) {
    struct Row {
        const char* name;
        std::string called;
        Routing::Forwarding forwarding;
        // What the called number's device does before the target rings:
        // "" nothing (it is not reached), or a status line, or "ring" (it
        // rings until --after is over).
        std::string before;
        // Expected both in the Diversion header and in the console line.
        std::string reason;
    };
    // Each forwarding sets one condition and leaves the others unset, so a row passes only if that
    // very condition leads to the target.
    Routing::Forwarding always;
    always.always = "300";
    Routing::Forwarding busy;
    busy.busy = "300";
    Routing::Forwarding noAnswer;
    noAnswer.noAnswer = "300";
    noAnswer.after = 20s;
    Routing::Forwarding unavailable;
    unavailable.unavailable = "300";
    // A 600 counts as busy like a 486, and a 480 or 503 counts as unavailable. 103 has no phone,
    // so its call is forwarded without waiting for any device.
    const std::vector<Row> rows = {
        {"always", "100", always, "", "unconditional"},
        {"busy", "101", busy, "SIP/2.0 486 Busy Here", "user-busy"},
        {"busy everywhere", "101", busy, "SIP/2.0 600 Busy Everywhere", "user-busy"},
        {"no answer", "102", noAnswer, "ring", "no-answer"},
        {"unavailable: not registered", "103", unavailable, "", "unavailable"},
        {"unavailable: its device fails", "102", unavailable, "SIP/2.0 480 Temporarily Unavailable", "unavailable"},
        {"unavailable: a server error", "102", unavailable, "SIP/2.0 503 Service Unavailable", "unavailable"},
    };
    for (const Row& row : rows) {
        restart();
        everyone();
        routing({}, {{row.called, row.forwarding}});
        // 103 also ends up with P102 here, but its before is empty, so device is not used for that
        // row.
        const Peer device = row.called == "100" ? P100 : row.called == "101" ? P101 : P102;
        // Reassigned below so that it ends up holding the step that should ring the target: the
        // INVITE itself, the last tick or the device's failure. The checks after the block then
        // serve every row.
        Handled handled = call(row.called);
        if (!row.before.empty()) {
            ASSERT_EQ(1u, sentTo(handled, device).size()) << row.name;
            EXPECT_TRUE(sentTo(handled, P300).empty()) << row.name;
            if (row.before == "ring") {
                deliver(answer(row.called, device, "SIP/2.0 180 Ringing"), device);
                // 19s and then 1s make up the 20s of after: the target must stay silent until the
                // last second.
                EXPECT_TRUE(sentTo(tick(19s), P300).empty()) << row.name;
                handled = tick(1s);
                ASSERT_EQ(1u, sentTo(handled, device).size()) << row.name;
                EXPECT_EQ(0u, sentTo(handled, device)[0].rfind("CANCEL ", 0)) << row.name;
            } else {
                handled = deliver(answer(row.called, device, row.before), device);
                // The server ACKs the failure; the caller never sees it.
                ASSERT_EQ(1u, sentTo(handled, device).size()) << row.name;
                EXPECT_EQ(0u, sentTo(handled, device)[0].rfind("ACK ", 0)) << row.name;
            }
        }
        EXPECT_TRUE(sentTo(handled, CALLER).empty()) << row.name;
        const auto toTarget = sentTo(handled, P300);
        ASSERT_EQ(1u, toTarget.size()) << row.name;
        EXPECT_EQ("INVITE sip:300@127.0.0.1 SIP/2.0", startLine(toTarget[0])) << row.name;
        // Comparing the whole list also shows that there is just one Diversion, so no step was
        // recorded twice.
        EXPECT_EQ((std::vector<std::string>{"Diversion: <sip:" + row.called + "@127.0.0.1>;reason=" + row.reason}),
                  diversions(toTarget[0]))
            << row.name;
        EXPECT_EQ("Forwarded: " + row.called + " to 300 (" + row.reason + ")\n", handled.console) << row.name;
        // The target answers: the call is between the caller and it.
        const Handled answered = deliver(answer(row.called, P300, "SIP/2.0 200 OK"), P300);
        ASSERT_EQ(1u, sentTo(answered, CALLER).size()) << row.name;
        const Handled bye = deliver(callerRequest(row.called, "BYE", "2 BYE", P300), CALLER);
        ASSERT_EQ(1u, bye.sent.size()) << row.name;
        EXPECT_EQ(P300, bye.sent[0].to) << row.name;
    }
}

// Chains are followed (each step's Diversion on top of the earlier ones and
// the caller's own); a step back to a number already tried is not taken.
TEST_F(RoutingTest, ChainsAreFollowedAndLoopsAreNot) {
    everyone();
    Routing::Forwarding to101;
    to101.always = "101";
    Routing::Forwarding to102;
    to102.always = "102";
    routing({}, {{"100", to101}, {"101", to102}});
    // withLine swaps one line for another text, so a header is added by replacing CSeq with itself
    // and the new line after it.
    const Handled chained = deliver(withLine(invite(callTo("100"), ""), "CSeq:",
                                             "CSeq: 1 INVITE\r\nDiversion: <sip:900@example.com>;reason=deflection"),
                                    CALLER);
    // One message in all: the phones of 100 and 101 are not rung on the way, as both numbers
    // forward every call.
    ASSERT_EQ(1u, chained.sent.size());
    EXPECT_EQ(P102, chained.sent[0].to);
    // Newest first: the step from 101 to 102 stands above the one from 100 to 101, and the
    // caller's own line stays at the bottom.
    EXPECT_EQ((std::vector<std::string>{"Diversion: <sip:101@127.0.0.1>;reason=unconditional",
                                        "Diversion: <sip:100@127.0.0.1>;reason=unconditional",
                                        "Diversion: <sip:900@example.com>;reason=deflection"}),
              diversions(chained.sent[0].text));

    // 100 -> 101 -> 100: no device gets the INVITE, and the caller gets 482.
    restart();
    everyone();
    Routing::Forwarding to100;
    to100.always = "100";
    // to101 is still the forwarding built for the chain above; only the way back is new.
    routing({}, {{"100", to101}, {"101", to100}});
    const Handled looped = call("100");
    ASSERT_EQ(1u, looped.sent.size());
    EXPECT_EQ(CALLER, looped.sent[0].to);
    EXPECT_EQ("SIP/2.0 482 Loop Detected", startLine(looped.sent[0].text));

    // Busy back to where it came from: the 486 of the first is the answer.
    restart();
    everyone();
    Routing::Forwarding busyTo101;
    busyTo101.busy = "101";
    Routing::Forwarding busyTo100;
    busyTo100.busy = "100";
    routing({}, {{"100", busyTo101}, {"101", busyTo100}});
    // Here the loop shows only after phones have rung: 100 is busy and leads to 101, and 101 is
    // busy and leads back to 100. As 100 was already tried, the call ends with a real answer and
    // not with 482.
    call("100");
    const Handled first = deliver(answer("100", P100, "SIP/2.0 486 Busy Here"), P100);
    ASSERT_EQ(1u, sentTo(first, P101).size());
    const Handled second = deliver(answer("100", P101, "SIP/2.0 486 Busy Here"), P101);
    // The one message to P101 is the ACK for its 486, and P100 gets no second INVITE.
    ASSERT_EQ(1u, sentTo(second, P101).size());
    EXPECT_EQ(0u, sentTo(second, P101)[0].rfind("ACK ", 0));
    EXPECT_TRUE(sentTo(second, P100).empty());
    // Only the first console line is compared, its newline included; whatever is printed after it
    // is left open.
    EXPECT_EQ("Forwarding loop: 101 to 100 not taken\n", second.console.substr(0, second.console.find('\n') + 1));
    ASSERT_EQ(1u, sentTo(second, CALLER).size());
    EXPECT_EQ("SIP/2.0 486 Busy Here", startLine(sentTo(second, CALLER)[0]));
}

// A phone's own redirect to a number of this server is followed here; one
// to another host goes to the caller with the phone's own Contact.
TEST_F(RoutingTest, APhonesOwnRedirectIsFollowedWhenItNamesThisServer) {
    Routing::Forwarding busy;
    busy.busy = "101";  // makes calls to 100 go through the server's fork
    for (const bool local : {true, false}) {
        restart();
        everyone();
        routing({}, {{"100", busy}});
        call("100");
        // Both contacts name user 102, which is registered here, so the host alone decides whether
        // the redirect is followed.
        const std::string contact =
            local ? "Contact: <sip:102@127.0.0.1>" : "Contact: <sip:102@192.0.2.7:5060>";
        const Handled redirected = deliver(answer("100", P100, "SIP/2.0 302 Moved Temporarily", contact), P100);
        // The server ACKs the 302 in both cases, whether it then rings another phone or passes the
        // redirect on.
        ASSERT_EQ(1u, sentTo(redirected, P100).size()) << local;
        EXPECT_EQ(0u, sentTo(redirected, P100)[0].rfind("ACK ", 0)) << local;
        if (local) {
            EXPECT_TRUE(sentTo(redirected, CALLER).empty());
            ASSERT_EQ(1u, sentTo(redirected, P102).size());
            // The reason is deflection because the phone itself sent the call on; the busy
            // forwarding to 101 plays no part, as a 302 is not a busy answer.
            EXPECT_EQ((std::vector<std::string>{"Diversion: <sip:100@127.0.0.1>;reason=deflection"}),
                      diversions(sentTo(redirected, P102)[0]));
            EXPECT_EQ("Forwarded: 100 to 102 (deflection)\n", redirected.console);
        } else {
            EXPECT_TRUE(sentTo(redirected, P102).empty());
            ASSERT_EQ(1u, sentTo(redirected, CALLER).size());
            EXPECT_EQ("SIP/2.0 302 Moved Temporarily", startLine(sentTo(redirected, CALLER)[0]));
            // contact holds the full header line, so the caller must get it unchanged to be able
            // to follow it.
            EXPECT_EQ(contact, lineStarting(sentTo(redirected, CALLER)[0], "Contact:"));
        }
    }
}

// A MESSAGE to a group reaches every member's devices; the first 200 goes
// back, once.
TEST_F(RoutingTest, AMessageToAGroupReachesEveryMember) {
    everyone();
    // The 15s would make a call ring in turn, yet both members get the MESSAGE at once: the time
    // matters for calls only.
    routing({{"600", {{"100", "101"}, 15s}}});
    const auto message = sipMessage("MESSAGE sip:600@127.0.0.1 SIP/2.0",
                                    "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-m1\r\nMax-Forwards: 70\r\n"
                                    "From: <sip:200@127.0.0.1>;tag=m200\r\nTo: <sip:600@127.0.0.1>\r\n"
                                    "Call-ID: msg@127.0.0.1\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\n",
                                    "hello team");
    const Handled sent = deliver(message, CALLER);
    ASSERT_EQ(2u, sent.sent.size());
    ASSERT_EQ(1u, sentTo(sent, P100).size());
    EXPECT_EQ("MESSAGE sip:100@127.0.0.1 SIP/2.0", startLine(sentTo(sent, P100)[0]));
    ASSERT_EQ(1u, sentTo(sent, P101).size());
    // Repeats the request's Via, From, Call-ID and CSeq, by which a reply is matched to its
    // request, and adds a To tag of its own for each device, such as m5072.
    const auto reply = [](const Peer& device, const std::string& status) {
        return sipMessage(status, "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-m1\r\n"
                                  "From: <sip:200@127.0.0.1>;tag=m200\r\nTo: <sip:600@127.0.0.1>;tag=m" +
                                      std::to_string(device.port) + "\r\nCall-ID: msg@127.0.0.1\r\nCSeq: 1 MESSAGE\r\n");
    };
    // 101 replies first although it is listed second: the order of arrival decides, not the order
    // in the group. The later 200 of 100 is absorbed, so the sender sees one result.
    const Handled first = deliver(reply(P101, "SIP/2.0 200 OK"), P101);
    ASSERT_EQ(1u, first.sent.size());
    EXPECT_EQ(CALLER, first.sent[0].to);
    EXPECT_TRUE(deliver(reply(P100, "SIP/2.0 200 OK"), P100).sent.empty());
}

TEST_F(RoutingTest, AGroupNumberCannotRegister) {
    // The group has to be known before the REGISTER arrives. No phone is registered, so the
    // refusal rests on the number alone.
    routing({{"600", {{"100"}, 0s}}});
    const Handled refused = deliver(registerRequest("600", 5099), phone(5099));
    EXPECT_EQ("Registration refused: 600 is a group\n", refused.console);
    ASSERT_EQ(1u, refused.sent.size());
    EXPECT_EQ("SIP/2.0 403 Forbidden", startLine(refused.sent[0].text));
}

// With passwords on, a member answers and hangs up for the group's number,
// which is not its own: the gate lets it.
TEST_F(RoutingTest, WithPasswordsAMemberAnswersAndHangsUpForTheGroup) {
    testing::internal::CaptureStdout();
    // Each value is the MD5 of user, realm and password joined by colons, the form digest
    // authentication computes with; the realm must be the one the answers below use, or no digest
    // would match.
    handler->usePasswords(TEST_REALM, {{"100", md5Hex("100:" + TEST_REALM + ":pw100")},
                                       {"101", md5Hex("101:" + TEST_REALM + ":pw101")},
                                       {"200", md5Hex("200:" + TEST_REALM + ":pw200")}});
    testing::internal::GetCapturedStdout();
    // everyone() cannot be used here: with passwords on, the first REGISTER is only challenged,
    // and the phone is registered by a second one that answers the nonce of that challenge.
    for (const auto& [number, peer] : std::vector<std::pair<std::string, Peer>>{
             {"100", P100}, {"101", P101}, {"200", CALLER}}) {
        const Handled challenged = deliver(registerRequest(number, peer.port), peer);
        ASSERT_EQ(1u, challenged.sent.size());
        const std::string credentials =
            "Authorization: " +
            digestValue(DigestAnswer{number, "pw" + number, "REGISTER", "sip:127.0.0.1",
                                     challengeNonce(challenged.sent[0].text), TEST_REALM, "00000001"}) +
            "\r\n";
        ASSERT_EQ("New Client: " + number + "\n",
                  deliver(registerRequest(number, peer.port, "", credentials, 2), peer).console);
    }
    routing({{"600", {{"100", "101"}, 0s}}});
    // The caller has to prove itself for the INVITE too, even though it is registered. The digest
    // covers the method and the URI, so it must be made for INVITE and for the group's number.
    const Handled challenged = call("600");
    ASSERT_EQ(1u, challenged.sent.size());
    const std::string credentials =
        "Proxy-Authorization: " +
        digestValue(DigestAnswer{"200", "pw200", "INVITE", "sip:600@127.0.0.1", challengeNonce(challenged.sent[0].text),
                                 TEST_REALM, "00000001"}) +
        "\r\n";
    // Two messages are the INVITEs to both members; a new challenge would have been a single one.
    ASSERT_EQ(2u, deliver(invite(callTo("600"), "", credentials), CALLER).sent.size());
    const Handled answered = deliver(answer("600", P101, "SIP/2.0 200 OK"), P101);
    ASSERT_EQ(1u, sentTo(answered, CALLER).size());
    // Sent from the answering side, so From and To are swapped: From is the group's number with
    // the tag that answer() gave P101, and To is the caller with its own tag. The CSeq of 5 need
    // not follow the caller's numbers, since each side of a dialog counts its own requests.
    const std::string bye =
        sipMessage("BYE sip:200@127.0.0.1 SIP/2.0",
                   "Via: SIP/2.0/UDP 127.0.0.2:5072;branch=z9hG4bK-m1\r\nMax-Forwards: 70\r\n"
                   "From: <sip:600@127.0.0.1>;tag=dev5072\r\nTo: <sip:200@127.0.0.1>;tag=aroute\r\n" +
                       callTo("600").callIdLine() + "\r\nCSeq: 5 BYE\r\n");
    const Handled hungUp = deliver(bye, P101);
    // The BYE carries no credentials and claims a number other than 101, yet it goes straight to
    // the caller and is not challenged.
    ASSERT_EQ(1u, hungUp.sent.size());
    EXPECT_EQ(CALLER, hungUp.sent[0].to);
    // The side that receives the BYE is named first; when the caller hangs up, as in the first
    // test, the order is 600 and 200.
    EXPECT_EQ("Session has been disconnected between 200 and 600\n", hungUp.console);
}

}  // namespace
}  // namespace korvalin_test
