// Taking over calls, through the handler: a new INVITE with a Replaces
// header reaches the one device that holds the dialog it names (a lamp-key
// pickup of a ringing call, an attended transfer of an answered one); the
// pickup codes **N and *8 make such an INVITE of the ringing call's own and
// send it to the caller's device; and the dialog documents name the tags and
// parties a phone builds such an INVITE from.
//
// The office: 200 calls from its phone C; 101 answers on its desk phone and,
// in the office with passwords, on its laptop too; 102 takes the calls over
// from its phone P (and has a second phone with passwords); 103 is on
// another phone.

#include "DigestTexts.h"
#include "HandlerFixture.h"
#include "XmlSummary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace korvalin_test {
namespace {

using namespace std::chrono_literals;
using Routing = KORVALIN::VOIP::HANDLERS::Routing;

const Peer C{"127.0.0.1", 5080};
const Peer DESK{"127.0.0.2", 5072};
const Peer LAPTOP{"127.0.0.3", 5073};
const Peer P{"127.0.0.4", 5090};
// 102's other device, in the office with passwords: never on P's calls.
const Peer P2{"127.0.0.7", 5091};
const Peer OTHER{"127.0.0.5", 5075};
// The dialog watchers (number 300, registered nowhere).
const Peer WATCHER{"127.0.0.1", 5070};
const Peer OTHER_WATCHER{"127.0.0.1", 5071};
const Peer LATE_WATCHER{"127.0.0.1", 5069};

// 200's call to 101 (Call-ID ring@127.0.0.1, 200's tag "aring"), and P's new
// call (Call-ID pick@127.0.0.4, P's tag "ppick").
const Call RING{"ring", "200", "101", C.port, DESK.port};
const std::string RING_ID = "ring@127.0.0.1";
const std::string PICK_CALL_ID = "Call-ID: pick@127.0.0.4";
const std::string PICKER_SDP = sdpBody("102", 42000);
// The tag of the dialog the device that got P's INVITE makes with P.
const std::string NEW_TAG = "new1";

std::string startLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

std::string tagOf(const Peer& device) { return "dev" + std::to_string(device.port); }

std::vector<std::string> sentTo(const Handled& handled, const Peer& peer) {
    std::vector<std::string> texts;
    for (const Sent& sent : handled.sent) {
        if (sent.to == peer) {
            texts.push_back(sent.text);
        }
    }
    return texts;
}

// Where each datagram went, in order.
std::vector<Peer> destinations(const Handled& handled) {
    std::vector<Peer> peers;
    for (const Sent& sent : handled.sent) {
        peers.push_back(sent.to);
    }
    return peers;
}

// A device's answer to 200's INVITE (or to cseq of it), with its own tag.
std::string deviceAnswer(const Peer& device, const std::string& statusLine, const std::string& cseq = "1 INVITE",
                         const std::string& body = "") {
    return withLine(calleeResponse(RING, statusLine, cseq, Response{true, true, body}), "To:",
                    "To: <sip:101@127.0.0.1>;tag=" + tagOf(device));
}

// 200's request within its dialog with device.
std::string callerRequest(const std::string& method, const std::string& cseq, const Peer& device) {
    return withLine(korvalin_test::callerRequest(RING, method, cseq), "To:",
                    "To: <sip:101@127.0.0.1>;tag=" + tagOf(device));
}

// P's INVITE of a new call to uri (its To names uri's user), with header
// lines extra (each with CRLF) and P's SDP offer.
std::string pickerInvite(const std::string& uri, const std::string& extra = "") {
    const std::string user = uri.substr(4, uri.find('@') - 4);
    return sipMessage("INVITE " + uri + " SIP/2.0",
                      "Via: SIP/2.0/UDP 127.0.0.4:5090;branch=z9hG4bK-pick-1\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: <sip:102@127.0.0.1>;tag=ppick\r\n"
                      "To: <sip:" + user + "@127.0.0.1>\r\n" +
                          PICK_CALL_ID + "\r\n"
                          "CSeq: 1 INVITE\r\n"
                          "Contact: <sip:102@127.0.0.4:5090>\r\n"
                          "Content-Type: application/sdp\r\n" +
                          extra,
                      PICKER_SDP);
}

std::string replacesLine(const std::string& value) { return "Replaces: " + value + "\r\n"; }

// The answer of the device (of number) that got P's INVITE as received,
// with NEW_TAG; an SDP answer with a 2xx.
std::string answerToPicker(const std::string& received, const std::string& statusLine, const std::string& number,
                           const Peer& device) {
    const bool success = statusLine.compare(0, 9, "SIP/2.0 2") == 0;
    return sipMessage(statusLine,
                      lineStarting(received, "Via:") + "\r\n" + lineStarting(received, "From:") + "\r\n" +
                          lineStarting(received, "To:") + ";tag=" + NEW_TAG + "\r\n" +
                          lineStarting(received, "Call-ID:") + "\r\n" + lineStarting(received, "CSeq:") + "\r\n" +
                          "Contact: <sip:" + number + "@" + device.ip + ":" + std::to_string(device.port) + ">\r\n" +
                          (success ? "Content-Type: application/sdp\r\n" : ""),
                      success ? sdpBody(number, 44000) : "");
}

// P's request within its new call; toUser: the user of its INVITE's To.
std::string pickerRequest(const std::string& method, const std::string& cseq, const std::string& toUser) {
    return sipMessage(method + " sip:" + toUser + "@127.0.0.1 SIP/2.0",
                      "Via: SIP/2.0/UDP 127.0.0.4:5090;branch=z9hG4bK-pick-" + cseq.substr(0, cseq.find(' ')) +
                          method + "\r\n"
                          "Max-Forwards: 70\r\n"
                          "From: <sip:102@127.0.0.1>;tag=ppick\r\n"
                          "To: <sip:" + toUser + "@127.0.0.1>;tag=" + NEW_TAG + "\r\n" +
                          PICK_CALL_ID + "\r\n"
                          "CSeq: " + cseq + "\r\n");
}

// The request of the device that answered P, within that call (its From
// the To of P's INVITE: fromUser).
std::string answererRequest(const Peer& device, const std::string& method, const std::string& cseq,
                            const std::string& fromUser) {
    return sipMessage(method + " sip:102@127.0.0.1 SIP/2.0",
                      "Via: SIP/2.0/UDP " + device.ip + ":" + std::to_string(device.port) + ";branch=z9hG4bK-back-" +
                          cseq.substr(0, cseq.find(' ')) + "\r\n"
                          "Max-Forwards: 70\r\n"
                          "From: <sip:" + fromUser + "@127.0.0.1>;tag=" + NEW_TAG + "\r\n"
                          "To: <sip:102@127.0.0.1>;tag=ppick\r\n" +
                          PICK_CALL_ID + "\r\n"
                          "CSeq: " + cseq + "\r\n");
}

// The answer to a request within a call: its Via, From, To, Call-ID and CSeq
// lines under statusLine.
std::string answerOf(const std::string& request, const std::string& statusLine) {
    std::string lines;
    for (const std::string prefix : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
        lines += lineStarting(request, prefix) + "\r\n";
    }
    return sipMessage(statusLine, lines);
}

// The Request-URI of a request's text.
std::string requestUri(const std::string& text) {
    const size_t begin = text.find(' ') + 1;
    return text.substr(begin, text.find(' ', begin) - begin);
}

// One kind of office: whether numbers have passwords (then 101 is on its
// desk phone and its laptop, and calls to it are forked).
struct Office {
    const char* name;
    bool passwords;
};
const std::vector<Office> OFFICES = {{"one device each, no passwords", false},
                                     {"passwords, 101 on two devices", true}};

class PickupTest : public HandlerTest {
protected:
    using Authenticator = KORVALIN::VOIP::HANDLERS::Authenticator;

    // A fresh handler with the office's phones registered: 200 at C, 101 at
    // DESK (and LAPTOP with passwords), 102 at P, 103 at OTHER.
    void open(const Office& office) {
        restart();
        _passwords = office.passwords;
        if (_passwords) {
            testing::internal::CaptureStdout();
            Authenticator::Accounts accounts;
            for (const std::string number : {"101", "102", "103", "200", "300"}) {
                accounts[number] = md5Hex(number + ":" + TEST_REALM + ":pw" + number);
            }
            handler->usePasswords(TEST_REALM, accounts);
            testing::internal::GetCapturedStdout();
        }
        enroll("200", C);
        enroll("101", DESK);
        if (_passwords) {
            enroll("101", LAPTOP);
        }
        enroll("102", P);
        if (_passwords) {
            enroll("102", P2);
        }
        enroll("103", OTHER);
    }

    // The devices of 101 in this office.
    std::vector<Peer> devices101() const {
        return _passwords ? std::vector<Peer>{DESK, LAPTOP} : std::vector<Peer>{DESK};
    }

    // Registers number from peer (through its challenge with passwords).
    void enroll(const std::string& number, const Peer& peer) {
        Handled handled = deliver(registerRequest(number, peer.port), peer);
        if (_passwords) {
            ASSERT_EQ(1u, handled.sent.size()) << number;
            const std::string credentials =
                "Authorization: " +
                digestValue(DigestAnswer{number, "pw" + number, "REGISTER", "sip:127.0.0.1",
                                         challengeNonce(handled.sent[0].text), TEST_REALM, "00000001"}) +
                "\r\n";
            handled = deliver(registerRequest(number, peer.port, "", credentials, 2), peer);
        }
        ASSERT_EQ(1u, handled.sent.size()) << number;
        ASSERT_EQ("SIP/2.0 200 OK", startLine(handled.sent[0].text)) << number;
    }

    // A request that starts something, from number at peer: with passwords,
    // through its challenge (lastSent: the text that went last, credentials
    // and all).
    Handled send(const std::string& text, const std::string& number, const Peer& peer) {
        lastSent = text;
        const Handled first = deliver(text, peer);
        if (!_passwords) {
            return first;
        }
        EXPECT_EQ(1u, first.sent.size()) << text;
        if (first.sent.size() != 1 || !startsWith(first.sent[0].text, "SIP/2.0 407 ")) {
            return first;
        }
        const std::string method = text.substr(0, text.find(' '));
        const std::string credentials =
            "Proxy-Authorization: " + digestValue(DigestAnswer{number, "pw" + number, method, requestUri(text),
                                                               challengeNonce(first.sent[0].text), TEST_REALM,
                                                               "00000001"});
        lastSent = withLine(text, "Max-Forwards:", "Max-Forwards: 70\r\n" + credentials);
        return deliver(lastSent, peer);
    }

    // 200 calls 101; its INVITE as given (with its SDP offer).
    Handled callFromC(const std::string& text) {
        const Handled rung = send(text, "200", C);
        EXPECT_EQ(devices101().size(), rung.sent.size());
        for (const Peer& device : devices101()) {
            EXPECT_EQ(1u, sentTo(rung, device).size()) << device;
        }
        return rung;
    }

    // 200 calls 101, and each device of 101 rings, the desk phone first.
    void ring() {
        callFromC(invite(RING, sdpBody("200", 40000)));
        for (const Peer& device : devices101()) {
            const Handled rang = deliver(deviceAnswer(device, "SIP/2.0 180 Ringing"), device);
            ASSERT_EQ(1u, sentTo(rang, C).size()) << device;
        }
        ASSERT_EQ("Ringing", sessionState(RING.callIdLine()));
    }

    // ring(), and the desk phone answers; the caller's ACK reaches it.
    void answeredByDesk() {
        ring();
        const Handled answered = deliver(deviceAnswer(DESK, "SIP/2.0 200 OK", "1 INVITE", sdpBody("101", 41000)), DESK);
        ASSERT_EQ(1u, sentTo(answered, C).size());
        if (_passwords) {
            // The laptop is cancelled and says so.
            ASSERT_EQ(1u, sentTo(answered, LAPTOP).size());
            deliver(deviceAnswer(LAPTOP, "SIP/2.0 200 OK", "1 CANCEL"), LAPTOP);
            deliver(deviceAnswer(LAPTOP, "SIP/2.0 487 Request Terminated"), LAPTOP);
        }
        const Handled ack = deliver(callerRequest("ACK", "1 ACK", DESK), C);
        ASSERT_EQ(std::vector<Peer>{DESK}, destinations(ack));
    }

    // Checks the INVITE that P's INVITE (sent) became for device: the
    // Request-URI uri, the Replaces value, P's own lines, the server's
    // Contact for 102, no credentials, P's SDP unchanged.
    static void expectTakenOver(const std::string& relayed, const std::string& sent, const std::string& uri,
                                const std::string& replaces) {
        EXPECT_EQ("INVITE " + uri + " SIP/2.0", startLine(relayed)) << relayed;
        EXPECT_EQ("Replaces: " + replaces, lineStarting(relayed, "Replaces:")) << relayed;
        for (const std::string prefix : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
            EXPECT_EQ(lineStarting(sent, prefix), lineStarting(relayed, prefix)) << relayed;
        }
        EXPECT_EQ(serverContact("102", 5060), lineStarting(relayed, "Contact:")) << relayed;
        EXPECT_EQ(std::string::npos, relayed.find("Authorization")) << relayed;
        EXPECT_EQ(PICKER_SDP, bodyOf(relayed));
    }

    // The dialog documents the test expects, read by the parser at the end
    // with their tags and parties.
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
        const std::vector<std::string> read = xmlSummaries(bodies, true);
        ASSERT_EQ(bodies.size(), read.size()) << "the parser did not run through";
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(_expected[i], read[i]) << "in the NOTIFY:\n" << _notifies[i];
        }
    }

    bool _passwords = false;
    std::string lastSent;

private:
    std::vector<std::string> _expected;
    std::vector<std::string> _notifies;
};

// --- Pickup codes -------------------------------------------------------------

// P dials **101 while 200's call rings at 101: the caller's device gets P's
// INVITE with a Replaces of its own early dialog, answers P, and cancels its
// first INVITE, which stops 101 ringing; the new call ends from either side.
TEST_F(PickupTest, PickupCodeHandsTheRingingCallToThePicker) {
    for (const Office& office : OFFICES) {
        for (const bool pickerHangsUp : {true, false}) {
            SCOPED_TRACE(std::string(office.name) + (pickerHangsUp ? ", P hangs up" : ", 200 hangs up"));
            open(office);
            ring();
            // The Request-URI's host, port and all, names the server.
            const std::string text = pickerInvite("sip:**101@127.0.0.1:5060");
            const Handled picked = send(text, "102", P);
            EXPECT_EQ("Pickup: 102 takes the call from 200 to 101\n", picked.console);
            ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
            const std::string received = picked.sent[0].text;
            expectTakenOver(received, text, "sip:200@127.0.0.1:5060",
                            RING_ID + ";to-tag=aring;from-tag=" + tagOf(DESK) + ";early-only");
            // 101 goes on ringing meanwhile.
            EXPECT_EQ("Ringing", sessionState(RING.callIdLine()));

            const Handled rings = deliver(answerToPicker(received, "SIP/2.0 180 Ringing", "200", C), C);
            ASSERT_EQ(std::vector<Peer>{P}, destinations(rings));
            const Handled answered = deliver(answerToPicker(received, "SIP/2.0 200 OK", "200", C), C);
            ASSERT_EQ(std::vector<Peer>{P}, destinations(answered));
            EXPECT_EQ("SIP/2.0 200 OK", startLine(answered.sent[0].text));
            EXPECT_EQ(serverContact("**101", 5060), lineStarting(answered.sent[0].text, "Contact:"));
            EXPECT_NE(std::string::npos, answered.console.find("Session Created between 102 and 200\n"))
                << answered.console;
            EXPECT_EQ("Connected", sessionState(PICK_CALL_ID));

            // The caller gives up its first call: every device of 101 is
            // cancelled, and P's call stays.
            const Handled cancelled =
                deliver(korvalin_test::callerRequest(RING, "CANCEL", "1 CANCEL", false), C);
            EXPECT_NE(std::string::npos, cancelled.console.find("200 canceled the session.")) << cancelled.console;
            for (const Peer& device : devices101()) {
                const auto texts = sentTo(cancelled, device);
                ASSERT_EQ(1u, texts.size()) << device;
                EXPECT_EQ("CANCEL", startLine(texts[0]).substr(0, 6)) << texts[0];
            }
            EXPECT_TRUE(sentTo(cancelled, P).empty());
            EXPECT_EQ("none", sessionState(RING.callIdLine()));
            EXPECT_EQ("Connected", sessionState(PICK_CALL_ID));

            const Handled ack = deliver(pickerRequest("ACK", "1 ACK", "**101"), P);
            EXPECT_EQ(std::vector<Peer>{C}, destinations(ack));

            // Long into the call (the forks' records are gone), P puts the
            // caller on hold: the request and its answer reach the other
            // side.
            tick(40s);
            const std::string held = withLine(pickerRequest("INVITE", "3 INVITE", "**101"), "CSeq:",
                                              "CSeq: 3 INVITE\r\nContact: <sip:102@127.0.0.4:5090>");
            EXPECT_EQ(std::vector<Peer>{C}, destinations(deliver(held, P)));
            EXPECT_EQ(std::vector<Peer>{P}, destinations(deliver(answerOf(held, "SIP/2.0 200 OK"), C)));
            EXPECT_EQ(std::vector<Peer>{C}, destinations(deliver(pickerRequest("ACK", "3 ACK", "**101"), P)));
            EXPECT_EQ("Connected", sessionState(PICK_CALL_ID));

            if (pickerHangsUp) {
                const Handled bye = deliver(pickerRequest("BYE", "4 BYE", "**101"), P);
                EXPECT_EQ(std::vector<Peer>{C}, destinations(bye));
                EXPECT_NE(std::string::npos, bye.console.find("Session has been disconnected")) << bye.console;
            } else {
                const Handled bye = deliver(answererRequest(C, "BYE", "3 BYE", "**101"), C);
                EXPECT_EQ(std::vector<Peer>{P}, destinations(bye));
                EXPECT_NE(std::string::npos, bye.console.find("Session has been disconnected")) << bye.console;
            }
            EXPECT_EQ("none", sessionState(PICK_CALL_ID));
        }
    }
}

// With nothing to take, P hears 480 at once and no phone hears anything.
TEST_F(PickupTest, PickupWithNothingRingingIsAnswered480) {
    struct Case {
        const char* name;
        std::string code;
        std::function<void()> before;
    };
    const std::vector<Case> cases = {
        {"no call at all", "**101", [] {}},
        {"the call is only being tried (no tag yet)", "**101",
         [this] {
             callFromC(invite(RING, ""));
             deliver(calleeResponse(RING, "SIP/2.0 100 Trying", "1 INVITE", Response{false, false, ""}), DESK);
         }},
        {"another number rings", "**101",
         [this] {
             const Call other{"other", "200", "103", C.port, OTHER.port};
             send(invite(other, ""), "200", C);
             deliver(calleeResponse(other, "SIP/2.0 180 Ringing", "1 INVITE"), OTHER);
         }},
        {"the call is answered", "**101", [this] { answeredByDesk(); }},
        {"the call was cancelled", "**101",
         [this] {
             ring();
             deliver(korvalin_test::callerRequest(RING, "CANCEL", "1 CANCEL", false), C);
         }},
        {"the code names no number", "**", [this] { ring(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(OFFICES[0]);
        c.before();
        const std::string state = sessionState(RING.callIdLine());
        const Handled refused = send(pickerInvite("sip:" + c.code + "@127.0.0.1"), "102", P);
        EXPECT_EQ("Pickup: nothing rings for " + c.code + "\n", refused.console);
        ASSERT_EQ(std::vector<Peer>{P}, destinations(refused));
        EXPECT_EQ("SIP/2.0 480 Temporarily Unavailable", startLine(refused.sent[0].text));
        EXPECT_EQ(PICK_CALL_ID, lineStarting(refused.sent[0].text, "Call-ID:"));
        EXPECT_TRUE(isServerTag(toTag(refused.sent[0].text))) << refused.sent[0].text;
        EXPECT_EQ(state, sessionState(RING.callIdLine()));
        EXPECT_EQ("none", sessionState(PICK_CALL_ID));
        // P's ACK of it goes nowhere.
        const std::string ack =
            withLine(pickerRequest("ACK", "1 ACK", c.code), "To:",
                     "To: <sip:" + c.code + "@127.0.0.1>;tag=" + toTag(refused.sent[0].text));
        EXPECT_TRUE(deliver(ack, P).sent.empty());
    }
}

// The caller's device refuses the Replaces: P hears that refusal (the server
// ACKs it), and 101 goes on ringing until it answers the caller.
TEST_F(PickupTest, ARefusedPickupLeavesTheCallRinging) {
    for (const Office& office : OFFICES) {
        for (const std::string refusal : {"SIP/2.0 481 Call/Transaction Does Not Exist", "SIP/2.0 420 Bad Extension",
                                          "SIP/2.0 486 Busy Here", "SIP/2.0 603 Decline"}) {
            SCOPED_TRACE(std::string(office.name) + ": " + refusal);
            open(office);
            ring();
            const Handled picked = send(pickerInvite("sip:**101@127.0.0.1"), "102", P);
            ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
            const Handled refused = deliver(answerToPicker(picked.sent[0].text, refusal, "200", C), C);
            const auto toPicker = sentTo(refused, P);
            ASSERT_EQ(1u, toPicker.size());
            EXPECT_EQ(refusal, startLine(toPicker[0]));
            EXPECT_EQ(PICK_CALL_ID, lineStarting(toPicker[0], "Call-ID:"));
            const auto toCaller = sentTo(refused, C);
            ASSERT_EQ(1u, toCaller.size());
            EXPECT_EQ("ACK sip:200@127.0.0.1 SIP/2.0", startLine(toCaller[0]));
            EXPECT_EQ(refused.sent.size(), toPicker.size() + toCaller.size());
            EXPECT_EQ("none", sessionState(PICK_CALL_ID));
            // P's ACK of the refusal goes nowhere.
            EXPECT_TRUE(deliver(pickerRequest("ACK", "1 ACK", "**101"), P).sent.empty());

            EXPECT_EQ("Ringing", sessionState(RING.callIdLine()));
            const Handled answered =
                deliver(deviceAnswer(DESK, "SIP/2.0 200 OK", "1 INVITE", sdpBody("101", 41000)), DESK);
            ASSERT_EQ(1u, sentTo(answered, C).size());
            EXPECT_EQ("SIP/2.0 200 OK", startLine(sentTo(answered, C)[0]));
            EXPECT_NE(std::string::npos, answered.console.find("Session Created between 200 and 101\n"))
                << answered.console;
        }
    }
}

// *8 takes a call that rings for a number of P's groups: a member's, or the
// group's own; any other number's call, or any call without groups, is not
// P's to take.
TEST_F(PickupTest, GroupPickupTakesACallRingingInThePickersGroups) {
    struct Case {
        const char* name;
        bool groups;
        std::string called;
        Peer ringing;  // the device that rings first for it
        std::string console;
    };
    const std::vector<Case> cases = {
        {"a member of P's group", true, "101", DESK, "Pickup: 102 takes the call from 200 to 101\n"},
        {"P's group itself", true, "600", DESK, "Pickup: 102 takes the call from 200 to 600\n"},
        {"a member of another group", true, "103", OTHER, "Pickup: nothing rings for *8\n"},
        {"no groups at all", false, "101", DESK, "Pickup: nothing rings for *8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(OFFICES[0]);
        if (c.groups) {
            testing::internal::CaptureStdout();
            handler->useRouting(Routing::Groups{{"600", {{"101", "102"}, 0s}}, {"700", {{"103", "300"}, 0s}}}, {});
            testing::internal::GetCapturedStdout();
        }
        const Call call{"team", "200", c.called, C.port, c.ringing.port};
        const Handled rung = deliver(invite(call, ""), C);
        ASSERT_FALSE(sentTo(rung, c.ringing).empty());
        const Handled rang = deliver(withLine(calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE"), "To:",
                                              "To: <sip:" + c.called + "@127.0.0.1>;tag=" + tagOf(c.ringing)),
                                     c.ringing);
        ASSERT_EQ(1u, sentTo(rang, C).size());

        const Handled picked = deliver(pickerInvite("sip:*8@127.0.0.1"), P);
        EXPECT_EQ(c.console, picked.console);
        if (c.console.find("takes") != std::string::npos) {
            ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
            EXPECT_EQ("INVITE sip:200@127.0.0.1 SIP/2.0", startLine(picked.sent[0].text));
            EXPECT_EQ("Replaces: team@127.0.0.1;to-tag=ateam;from-tag=" + tagOf(c.ringing) + ";early-only",
                      lineStarting(picked.sent[0].text, "Replaces:"));
        } else {
            ASSERT_EQ(std::vector<Peer>{P}, destinations(picked));
            EXPECT_EQ("SIP/2.0 480 Temporarily Unavailable", startLine(picked.sent[0].text));
        }
        EXPECT_EQ("Ringing", sessionState(call.callIdLine()));
    }
}

// A pickup code is no number a phone can register, with passwords or
// without.
TEST_F(PickupTest, PickupCodesCannotRegister) {
    for (const Office& office : OFFICES) {
        for (std::string code : {"**101", "*8", "compact **101"}) {
            SCOPED_TRACE(std::string(office.name) + ": " + code);
            open(office);
            std::string text = registerRequest(code, 5091);
            if (code.compare(0, 8, "compact ") == 0) {
                code = code.substr(8);
                text = registerRequest(code, 5091);
                text = withLine(text, "From:", "f: " + lineStarting(text, "From:").substr(6));
                text = withLine(text, "To:", "t: " + lineStarting(text, "To:").substr(4));
            }
            const Handled refused = deliver(text, phone(5091));
            EXPECT_EQ("Registration refused: " + code + " is a pickup code\n", refused.console);
            ASSERT_EQ(std::vector<Peer>{phone(5091)}, destinations(refused));
            EXPECT_EQ("SIP/2.0 403 Forbidden", startLine(refused.sent[0].text));
            // Nothing was registered: the code still takes nothing.
            const Handled dialled = send(pickerInvite("sip:" + code + "@127.0.0.1"), "102", P);
            EXPECT_EQ("Pickup: nothing rings for " + code + "\n", dialled.console);
            EXPECT_EQ(std::vector<Peer>{P}, destinations(dialled));
        }
    }
}

// Retransmissions of P's INVITE are absorbed (each draws the last answer),
// the server sends its own copies to the caller's device until it answers,
// and no other phone has a say in P's call.
TEST_F(PickupTest, RetransmissionsAndStrangersOfAPickup) {
    open(OFFICES[1]);
    ring();
    const std::string text = pickerInvite("sip:**101@127.0.0.1");
    const Handled picked = send(text, "102", P);
    ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
    const std::string received = picked.sent[0].text;
    // The same INVITE again, as P sent it with its credentials.
    const std::string again = lastSent;
    const Handled copy = deliver(again, P);
    EXPECT_EQ("", copy.console);
    EXPECT_TRUE(copy.sent.empty());

    // The caller's device heard nothing: it gets the server's own copy,
    // Replaces and all.
    const Handled resent = tick(600ms);
    const auto copies = sentTo(resent, C);
    ASSERT_EQ(1u, copies.size());
    expectTakenOver(copies[0], text, "sip:200@127.0.0.1",
                    RING_ID + ";to-tag=aring;from-tag=" + tagOf(DESK) + ";early-only");

    deliver(answerToPicker(received, "SIP/2.0 180 Ringing", "200", C), C);
    // Now a retransmission of P's draws that 180 again.
    const Handled redrawn = deliver(again, P);
    ASSERT_EQ(std::vector<Peer>{P}, destinations(redrawn));
    EXPECT_EQ("SIP/2.0 180 Ringing", startLine(redrawn.sent[0].text));

    // 101's devices are strangers to P's call: their answers and requests
    // with its Call-ID, as the code's or as 101, reach neither P nor the
    // caller's device.
    for (const Peer& device : {DESK, LAPTOP}) {
        EXPECT_TRUE(deliver(answerToPicker(received, "SIP/2.0 200 OK", "101", device), device).sent.empty())
            << device;
        for (const std::string from : {"**101", "101"}) {
            SCOPED_TRACE(from);
            const Handled bye = deliver(answererRequest(device, "BYE", "1 BYE", from), device);
            EXPECT_TRUE(sentTo(bye, P).empty()) << device;
            EXPECT_TRUE(sentTo(bye, C).empty()) << device;
        }
    }
    EXPECT_EQ("Ringing", sessionState(PICK_CALL_ID));

    const Handled answered = deliver(answerToPicker(received, "SIP/2.0 200 OK", "200", C), C);
    ASSERT_EQ(std::vector<Peer>{P}, destinations(answered));
    // The caller's device sends its 2xx again until P's ACK: each reaches P.
    const Handled twice = deliver(answerToPicker(received, "SIP/2.0 200 OK", "200", C), C);
    EXPECT_EQ(std::vector<Peer>{P}, destinations(twice));
    EXPECT_EQ(std::vector<Peer>{C}, destinations(deliver(pickerRequest("ACK", "1 ACK", "**101"), P)));
}

// P gives up before the caller's device answers: the server cancels its
// INVITE there, P hears 487 once, and 101 rings on.
TEST_F(PickupTest, ThePickerMayGiveUp) {
    for (const Office& office : OFFICES) {
        SCOPED_TRACE(office.name);
        open(office);
        ring();
        const Handled picked = send(pickerInvite("sip:**101@127.0.0.1"), "102", P);
        ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
        const std::string received = picked.sent[0].text;
        deliver(answerToPicker(received, "SIP/2.0 180 Ringing", "200", C), C);
        const std::string cancel = sipMessage("CANCEL sip:**101@127.0.0.1 SIP/2.0",
                                              "Via: SIP/2.0/UDP 127.0.0.4:5090;branch=z9hG4bK-pick-1\r\n"
                                              "Max-Forwards: 70\r\n"
                                              "From: <sip:102@127.0.0.1>;tag=ppick\r\n"
                                              "To: <sip:**101@127.0.0.1>\r\n" +
                                                  PICK_CALL_ID + "\r\nCSeq: 1 CANCEL\r\n");
        const Handled cancelled = deliver(cancel, P);
        const auto toPicker = sentTo(cancelled, P);
        ASSERT_EQ(1u, toPicker.size());
        EXPECT_EQ("SIP/2.0 200 OK", startLine(toPicker[0]));
        const auto toCaller = sentTo(cancelled, C);
        ASSERT_EQ(1u, toCaller.size());
        EXPECT_EQ("CANCEL sip:200@127.0.0.1 SIP/2.0", startLine(toCaller[0]));
        EXPECT_EQ(lineStarting(received, "Via:"), lineStarting(toCaller[0], "Via:"));
        EXPECT_EQ(2u, cancelled.sent.size());
        EXPECT_EQ("none", sessionState(PICK_CALL_ID));

        // The answer to the server's CANCEL goes no further.
        EXPECT_TRUE(deliver(answerOf(toCaller[0], "SIP/2.0 200 OK"), C).sent.empty());
        const Handled terminated = deliver(answerToPicker(received, "SIP/2.0 487 Request Terminated", "200", C), C);
        ASSERT_EQ(1u, sentTo(terminated, P).size());
        EXPECT_EQ("SIP/2.0 487 Request Terminated", startLine(sentTo(terminated, P)[0]));

        EXPECT_EQ("Ringing", sessionState(RING.callIdLine()));
        const Handled answered =
            deliver(deviceAnswer(DESK, "SIP/2.0 200 OK", "1 INVITE", sdpBody("101", 41000)), DESK);
        ASSERT_EQ(1u, sentTo(answered, C).size());
        EXPECT_EQ("Connected", sessionState(RING.callIdLine()));
    }
}

// 101 answers the caller while P's INVITE is on its way: the caller's
// device refuses the Replaces (its early dialog is confirmed now), and each
// call goes on by itself.
TEST_F(PickupTest, AnAnswerThatCrossesThePickupKeepsTheCall) {
    for (const Office& office : OFFICES) {
        SCOPED_TRACE(office.name);
        open(office);
        ring();
        const Handled picked = send(pickerInvite("sip:**101@127.0.0.1"), "102", P);
        ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
        const Handled answered =
            deliver(deviceAnswer(DESK, "SIP/2.0 200 OK", "1 INVITE", sdpBody("101", 41000)), DESK);
        ASSERT_EQ(1u, sentTo(answered, C).size());
        EXPECT_TRUE(sentTo(answered, P).empty());
        const Handled refused = deliver(
            answerToPicker(picked.sent[0].text, "SIP/2.0 481 Call/Transaction Does Not Exist", "200", C), C);
        ASSERT_EQ(1u, sentTo(refused, P).size());
        EXPECT_EQ("SIP/2.0 481 Call/Transaction Does Not Exist", startLine(sentTo(refused, P)[0]));
        EXPECT_EQ("none", sessionState(PICK_CALL_ID));
        EXPECT_EQ("Connected", sessionState(RING.callIdLine()));
        EXPECT_EQ(std::vector<Peer>{DESK}, destinations(deliver(callerRequest("BYE", "2 BYE", DESK), C)));
    }
}

// Among the calls of 101 the one that rings is taken, not one 101 has
// answered already: 103's call is on at the desk phone when 200's rings at
// the laptop (a 183 with its tag).
TEST_F(PickupTest, PickupTakesTheRingingCallNotAnAnsweredOne) {
    open(OFFICES[1]);
    const Call earlier{"earlier", "103", "101", OTHER.port, DESK.port};
    const std::string earlierAnswer =
        withLine(calleeResponse(earlier, "SIP/2.0 200 OK", "1 INVITE", Response{true, true, sdpBody("101", 41000)}),
                 "To:", "To: <sip:101@127.0.0.1>;tag=" + tagOf(DESK));
    ASSERT_EQ(2u, send(invite(earlier, sdpBody("103", 40500)), "103", OTHER).sent.size());
    ASSERT_EQ(1u, sentTo(deliver(withStartLine(earlierAnswer, "SIP/2.0 180 Ringing"), DESK), OTHER).size());
    ASSERT_EQ(1u, sentTo(deliver(earlierAnswer, DESK), OTHER).size());
    ASSERT_EQ("Connected", sessionState(earlier.callIdLine()));

    // The laptop's early dialog comes with a 183.
    callFromC(invite(RING, sdpBody("200", 40000)));
    ASSERT_EQ(1u, sentTo(deliver(deviceAnswer(LAPTOP, "SIP/2.0 183 Session Progress"), LAPTOP), C).size());
    const Handled picked = send(pickerInvite("sip:**101@127.0.0.1"), "102", P);
    EXPECT_EQ("Pickup: 102 takes the call from 200 to 101\n", picked.console);
    ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
    EXPECT_EQ("Replaces: " + RING_ID + ";to-tag=aring;from-tag=" + tagOf(LAPTOP) + ";early-only",
              lineStarting(picked.sent[0].text, "Replaces:"));
}

// --- Replaces ---------------------------------------------------------------

// An INVITE with a Replaces that names a call of the server's goes to the
// one device that holds the dialog of its to-tag, whatever devices the
// number called has; that device's answers come back to P.
TEST_F(PickupTest, ReplacesReachesOnlyTheDeviceHoldingItsToTag) {
    struct Case {
        const char* name;
        bool passwords;
        bool answered;  // the desk phone answered 200's call
        std::string replaces;
        Peer device;
        std::string number;  // the device's
    };
    const std::vector<Case> cases = {
        {"lamp-key pickup", false, false, RING_ID + ";to-tag=aring;from-tag=dev5072;early-only", C, "200"},
        {"lamp-key pickup of a forked call", true, false, RING_ID + ";to-tag=aring;from-tag=dev5073;early-only", C,
         "200"},
        {"the early dialog of the desk phone", false, false, RING_ID + ";to-tag=dev5072;from-tag=aring", DESK, "101"},
        {"the early dialog of the laptop", true, false, RING_ID + ";to-tag=dev5073;from-tag=aring;early-only", LAPTOP,
         "101"},
        {"attended transfer to the device that answered", true, true, RING_ID + ";to-tag=dev5072;from-tag=aring",
         DESK, "101"},
        {"attended transfer, one device", false, true, RING_ID + ";from-tag=aring;to-tag=dev5072", DESK, "101"},
        {"the caller's side of an answered call", true, true, RING_ID + "; to-tag=aring ; from-tag=dev5072", C,
         "200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(OFFICES[c.passwords ? 1 : 0]);
        if (c.answered) {
            answeredByDesk();
        } else {
            ring();
        }
        const std::string text = pickerInvite("sip:101@127.0.0.1", replacesLine(c.replaces));
        const Handled sent = send(text, "102", P);
        EXPECT_EQ("", sent.console);
        ASSERT_EQ(std::vector<Peer>{c.device}, destinations(sent));
        const std::string received = sent.sent[0].text;
        expectTakenOver(received, text, "sip:" + c.number + "@127.0.0.1", c.replaces);

        const Handled answered = deliver(answerToPicker(received, "SIP/2.0 200 OK", c.number, c.device), c.device);
        ASSERT_EQ(std::vector<Peer>{P}, destinations(answered));
        EXPECT_NE(std::string::npos, answered.console.find("Session Created between 102 and " + c.number + "\n"))
            << answered.console;
        EXPECT_EQ(std::vector<Peer>{c.device}, destinations(deliver(pickerRequest("ACK", "1 ACK", "101"), P)));
        // The call it replaces is the phones' to end: it is as it was.
        EXPECT_EQ(c.answered ? "Connected" : "Ringing", sessionState(RING.callIdLine()));
    }
}

// The attended transfer ends from either side, between P and the device
// that answered; the other device of 101 hears nothing of it.
TEST_F(PickupTest, TheCallThatReplacesAnAnsweredOneEndsFromEitherSide) {
    for (const bool pickerHangsUp : {true, false}) {
        SCOPED_TRACE(pickerHangsUp ? "P hangs up" : "the desk phone hangs up");
        open(OFFICES[1]);
        answeredByDesk();
        const std::string replaces = RING_ID + ";to-tag=dev5072;from-tag=aring";
        const Handled sent = send(pickerInvite("sip:101@127.0.0.1", replacesLine(replaces)), "102", P);
        ASSERT_EQ(std::vector<Peer>{DESK}, destinations(sent));
        ASSERT_EQ(std::vector<Peer>{P},
                  destinations(deliver(answerToPicker(sent.sent[0].text, "SIP/2.0 200 OK", "101", DESK), DESK)));
        ASSERT_EQ(std::vector<Peer>{DESK}, destinations(deliver(pickerRequest("ACK", "1 ACK", "101"), P)));
        // The desk phone ends the call it replaced.
        const std::string byeOfOld = sipMessage("BYE sip:200@127.0.0.1 SIP/2.0",
                                                "Via: SIP/2.0/UDP 127.0.0.2:5072;branch=z9hG4bK-old-5\r\n"
                                                "Max-Forwards: 70\r\n"
                                                "From: <sip:101@127.0.0.1>;tag=dev5072\r\n"
                                                "To: <sip:200@127.0.0.1>;tag=aring\r\n" +
                                                    RING.callIdLine() + "\r\nCSeq: 5 BYE\r\n");
        EXPECT_EQ(std::vector<Peer>{C}, destinations(deliver(byeOfOld, DESK)));
        EXPECT_EQ("none", sessionState(RING.callIdLine()));
        // Time passes: the forks' records are gone, the calls are not.
        tick(40s);
        const Handled bye = pickerHangsUp ? deliver(pickerRequest("BYE", "2 BYE", "101"), P)
                                          : deliver(answererRequest(DESK, "BYE", "1 BYE", "101"), DESK);
        EXPECT_EQ(std::vector<Peer>{pickerHangsUp ? DESK : P}, destinations(bye));
        EXPECT_EQ("none", sessionState(PICK_CALL_ID));
    }
}

// A Replaces that names no call of the server's, or tags that are not
// that call's two sides, changes nothing: the INVITE rings 101 as any
// INVITE does.
TEST_F(PickupTest, ReplacesThatMatchesNoCallIsRoutedAsAnyInvite) {
    struct Case {
        const char* name;
        bool answered;
        std::string replaces;
    };
    const std::vector<Case> cases = {
        {"unknown Call-ID", false, "nosuch@127.0.0.1;to-tag=aring;from-tag=dev5072;early-only"},
        {"the Call-ID in other letters' case", false, "RING@127.0.0.1;to-tag=aring;from-tag=dev5072;early-only"},
        {"unknown to-tag", false, RING_ID + ";to-tag=zz;from-tag=dev5072"},
        {"unknown from-tag", false, RING_ID + ";to-tag=aring;from-tag=zz"},
        {"both tags the caller's", false, RING_ID + ";to-tag=aring;from-tag=aring"},
        {"both tags devices'", false, RING_ID + ";to-tag=dev5072;from-tag=dev5073"},
        {"no from-tag", false, RING_ID + ";to-tag=aring"},
        {"the device that did not answer", true, RING_ID + ";to-tag=dev5073;from-tag=aring"},
        {"the caller and the device that did not answer", true, RING_ID + ";to-tag=aring;from-tag=dev5073"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(OFFICES[1]);
        if (c.answered) {
            answeredByDesk();
        } else {
            ring();
        }
        const Handled sent = send(pickerInvite("sip:101@127.0.0.1", replacesLine(c.replaces)), "102", P);
        EXPECT_EQ("", sent.console);
        ASSERT_EQ(2u, sent.sent.size());
        for (const Peer& device : {DESK, LAPTOP}) {
            const auto texts = sentTo(sent, device);
            ASSERT_EQ(1u, texts.size()) << device;
            EXPECT_EQ("INVITE sip:101@127.0.0.1 SIP/2.0", startLine(texts[0]));
            EXPECT_EQ("Replaces: " + c.replaces, lineStarting(texts[0], "Replaces:"));
        }
    }
}

// The device that holds the tag sends the Replaces itself: it is not sent
// back to it, but routed as any INVITE.
TEST_F(PickupTest, ReplacesFromTheDeviceItNamesIsRoutedAsAnyInvite) {
    open(OFFICES[0]);
    ring();
    const std::string text =
        withLine(withLine(pickerInvite("sip:103@127.0.0.1", replacesLine(RING_ID + ";to-tag=aring;from-tag=dev5072")),
                          "From:", "From: <sip:200@127.0.0.1>;tag=ppick"),
                 "Via:", "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-self-1");
    const Handled sent = deliver(text, C);
    ASSERT_EQ(std::vector<Peer>{OTHER}, destinations(sent));
    EXPECT_EQ("INVITE sip:103@127.0.0.1 SIP/2.0", startLine(sent.sent[0].text));
}

// Every message is known by its Call-ID's value and its tags, whatever form
// its lines have: the call rung with compact lines is taken by a code and
// by a Replaces, each sent with compact lines too.
TEST_F(PickupTest, CompactHeaderFormsNameTheSameCall) {
    const auto compact = [](std::string text) {
        text = withLine(text, "Call-ID:", "i: " + lineStarting(text, "Call-ID:").substr(9));
        text = withLine(text, "From:", "f: " + lineStarting(text, "From:").substr(6));
        return withLine(text, "To:", "t: " + lineStarting(text, "To:").substr(4));
    };
    for (const Office& office : OFFICES) {
        for (const std::string uri : {"sip:**101@127.0.0.1", "sip:101@127.0.0.1"}) {
            SCOPED_TRACE(std::string(office.name) + ": " + uri);
            open(office);
            callFromC(compact(invite(RING, sdpBody("200", 40000))));
            for (const Peer& device : devices101()) {
                ASSERT_EQ(1u, sentTo(deliver(compact(deviceAnswer(device, "SIP/2.0 180 Ringing")), device), C).size());
            }
            const bool code = uri.find("**") != std::string::npos;
            const std::string replaces = RING_ID + ";to-tag=aring;from-tag=dev5072;early-only";
            const std::string text = compact(pickerInvite(uri, code ? "" : replacesLine(replaces)));
            const Handled picked = send(text, "102", P);
            ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
            EXPECT_EQ("INVITE sip:200@127.0.0.1 SIP/2.0", startLine(picked.sent[0].text));
            EXPECT_EQ("Replaces: " + replaces, lineStarting(picked.sent[0].text, "Replaces:"));
            // (Its Via, From, To, Call-ID and CSeq are P's.)
            const std::string answer = answerToPicker(pickerInvite(uri), "SIP/2.0 200 OK", "200", C);
            const Handled answered = deliver(compact(answer), C);
            ASSERT_EQ(std::vector<Peer>{P}, destinations(answered));
            EXPECT_EQ("Connected", sessionState("i: pick@127.0.0.4"));
        }
    }
}

// --- Dialog documents -----------------------------------------------------------

std::string dialogInfo(int version, const std::string& entity, const std::string& dialogs = "") {
    return "dialog-info version=" + std::to_string(version) + " state=full entity=sip:" + entity + "@127.0.0.1\n" +
           dialogs;
}

// One dialog of a document, read with its tags and parties ("-": none).
std::string dialogOf(const std::string& callId, bool initiator, const std::string& state, const std::string& local,
                     const std::string& remote, const std::string& localTag, const std::string& remoteTag) {
    const std::string l = "sip:" + local + "@127.0.0.1";
    const std::string r = "sip:" + remote + "@127.0.0.1";
    return "dialog call-id=" + callId + " direction=" + (initiator ? "initiator" : "recipient") + " state=" + state +
           "\n  tags local=" + localTag + " remote=" + remoteTag + " local=" + l + " remote=" + r + " targets=" + l +
           "," + r + "\n";
}

// 200's call to 101, watched on both sides: each document names the call's
// tags as far as known (200's from its INVITE on; 101's device's from the
// first 1xx with a tag, then the answering device's) and both parties; one
// version up per NOTIFY. A watcher that starts during the call sees the same.
TEST_F(PickupTest, DialogDocumentsNameTheTagsAndThePartiesOfTheCall) {
    open(OFFICES[1]);
    struct Watch {
        Peer watcher;
        std::string number;
        int version;
    };
    std::vector<Watch> watches = {{WATCHER, "200", 0}, {OTHER_WATCHER, "101", 0}};
    for (Watch& watch : watches) {
        const Handled subscribed =
            send(watchRequest("300", watch.watcher.port, watch.number, "dialog", "w" + watch.number), "300",
                 watch.watcher);
        ASSERT_EQ(2u, sentTo(subscribed, watch.watcher).size());
        expectDocument(dialogInfo(watch.version++, watch.number), subscribed.sent[1].text);
        deliver(notifyAnswer(subscribed.sent[1].text), watch.watcher);
    }
    struct Step {
        const char* name;
        std::string text;
        Peer from;
        std::string state;      // "" no NOTIFY
        std::string calleeTag;  // as the documents name it then
    };
    const std::vector<Step> steps = {
        {"INVITE", invite(RING, sdpBody("200", 40000)), C, "trying", "-"},
        {"100 Trying", withLine(deviceAnswer(DESK, "SIP/2.0 100 Trying"), "To:", "To: <sip:101@127.0.0.1>"), DESK,
         "proceeding", "-"},
        {"the desk phone rings", deviceAnswer(DESK, "SIP/2.0 180 Ringing"), DESK, "early", "dev5072"},
        {"the laptop rings", deviceAnswer(LAPTOP, "SIP/2.0 180 Ringing"), LAPTOP, "", ""},
        {"the laptop answers", deviceAnswer(LAPTOP, "SIP/2.0 200 OK", "1 INVITE", sdpBody("101", 41000)), LAPTOP,
         "confirmed", "dev5073"},
        {"ACK", callerRequest("ACK", "1 ACK", LAPTOP), C, "", ""},
        {"BYE", callerRequest("BYE", "2 BYE", LAPTOP), C, "terminated", "dev5073"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const Handled handled = step.name == std::string("INVITE") ? send(step.text, "200", C)
                                                                   : deliver(step.text, step.from);
        for (Watch& watch : watches) {
            const auto notifies = sentTo(handled, watch.watcher);
            if (step.state.empty()) {
                EXPECT_TRUE(notifies.empty()) << watch.number;
                continue;
            }
            ASSERT_EQ(1u, notifies.size()) << watch.number;
            const bool caller = watch.number == "200";
            expectDocument(dialogInfo(watch.version++, watch.number,
                                      dialogOf(RING_ID, caller, step.state, watch.number, caller ? "101" : "200",
                                               caller ? "aring" : step.calleeTag, caller ? step.calleeTag : "aring")),
                           notifies[0]);
            deliver(notifyAnswer(notifies[0]), watch.watcher);
        }
        if (step.name == std::string("ACK")) {
            // A watcher that starts during the call lists it, tags and all.
            const Handled late =
                send(watchRequest("300", LATE_WATCHER.port, "101", "dialog", "late"), "300", LATE_WATCHER);
            ASSERT_EQ(2u, sentTo(late, LATE_WATCHER).size());
            expectDocument(
                dialogInfo(0, "101", dialogOf(RING_ID, false, "confirmed", "101", "200", "dev5073", "aring")),
                late.sent[1].text);
            deliver(notifyAnswer(late.sent[1].text), LATE_WATCHER);
        }
    }
}

// 101's watcher sees the ringing call that P takes over with its tags; P's
// call with the caller is none of 101's, and 101's call ends once the
// caller cancels it.
TEST_F(PickupTest, DialogDocumentsOfAPickup) {
    open(OFFICES[0]);
    const Handled subscribed = deliver(watchRequest("300", WATCHER.port, "101", "dialog", "w101"), WATCHER);
    ASSERT_EQ(2u, sentTo(subscribed, WATCHER).size());
    expectDocument(dialogInfo(0, "101"), subscribed.sent[1].text);
    deliver(notifyAnswer(subscribed.sent[1].text), WATCHER);
    int version = 1;
    const auto next = [&](const Handled& handled, const std::string& dialogs) {
        const auto notifies = sentTo(handled, WATCHER);
        ASSERT_EQ(1u, notifies.size());
        expectDocument(dialogInfo(version++, "101", dialogs), notifies[0]);
        deliver(notifyAnswer(notifies[0]), WATCHER);
    };
    next(deliver(invite(RING, sdpBody("200", 40000)), C),
         dialogOf(RING_ID, false, "trying", "101", "200", "-", "aring"));
    next(deliver(deviceAnswer(DESK, "SIP/2.0 180 Ringing"), DESK),
         dialogOf(RING_ID, false, "early", "101", "200", "dev5072", "aring"));
    const Handled picked = deliver(pickerInvite("sip:**101@127.0.0.1"), P);
    ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
    EXPECT_TRUE(sentTo(picked, WATCHER).empty());
    EXPECT_TRUE(sentTo(deliver(answerToPicker(picked.sent[0].text, "SIP/2.0 200 OK", "200", C), C), WATCHER).empty());
    next(deliver(korvalin_test::callerRequest(RING, "CANCEL", "1 CANCEL", false), C),
         dialogOf(RING_ID, false, "terminated", "101", "200", "dev5072", "aring"));
}

// A call to the group 600 (101 and 103): the Replaces reaches the member's
// device that rang or answered with its to-tag, or the caller's device; a
// member's device that did not answer holds nothing, and the INVITE rings
// the group as any does.
TEST_F(PickupTest, ReplacesOfAGroupsCallReachesTheMembersDevice) {
    struct Case {
        const char* name;
        bool answered;  // 103 answered
        std::string replaces;
        std::vector<Peer> devices;
        std::vector<std::string> uris;  // the INVITE's there
    };
    const std::vector<Case> cases = {
        {"the ringing member", false, "team@127.0.0.1;to-tag=dev5075;from-tag=ateam", {OTHER}, {"sip:103@127.0.0.1"}},
        {"the caller of a ringing group", false, "team@127.0.0.1;to-tag=ateam;from-tag=dev5075;early-only", {C},
         {"sip:200@127.0.0.1"}},
        {"the member that answered", true, "team@127.0.0.1;to-tag=dev5075;from-tag=ateam", {OTHER},
         {"sip:103@127.0.0.1"}},
        {"the member that did not answer", true, "team@127.0.0.1;to-tag=dev5072;from-tag=ateam", {DESK, OTHER},
         {"sip:101@127.0.0.1", "sip:103@127.0.0.1"}},
    };
    const Call call{"team", "200", "600", C.port, OTHER.port};
    const auto answer = [&call](const Peer& device, const std::string& statusLine) {
        return withLine(calleeResponse(call, statusLine, "1 INVITE"), "To:",
                        "To: <sip:600@127.0.0.1>;tag=" + tagOf(device));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(OFFICES[0]);
        testing::internal::CaptureStdout();
        handler->useRouting(Routing::Groups{{"600", {{"101", "103"}, 0s}}}, {});
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(2u, deliver(invite(call, ""), C).sent.size());
        deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
        deliver(answer(OTHER, "SIP/2.0 180 Ringing"), OTHER);
        if (c.answered) {
            ASSERT_EQ(1u, sentTo(deliver(answer(OTHER, "SIP/2.0 200 OK"), OTHER), C).size());
        }
        const Handled sent = deliver(pickerInvite("sip:600@127.0.0.1", replacesLine(c.replaces)), P);
        ASSERT_EQ(c.devices, destinations(sent));
        for (size_t i = 0; i < c.devices.size(); ++i) {
            EXPECT_EQ("INVITE " + c.uris[i] + " SIP/2.0", startLine(sent.sent[i].text));
        }
        if (c.devices.size() != 1) {
            continue;
        }
        const Peer& device = c.devices[0];
        const std::string number = c.uris[0].substr(4, 3);
        const Handled answered = deliver(answerToPicker(sent.sent[0].text, "SIP/2.0 200 OK", number, device), device);
        ASSERT_EQ(std::vector<Peer>{P}, destinations(answered));
        EXPECT_NE(std::string::npos, answered.console.find("Session Created between 102 and " + number + "\n"))
            << answered.console;
        EXPECT_EQ(std::vector<Peer>{device}, destinations(deliver(pickerRequest("ACK", "1 ACK", "600"), P)));
        EXPECT_EQ(std::vector<Peer>{device}, destinations(deliver(pickerRequest("BYE", "2 BYE", "600"), P)));
    }
}

// Tags and Call-IDs are the phones' own text: whatever they hold, the
// document stays well-formed and names them as they are.
TEST_F(PickupTest, DialogDocumentsStayWellFormedWhateverTheTagsHold) {
    open(OFFICES[0]);
    const Handled subscribed = deliver(watchRequest("300", WATCHER.port, "101", "dialog", "w101"), WATCHER);
    ASSERT_EQ(2u, sentTo(subscribed, WATCHER).size());
    expectDocument(dialogInfo(0, "101"), subscribed.sent[1].text);
    deliver(notifyAnswer(subscribed.sent[1].text), WATCHER);
    const std::string callId = "x<\"y'>@127.0.0.1";
    const std::string callerTag = "a'b`c~d!e";
    const std::string deviceTag = "d\"e<f>";
    const auto odd = [&](std::string text) {
        text = withLine(text, "Call-ID:", "Call-ID: " + callId);
        text = withLine(text, "From:", "From: <sip:200@127.0.0.1>;tag=" + callerTag);
        const bool tagged = !toTag(text).empty();
        return withLine(text, "To:", "To: <sip:101@127.0.0.1>" + (tagged ? ";tag=" + deviceTag : std::string()));
    };
    deliver(odd(invite(RING, "")), C);
    const Handled rang = deliver(odd(deviceAnswer(DESK, "SIP/2.0 180 Ringing")), DESK);
    const auto notifies = sentTo(rang, WATCHER);
    ASSERT_EQ(1u, notifies.size());
    expectDocument(dialogInfo(2, "101", dialogOf(callId, false, "early", "101", "200", deviceTag, callerTag)),
                   notifies[0]);
}

// A phone that answers no call of 101's has no say in it: its 1xx and 2xx
// with the ringing call's Call-ID and a tag of its own reach no one, and
// that tag names no dialog, neither for a pickup nor for a Replaces.
TEST_F(PickupTest, AStrangersAnswerNamesNoDialog) {
    for (const Office& office : OFFICES) {
        SCOPED_TRACE(office.name);
        open(office);
        ring();
        for (const std::string status : {"SIP/2.0 183 Session Progress", "SIP/2.0 200 OK"}) {
            const Handled forged = deliver(deviceAnswer(OTHER, status), OTHER);
            EXPECT_TRUE(sentTo(forged, C).empty()) << status;
        }
        EXPECT_EQ("Ringing", sessionState(RING.callIdLine()));
        const Handled routed =
            send(pickerInvite("sip:101@127.0.0.1", replacesLine(RING_ID + ";to-tag=aring;from-tag=dev5075")), "102", P);
        EXPECT_TRUE(sentTo(routed, C).empty());
        EXPECT_EQ(devices101().size(), routed.sent.size());
        // (A new call of P's: the pickup below has its own Call-ID.)
        const std::string code =
            withLine(withLine(pickerInvite("sip:**101@127.0.0.1"), "Call-ID:", "Call-ID: pick2@127.0.0.4"), "Via:",
                     "Via: SIP/2.0/UDP 127.0.0.4:5090;branch=z9hG4bK-pick2-1");
        const Handled picked = send(code, "102", P);
        ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
        EXPECT_EQ("Replaces: " + RING_ID + ";to-tag=aring;from-tag=dev5072;early-only",
                  lineStarting(picked.sent[0].text, "Replaces:"));
    }
}

// Faults left to the relay's own routing, each shown by a test kept
// disabled until it is mended (run with --gtest_also_run_disabled_tests):

// The caller's device, once it talks with P, puts P on hold: its re-INVITE
// (From the code, as P's INVITE's To had it) is dropped, since no device
// has that number.
TEST_F(PickupTest, TheCallersDeviceMayPutThePickerOnHold) {
    for (const Office& office : OFFICES) {
        SCOPED_TRACE(office.name);
        open(office);
        ring();
        const Handled picked = send(pickerInvite("sip:**101@127.0.0.1"), "102", P);
        ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
        ASSERT_EQ(std::vector<Peer>{P},
                  destinations(deliver(answerToPicker(picked.sent[0].text, "SIP/2.0 200 OK", "200", C), C)));
        ASSERT_EQ(std::vector<Peer>{C}, destinations(deliver(pickerRequest("ACK", "1 ACK", "**101"), P)));
        const std::string hold = withLine(answererRequest(C, "INVITE", "2 INVITE", "**101"), "CSeq:",
                                          "CSeq: 2 INVITE\r\nContact: <sip:200@127.0.0.1:5080>");
        EXPECT_EQ(std::vector<Peer>{P}, destinations(deliver(hold, C)));
    }
}

// A long call (the forks' records are gone) with the device reached
// through a pickup code or a Replaces ends: the answer to the BYE must reach
// the side that hung up. P's answer to the caller's device comes back to P
// as a 404 (From the code) or goes to a device of 101 (From 101); with
// passwords, the caller's device's answer to P (To the code, or 101) is
// stopped at the gate.
TEST_F(PickupTest, TheAnswerToAByeReachesTheSideThatHungUp) {
    for (const Office& office : OFFICES) {
        for (const std::string uri : {"sip:**101@127.0.0.1", "sip:101@127.0.0.1"}) {
            for (const bool pickerHangsUp : {true, false}) {
                SCOPED_TRACE(std::string(office.name) + ": " + uri +
                             (pickerHangsUp ? ", P hangs up" : ", 200 hangs up"));
                open(office);
                ring();
                const bool code = uri.find("**") != std::string::npos;
                const std::string user = code ? "**101" : "101";
                const std::string replaces = RING_ID + ";to-tag=aring;from-tag=dev5072;early-only";
                const Handled picked = send(pickerInvite(uri, code ? "" : replacesLine(replaces)), "102", P);
                ASSERT_EQ(std::vector<Peer>{C}, destinations(picked));
                ASSERT_EQ(std::vector<Peer>{P},
                          destinations(deliver(answerToPicker(picked.sent[0].text, "SIP/2.0 200 OK", "200", C), C)));
                ASSERT_EQ(std::vector<Peer>{C}, destinations(deliver(pickerRequest("ACK", "1 ACK", user), P)));
                tick(40s);
                const std::string bye =
                    pickerHangsUp ? pickerRequest("BYE", "2 BYE", user) : answererRequest(C, "BYE", "2 BYE", user);
                const Peer& from = pickerHangsUp ? P : C;
                const Peer& to = pickerHangsUp ? C : P;
                ASSERT_EQ(std::vector<Peer>{to}, destinations(deliver(bye, from)));
                const Handled answered = deliver(answerOf(bye, "SIP/2.0 200 OK"), to);
                EXPECT_EQ(std::vector<Peer>{from}, destinations(answered));
            }
        }
    }
}

}  // namespace
}  // namespace korvalin_test
