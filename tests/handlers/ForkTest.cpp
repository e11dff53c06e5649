// Several devices of one number, through the handler: the devices a number
// with a password gathers (added, refreshed, lapsed, signed out one by one
// or all at once, the eleventh, a device known by its +sip.instance), and a
// request to such a number forked to every device, their answers merged
// into what the caller hears.

#include "DigestTexts.h"
#include "HandlerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvalin_test {
namespace {

using namespace std::chrono_literals;

// Number 100's devices (each on its own address), and the caller, 200.
const Peer DESK{"127.0.0.1", 5071};
const Peer LAPTOP{"127.0.0.2", 5072};
const Peer TABLET{"127.0.0.3", 5073};
const Peer CALLER{"127.0.0.1", 5080};

std::string startLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// The texts sent to peer, in order.
std::vector<std::string> sentTo(const Handled& handled, const Peer& peer) {
    std::vector<std::string> texts;
    for (const Sent& sent : handled.sent) {
        if (sent.to == peer) {
            texts.push_back(sent.text);
        }
    }
    return texts;
}

class ForkTest : public HandlerTest {
protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        handler->usePasswords(TEST_REALM, {{"100", md5Hex("100:" + TEST_REALM + ":pw100")},
                                           {"200", md5Hex("200:" + TEST_REALM + ":pw200")}});
        testing::internal::GetCapturedStdout();
    }

    // A REGISTER of number from peer through its challenge, with contact
    // parameters params; what the answered REGISTER drew.
    Handled registerFrom(const std::string& number, const Peer& peer, const std::string& params = "") {
        const Handled challenged = deliver(registerRequest(number, peer.port, params), peer);
        EXPECT_EQ(1u, challenged.sent.size());
        const std::string nonce = challenged.sent.empty() ? "" : challengeNonce(challenged.sent[0].text);
        const std::string credentials =
            "Authorization: " +
            digestValue(DigestAnswer{number, "pw" + number, "REGISTER", "sip:127.0.0.1", nonce, TEST_REALM,
                                     "00000001"}) +
            "\r\n";
        return deliver(registerRequest(number, peer.port, params, credentials, 2), peer);
    }

    // Passwords for 300 too: another account holder, who may try to
    // disturb the calls of 100 and 200.
    void withStranger() {
        testing::internal::CaptureStdout();
        handler->usePasswords(TEST_REALM, {{"100", md5Hex("100:" + TEST_REALM + ":pw100")},
                                           {"200", md5Hex("200:" + TEST_REALM + ":pw200")},
                                           {"300", md5Hex("300:" + TEST_REALM + ":pw300")}});
        testing::internal::GetCapturedStdout();
    }

    // 100 on the desk phone and the laptop (and the tablet with three), 200
    // on its one phone.
    void devices(int count) {
        EXPECT_EQ("New Client: 100\n", registerFrom("100", DESK).console);
        EXPECT_EQ("New device: 100 at 127.0.0.2:5072 (2 devices)\n", registerFrom("100", LAPTOP).console);
        if (count == 3) {
            EXPECT_EQ("New device: 100 at 127.0.0.3:5073 (3 devices)\n", registerFrom("100", TABLET).console);
        }
        EXPECT_EQ("New Client: 200\n", registerFrom("200", CALLER).console);
    }

    // 200 calls 100 (through the 407): what the INVITE with credentials drew.
    Handled call(const std::string& body = "") {
        const Handled challenged = deliver(invite(CALL, body), CALLER);
        EXPECT_EQ(1u, challenged.sent.size());
        const std::string nonce = challenged.sent.empty() ? "" : challengeNonce(challenged.sent[0].text);
        const std::string credentials =
            "Proxy-Authorization: " +
            digestValue(DigestAnswer{"200", "pw200", "INVITE", "sip:100@127.0.0.1", nonce, TEST_REALM, "00000001"}) +
            "\r\n";
        return deliver(invite(CALL, body, credentials), CALLER);
    }

    // A device's answer to the call's INVITE (or to cseq), with a To tag of
    // its own.
    static std::string answer(const Peer& device, const std::string& statusLine,
                              const std::string& cseq = "1 INVITE") {
        return withLine(calleeResponse(CALL, statusLine, cseq), "To:", "To: <sip:100@127.0.0.1>;tag=" + tagOf(device));
    }
    static std::string tagOf(const Peer& device) { return "dev" + std::to_string(device.port); }

    // A request of the caller within the dialog of device.
    static std::string callerRequest(const std::string& method, const std::string& cseq, const Peer& device) {
        return withLine(korvalin_test::callerRequest(CALL, method, cseq), "To:",
                        "To: <sip:100@127.0.0.1>;tag=" + tagOf(device));
    }

    // A request of a device of 100 within its dialog with the caller (its
    // own tag on From); an INVITE with its Contact line.
    static std::string deviceRequest(const Peer& device, const std::string& method, const std::string& cseq) {
        const std::string port = std::to_string(device.port);
        return sipMessage(method + " sip:200@127.0.0.1 SIP/2.0",
                          "Via: SIP/2.0/UDP " + device.ip + ":" + port + ";branch=z9hG4bK-d" + port + "-" +
                              cseq.substr(0, cseq.find(' ')) + "\r\nMax-Forwards: 70\r\nFrom: <sip:100@127.0.0.1>;tag=" +
                              tagOf(device) + "\r\nTo: <sip:200@127.0.0.1>;tag=afork\r\n" + CALL.callIdLine() +
                              "\r\nCSeq: " + cseq + "\r\n" +
                              (method == "INVITE" ? "Contact: <sip:100@" + device.ip + ":" + port + ">\r\n" : ""));
    }
    // The caller's re-INVITE within the dialog of device.
    static std::string callerReInvite(const Peer& device, const std::string& cseq) {
        return withLine(callerRequest("INVITE", cseq, device), "CSeq:", "CSeq: " + cseq + "\r\n" + CALL.callerContact());
    }
    // The answer to request: its Via, From, To, Call-ID and CSeq (and
    // Contact) lines under statusLine.
    static std::string answerTo(const std::string& request, const std::string& statusLine) {
        return withStartLine(request.substr(0, request.find("Max-Forwards")) + request.substr(request.find("From:")),
                             statusLine);
    }

    // 100 on the desk phone and the laptop, both ringing; the desk phone
    // answers, the laptop answers its CANCEL with 200 and 487, and the
    // caller ACKs the desk phone.
    void answeredByDesk() {
        devices(2);
        call();
        deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
        deliver(answer(LAPTOP, "SIP/2.0 180 Ringing"), LAPTOP);
        const Handled answered = deliver(answer(DESK, "SIP/2.0 200 OK"), DESK);
        ASSERT_EQ(1u, sentTo(answered, CALLER).size());
        ASSERT_EQ(1u, sentTo(answered, LAPTOP).size());
        deliver(answer(LAPTOP, "SIP/2.0 200 OK", "1 CANCEL"), LAPTOP);
        deliver(answer(LAPTOP, "SIP/2.0 487 Request Terminated"), LAPTOP);
        const Handled ack = deliver(callerRequest("ACK", "1 ACK", DESK), CALLER);
        ASSERT_EQ(1u, ack.sent.size());
        ASSERT_EQ(DESK, ack.sent[0].to);
    }

    // A request that needs the gate's word, sent by number from peer: what
    // it drew once it answered the challenge (uri: its Request-URI).
    Handled authorized(const std::string& text, const std::string& number, const Peer& peer,
                       const std::string& method = "INVITE", const std::string& uri = "sip:100@127.0.0.1") {
        const Handled challenged = deliver(text, peer);
        EXPECT_EQ(1u, challenged.sent.size());
        const std::string nonce = challenged.sent.empty() ? "" : challengeNonce(challenged.sent[0].text);
        const std::string credentials =
            "Proxy-Authorization: " +
            digestValue(DigestAnswer{number, "pw" + number, method, uri, nonce, TEST_REALM, "00000001"});
        return deliver(withLine(text, "Max-Forwards:", "Max-Forwards: 70\r\n" + credentials), peer);
    }

    // The CANCEL the server sends a device, with or without the Reason of
    // an answer elsewhere.
    static void expectCancel(const std::string& text, bool completedElsewhere) {
        EXPECT_EQ("CANCEL sip:100@127.0.0.1 SIP/2.0", startLine(text)) << text;
        EXPECT_EQ("Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-fork-1", lineStarting(text, "Via:")) << text;
        EXPECT_EQ(CALL.callIdLine(), lineStarting(text, "Call-ID:")) << text;
        EXPECT_EQ("CSeq: 1 CANCEL", lineStarting(text, "CSeq:")) << text;
        EXPECT_EQ("To: <sip:100@127.0.0.1>", lineStarting(text, "To:")) << text;
        EXPECT_EQ(completedElsewhere ? "Reason: SIP;cause=200;text=\"Call completed elsewhere\"" : "",
                  lineStarting(text, "Reason:"))
            << text;
    }

    // The server's ACK of a device's failure.
    static void expectAck(const std::string& text, const Peer& device) {
        EXPECT_EQ("ACK sip:100@127.0.0.1 SIP/2.0", startLine(text)) << text;
        EXPECT_EQ("Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-fork-1", lineStarting(text, "Via:")) << text;
        EXPECT_EQ("CSeq: 1 ACK", lineStarting(text, "CSeq:")) << text;
        EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=" + tagOf(device), lineStarting(text, "To:")) << text;
    }

    static inline const Call CALL{"fork", "200", "100", 5080, 5071};
};

TEST_F(ForkTest, DevicesOfANumberComeAndGoOneByOne) {
    // Between two steps of the registry's clock: the lifetimes listed are
    // never more than those granted.
    advance(100ms);
    devices(2);
    // The 200 OK lists each device with its own lifetime.
    const Handled refreshed = registerFrom("100", DESK, ";expires=600");
    EXPECT_EQ("", refreshed.console);
    ASSERT_EQ(1u, refreshed.sent.size());
    const std::string& reply = refreshed.sent[0].text;
    EXPECT_NE(std::string::npos, reply.find("\r\nContact: <sip:100@127.0.0.1:5071>;expires=600\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("\r\nContact: <sip:100@127.0.0.2:5072>;expires=3600\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("\r\nExpires: 600\r\n")) << reply;

    // The laptop signs out: the desk phone keeps the number.
    EXPECT_EQ("Device removed: 100 at 127.0.0.2:5072 (1 device)\n",
              registerFrom("100", LAPTOP, ";expires=0").console);
    EXPECT_EQ(1u, call().sent.size());

    // Back, and then its registration lapses before the desk phone's does.
    EXPECT_EQ("New device: 100 at 127.0.0.2:5072 (2 devices)\n",
              registerFrom("100", LAPTOP, ";expires=60").console);
    EXPECT_EQ("Device removed: 100 at 127.0.0.2:5072 (1 device)\n", advance(61s));
    // The last device's end is the number's, as with one phone.
    EXPECT_EQ("Registration expired: 100\n", advance(600s));
}

TEST_F(ForkTest, ContactStarEndsEveryDevice) {
    devices(3);
    const std::string everyDevice = withLine(registerRequest("100", DESK.port), "Contact:", "Contact: *");
    const Handled challenged = deliver(everyDevice + "", DESK);
    ASSERT_EQ(1u, challenged.sent.size());
    const std::string credentials =
        "Authorization: " +
        digestValue(DigestAnswer{"100", "pw100", "REGISTER", "sip:127.0.0.1", challengeNonce(challenged.sent[0].text),
                                 TEST_REALM, "00000001"}) +
        "\r\n";
    const std::string signOut = withLine(registerRequest("100", DESK.port, "", credentials + "Expires: 0\r\n", 2),
                                         "Contact:", "Contact: *");
    const Handled handled = deliver(signOut, DESK);
    EXPECT_EQ("unregister client: 100\n", handled.console);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ("SIP/2.0 200 OK", startLine(handled.sent[0].text));
    const Handled refused = call();
    ASSERT_EQ(1u, refused.sent.size());
    EXPECT_EQ("SIP/2.0 404 Not Found", startLine(refused.sent[0].text));
}

TEST_F(ForkTest, TheEleventhDeviceTakesThePlaceOfTheOneRefreshedLongestAgo) {
    ASSERT_EQ("New Client: 100\n", registerFrom("100", Peer{"127.0.1.1", 6000}).console);
    for (int i = 2; i <= 10; ++i) {
        advance(1s);
        const Peer device{"127.0.1." + std::to_string(i), 6000};
        ASSERT_EQ("New device: 100 at " + device.ip + ":6000 (" + std::to_string(i) + " devices)\n",
                  registerFrom("100", device).console);
    }
    // The first one refreshes: the second is now the stalest.
    advance(1s);
    EXPECT_EQ("", registerFrom("100", Peer{"127.0.1.1", 6000}).console);
    advance(1s);
    EXPECT_EQ("Device removed: 100 at 127.0.1.2:6000 (9 devices)\n"
              "New device: 100 at 127.0.1.11:6000 (10 devices)\n",
              registerFrom("100", Peer{"127.0.1.11", 6000}).console);
}

TEST_F(ForkTest, ADeviceIsKnownByItsInstanceElseByItsIpAddress) {
    const std::string instance = ";+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-0000000000aa>\"";
    devices(2);
    // The laptop's soft phone with an instance: a third device, though on
    // the laptop's address.
    EXPECT_EQ("New device: 100 at 127.0.0.2:5090 (3 devices)\n",
              registerFrom("100", Peer{"127.0.0.2", 5090}, instance).console);
    // The same instance from elsewhere: that device moved.
    EXPECT_EQ("Client moved: 100\n", registerFrom("100", Peer{"127.0.0.9", 5090}, instance).console);
    // The desk phone restarted on another port: the same device.
    EXPECT_EQ("Client moved: 100\n", registerFrom("100", Peer{"127.0.0.1", 5079}).console);
    const Handled invite = call();
    EXPECT_EQ(3u, invite.sent.size());
    EXPECT_EQ(1u, sentTo(invite, Peer{"127.0.0.1", 5079}).size());
    EXPECT_EQ(1u, sentTo(invite, Peer{"127.0.0.9", 5090}).size());
    EXPECT_EQ(1u, sentTo(invite, LAPTOP).size());
}

TEST_F(HandlerTest, WithoutAPasswordASecondDeviceIsRefusedAsBefore) {
    // Without a password the server cannot tell a second device of the
    // owner's from a stranger's.
    registerPhone("100", 5071);
    const Handled refused = deliver(registerRequest("100", 5072), Peer{"127.0.0.2", 5072});
    EXPECT_EQ("Registration refused: 100 is registered from another address\n", refused.console);
    ASSERT_EQ(1u, refused.sent.size());
    EXPECT_EQ("SIP/2.0 403 Forbidden", startLine(refused.sent[0].text));
}

TEST_F(ForkTest, TheInviteRingsEveryDeviceAndTheFirstAnswerTakesTheCall) {
    devices(3);
    const Handled rung = call(sdpBody("200", 4000));
    ASSERT_EQ(3u, rung.sent.size());
    for (const Peer& device : {DESK, LAPTOP, TABLET}) {
        const auto texts = sentTo(rung, device);
        ASSERT_EQ(1u, texts.size()) << device;
        EXPECT_EQ("INVITE sip:100@127.0.0.1 SIP/2.0", startLine(texts[0]));
        EXPECT_EQ(std::string::npos, texts[0].find("Proxy-Authorization")) << texts[0];
        EXPECT_NE(std::string::npos, texts[0].find("m=audio 4000")) << texts[0];
        EXPECT_EQ(serverContact("200", 5060), lineStarting(texts[0], "Contact:"));
    }
    // Each ringing device is an early dialog of its own for the caller.
    for (const Peer& device : {DESK, LAPTOP}) {
        const Handled ringing = deliver(answer(device, "SIP/2.0 180 Ringing"), device);
        ASSERT_EQ(1u, sentTo(ringing, CALLER).size()) << device;
        EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=" + tagOf(device), lineStarting(ringing.sent[0].text, "To:"));
        EXPECT_EQ(device == DESK ? "New Session state: 2\n" : "", ringing.console);
    }
    // The tablet's 100 Trying comes late: it goes to the caller, and the call
    // still rings.
    const std::string trying = withLine(calleeResponse(CALL, "SIP/2.0 100 Trying", "1 INVITE"), "To:",
                                        "To: <sip:100@127.0.0.1>");
    const Handled late = deliver(trying, TABLET);
    ASSERT_EQ(1u, sentTo(late, CALLER).size());
    EXPECT_EQ("", late.console);
    EXPECT_EQ("Ringing", sessionState(CALL.callIdLine()));

    const Handled answered = deliver(answer(LAPTOP, "SIP/2.0 200 OK"), LAPTOP);
    EXPECT_EQ("New Session state: 3\nSession Created between 200 and 100\n", answered.console);
    ASSERT_EQ(1u, sentTo(answered, CALLER).size());
    EXPECT_EQ("SIP/2.0 200 OK", startLine(sentTo(answered, CALLER)[0]));
    // The others stop ringing, told that the call was taken elsewhere.
    for (const Peer& device : {DESK, TABLET}) {
        const auto cancels = sentTo(answered, device);
        ASSERT_EQ(1u, cancels.size()) << device;
        expectCancel(cancels[0], true);
    }
    // Their answers to the CANCEL and their 487s go no further; the 487s
    // are ACKed.
    EXPECT_TRUE(deliver(answer(DESK, "SIP/2.0 200 OK", "1 CANCEL"), DESK).sent.empty());
    const Handled terminated = deliver(answer(DESK, "SIP/2.0 487 Request Terminated"), DESK);
    ASSERT_EQ(1u, terminated.sent.size());
    EXPECT_EQ(DESK, terminated.sent[0].to);
    expectAck(terminated.sent[0].text, DESK);
    EXPECT_EQ("", terminated.console);

    // From then on the call is between the caller and the laptop only.
    const Handled ack = deliver(callerRequest("ACK", "1 ACK", LAPTOP), CALLER);
    ASSERT_EQ(1u, ack.sent.size());
    EXPECT_EQ(LAPTOP, ack.sent[0].to);
    // The laptop's own requests: the caller's answers go back to it, and the
    // call stays with it.
    const auto fromLaptop = [](const std::string& method, const std::string& cseq) {
        return sipMessage(method + " sip:200@127.0.0.1 SIP/2.0",
                          "Via: SIP/2.0/UDP 127.0.0.2:5072;branch=z9hG4bK-" + cseq + "\r\nMax-Forwards: 70\r\n"
                          "From: <sip:100@127.0.0.1>;tag=dev5072\r\nTo: <sip:200@127.0.0.1>;tag=afork\r\n" +
                              CALL.callIdLine() + "\r\nCSeq: " + cseq + " " + method + "\r\n");
    };
    const auto answerToLaptop = [](const std::string& request) {
        return withStartLine(request.substr(0, request.find("Max-Forwards")) +
                                 request.substr(request.find("From:")),
                             "SIP/2.0 200 OK");
    };
    const std::string info = fromLaptop("INFO", "6");
    ASSERT_EQ(CALLER, deliver(info, LAPTOP).sent.at(0).to);
    const Handled infoAnswered = deliver(answerToLaptop(info), CALLER);
    ASSERT_EQ(1u, infoAnswered.sent.size());
    EXPECT_EQ(LAPTOP, infoAnswered.sent[0].to);
    EXPECT_EQ(LAPTOP, deliver(callerRequest("INFO", "2 INFO", LAPTOP), CALLER).sent.at(0).to);

    const std::string byeFromLaptop = fromLaptop("BYE", "7");
    // The desk phone is not on the call: it is not heard in it.
    EXPECT_TRUE(deliver(byeFromLaptop, DESK).sent.empty());
    const Handled bye = deliver(byeFromLaptop, LAPTOP);
    EXPECT_EQ("Session has been disconnected between 200 and 100\n", bye.console);
    ASSERT_EQ(1u, bye.sent.size());
    EXPECT_EQ(CALLER, bye.sent[0].to);
    // The caller's 200 for that BYE goes to the laptop that sent it, though
    // the call is over.
    const Handled byeAnswered = deliver(answerToLaptop(byeFromLaptop), CALLER);
    ASSERT_EQ(1u, byeAnswered.sent.size());
    EXPECT_EQ(LAPTOP, byeAnswered.sent[0].to);
}

// How the failures of the devices merge into the caller's one answer.
TEST_F(ForkTest, FailuresMergeIntoTheBestOneOnceEveryDeviceHasAnswered) {
    struct Row {
        const char* name;
        std::vector<std::pair<Peer, std::string>> answers;  // in order
        std::string toCaller;                               // the one final answer
        std::string console;
    };
    const std::vector<Row> rows = {
        {"all busy",
         {{DESK, "SIP/2.0 486 Busy Here"}, {LAPTOP, "SIP/2.0 486 Busy Here"}, {TABLET, "SIP/2.0 486 Busy Here"}},
         "SIP/2.0 486 Busy Here",
         "Session has been disconnected between 200 and 100 because 100 is busy\n"},
        {"a busy one beats the lower class",
         {{DESK, "SIP/2.0 404 Not Found"}, {LAPTOP, "SIP/2.0 486 Busy Here"}, {TABLET, "SIP/2.0 480 Temporarily Unavailable"}},
         "SIP/2.0 486 Busy Here",
         "Session has been disconnected between 200 and 100 because 100 is busy\n"},
        {"the lowest class",
         {{DESK, "SIP/2.0 503 Service Unavailable"}, {LAPTOP, "SIP/2.0 480 Temporarily Unavailable"},
          {TABLET, "SIP/2.0 500 Server Internal Error"}},
         "SIP/2.0 480 Temporarily Unavailable",
         "Session has been disconnected between 200 and 100 because 100 is unavailable\n"},
        {"a redirection beats a busy one",
         {{DESK, "SIP/2.0 486 Busy Here"}, {LAPTOP, "SIP/2.0 302 Moved Temporarily"},
          {TABLET, "SIP/2.0 480 Temporarily Unavailable"}},
         "SIP/2.0 302 Moved Temporarily",
         "Session has been disconnected between 200 and 100 because 100 answered 302 Moved Temporarily\n"},
        {"a 503 becomes a 500",
         {{DESK, "SIP/2.0 503 Service Unavailable"}, {LAPTOP, "SIP/2.0 503 Service Unavailable"},
          {TABLET, "SIP/2.0 503 Service Unavailable"}},
         "SIP/2.0 500 Server Internal Error",
         "Session has been disconnected between 200 and 100 because 100 answered 500 Server Internal Error\n"},
    };
    for (const Row& row : rows) {
        restart();
        SetUp();
        devices(3);
        ASSERT_EQ(3u, call().sent.size()) << row.name;
        for (size_t i = 0; i < row.answers.size(); ++i) {
            const auto& [device, status] = row.answers[i];
            const Handled handled = deliver(answer(device, status), device);
            // Each failure is ACKed at once.
            const auto acks = sentTo(handled, device);
            ASSERT_EQ(1u, acks.size()) << row.name << ": " << status;
            expectAck(acks[0], device);
            const auto toCaller = sentTo(handled, CALLER);
            if (i + 1 < row.answers.size()) {
                EXPECT_TRUE(toCaller.empty()) << row.name << ": " << status;
                EXPECT_EQ("", handled.console) << row.name;
            } else {
                ASSERT_EQ(1u, toCaller.size()) << row.name;
                EXPECT_EQ(row.toCaller, startLine(toCaller[0])) << row.name;
                EXPECT_EQ(row.console, handled.console) << row.name;
            }
        }
        EXPECT_EQ("none", sessionState(CALL.callIdLine())) << row.name;
        // The caller's ACK of that answer: the server ACKed it already.
        EXPECT_TRUE(deliver(callerRequest("ACK", "1 ACK", LAPTOP), CALLER).sent.empty()) << row.name;
    }
}

// A 401 of one device and a 407 of another: one answer that carries both
// challenges (RFC 3261 §16.7 step 7), so that the caller can answer either.
TEST_F(ForkTest, ChallengesOfSeveralDevicesGoInOneAnswer) {
    devices(3);
    call();
    const std::string www = "WWW-Authenticate: Digest realm=\"desk\", nonce=\"n1\"";
    const std::string proxy = "Proxy-Authenticate: Digest realm=\"laptop\", nonce=\"n2\"";
    const auto withChallenge = [](const std::string& text, const std::string& line) {
        return withLine(text, "CSeq:", "CSeq: 1 INVITE\r\n" + line);
    };
    deliver(withChallenge(answer(DESK, "SIP/2.0 401 Unauthorized"), www), DESK);
    deliver(withChallenge(answer(LAPTOP, "SIP/2.0 407 Proxy Authentication Required"), proxy), LAPTOP);
    const Handled last = deliver(answer(TABLET, "SIP/2.0 486 Busy Here"), TABLET);
    ASSERT_EQ(1u, sentTo(last, CALLER).size());
    const std::string text = sentTo(last, CALLER)[0];
    EXPECT_EQ("SIP/2.0 401 Unauthorized", startLine(text));
    EXPECT_EQ(www, lineStarting(text, "WWW-Authenticate:")) << text;
    EXPECT_EQ(proxy, lineStarting(text, "Proxy-Authenticate:")) << text;
}

TEST_F(ForkTest, ABusyDeviceThenAnAnswerFromAnother) {
    devices(2);
    call();
    const Handled busy = deliver(answer(DESK, "SIP/2.0 486 Busy Here"), DESK);
    ASSERT_EQ(1u, busy.sent.size());
    EXPECT_EQ(DESK, busy.sent[0].to);
    const Handled answered = deliver(answer(LAPTOP, "SIP/2.0 200 OK"), LAPTOP);
    ASSERT_EQ(1u, answered.sent.size());
    EXPECT_EQ(CALLER, answered.sent[0].to);
    EXPECT_EQ("Connected", sessionState(CALL.callIdLine()));
}

TEST_F(ForkTest, ASixHundredIsHeldBackWhileTheOthersAreCancelled) {
    // Either the others all fail, and the 6xx is the answer; or one of them
    // answers meanwhile, and takes the call.
    for (const bool anotherAnswers : {false, true}) {
        restart();
        SetUp();
        devices(3);
        call();
        deliver(answer(LAPTOP, "SIP/2.0 180 Ringing"), LAPTOP);
        deliver(answer(TABLET, "SIP/2.0 180 Ringing"), TABLET);
        const Handled declined = deliver(answer(DESK, "SIP/2.0 603 Decline"), DESK);
        ASSERT_EQ(1u, sentTo(declined, DESK).size()) << anotherAnswers;
        expectAck(sentTo(declined, DESK)[0], DESK);
        for (const Peer& device : {LAPTOP, TABLET}) {
            ASSERT_EQ(1u, sentTo(declined, device).size()) << device;
            expectCancel(sentTo(declined, device)[0], false);
        }
        EXPECT_TRUE(sentTo(declined, CALLER).empty()) << anotherAnswers;
        EXPECT_EQ("", declined.console);
        const Handled first = deliver(answer(LAPTOP, "SIP/2.0 487 Request Terminated"), LAPTOP);
        ASSERT_EQ(1u, first.sent.size());
        EXPECT_EQ(LAPTOP, first.sent[0].to);
        if (anotherAnswers) {
            const Handled answered = deliver(answer(TABLET, "SIP/2.0 200 OK"), TABLET);
            ASSERT_EQ(1u, sentTo(answered, CALLER).size());
            EXPECT_EQ("SIP/2.0 200 OK", startLine(sentTo(answered, CALLER)[0]));
            EXPECT_EQ("New Session state: 3\nSession Created between 200 and 100\n", answered.console);
            EXPECT_EQ("Connected", sessionState(CALL.callIdLine()));
            continue;
        }
        const Handled last = deliver(answer(TABLET, "SIP/2.0 487 Request Terminated"), TABLET);
        ASSERT_EQ(1u, sentTo(last, CALLER).size());
        EXPECT_EQ("SIP/2.0 603 Decline", startLine(sentTo(last, CALLER)[0]));
        EXPECT_EQ("Session has been disconnected between 200 and 100 because 100 answered 603 Decline\n",
                  last.console);
    }
}

TEST_F(ForkTest, TheCallersCancelReachesEveryRingingDeviceAndDrawsOne487) {
    devices(3);
    call();
    deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
    // The tablet already refused.
    deliver(answer(TABLET, "SIP/2.0 486 Busy Here"), TABLET);
    const Handled cancelled = deliver(korvalin_test::callerRequest(CALL, "CANCEL", "1 CANCEL", false), CALLER);
    EXPECT_EQ("Session has been disconnected between 200 and 100 because 200 canceled the session.\n",
              cancelled.console);
    ASSERT_EQ(1u, sentTo(cancelled, CALLER).size());
    EXPECT_EQ("SIP/2.0 200 OK", startLine(sentTo(cancelled, CALLER)[0]));
    EXPECT_EQ("CSeq: 1 CANCEL", lineStarting(sentTo(cancelled, CALLER)[0], "CSeq:"));
    ASSERT_EQ(1u, sentTo(cancelled, DESK).size());
    expectCancel(sentTo(cancelled, DESK)[0], false);
    // The laptop has said nothing yet: its CANCEL waits for its first
    // answer (RFC 3261 §9.1).
    EXPECT_TRUE(sentTo(cancelled, LAPTOP).empty());
    EXPECT_TRUE(sentTo(cancelled, TABLET).empty());
    const Handled trying = deliver(withLine(calleeResponse(CALL, "SIP/2.0 100 Trying", "1 INVITE"), "To:",
                                            "To: <sip:100@127.0.0.1>"),
                                   LAPTOP);
    ASSERT_EQ(1u, trying.sent.size());
    EXPECT_EQ(LAPTOP, trying.sent[0].to);
    expectCancel(trying.sent[0].text, false);

    EXPECT_TRUE(deliver(answer(DESK, "SIP/2.0 200 OK", "1 CANCEL"), DESK).sent.empty());
    const Handled first = deliver(answer(DESK, "SIP/2.0 487 Request Terminated"), DESK);
    EXPECT_TRUE(sentTo(first, CALLER).empty());
    const Handled last = deliver(answer(LAPTOP, "SIP/2.0 487 Request Terminated"), LAPTOP);
    ASSERT_EQ(1u, sentTo(last, CALLER).size());
    EXPECT_EQ("SIP/2.0 487 Request Terminated", startLine(sentTo(last, CALLER)[0]));
    EXPECT_EQ("CSeq: 1 INVITE", lineStarting(sentTo(last, CALLER)[0], "CSeq:"));
    // A retransmitted 487 is ACKed again and goes nowhere else.
    const Handled again = deliver(answer(LAPTOP, "SIP/2.0 487 Request Terminated"), LAPTOP);
    EXPECT_TRUE(sentTo(again, CALLER).empty());
}

TEST_F(ForkTest, AnAnswerThatCrossesTheCallersCancelKeepsItsDialogWithItsDevice) {
    devices(2);
    call();
    deliver(korvalin_test::callerRequest(CALL, "CANCEL", "1 CANCEL", false), CALLER);
    deliver(answer(DESK, "SIP/2.0 487 Request Terminated"), DESK);
    const Handled crossed = deliver(answer(LAPTOP, "SIP/2.0 200 OK"), LAPTOP);
    ASSERT_EQ(1u, sentTo(crossed, CALLER).size());
    EXPECT_EQ("SIP/2.0 200 OK", startLine(sentTo(crossed, CALLER)[0]));
    // The caller ACKs it and hangs up: both reach the laptop.
    const Handled ack = deliver(callerRequest("ACK", "1 ACK", LAPTOP), CALLER);
    ASSERT_EQ(1u, ack.sent.size());
    EXPECT_EQ(LAPTOP, ack.sent[0].to);
    const Handled bye = deliver(callerRequest("BYE", "2 BYE", LAPTOP), CALLER);
    ASSERT_EQ(1u, bye.sent.size());
    EXPECT_EQ(LAPTOP, bye.sent[0].to);
}

TEST_F(ForkTest, TheServersCancelGoesAgainUntilTheDeviceAnswersIt) {
    devices(3);
    call();
    deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
    deliver(answer(TABLET, "SIP/2.0 180 Ringing"), TABLET);
    deliver(answer(LAPTOP, "SIP/2.0 200 OK"), LAPTOP);
    // The desk phone answers its CANCEL; the tablet's was lost.
    EXPECT_TRUE(deliver(answer(DESK, "SIP/2.0 200 OK", "1 CANCEL"), DESK).sent.empty());
    std::vector<int> resentAt;
    for (int ms = 100; ms <= 8000; ms += 100) {
        const Handled handled = tick(100ms);
        EXPECT_TRUE(sentTo(handled, DESK).empty()) << ms;
        for (const std::string& text : sentTo(handled, TABLET)) {
            expectCancel(text, true);
            resentAt.push_back(ms);
        }
    }
    EXPECT_EQ((std::vector<int>{500, 1500, 3500, 7500}), resentAt);
    // Its 487 ends it.
    deliver(answer(TABLET, "SIP/2.0 487 Request Terminated"), TABLET);
    EXPECT_TRUE(sentTo(tick(5s), TABLET).empty());
}

TEST_F(ForkTest, TheAckOfAFailureTheServerMadeItselfGoesNowhere) {
    devices(2);
    call();
    deliver(korvalin_test::callerRequest(CALL, "CANCEL", "1 CANCEL", false), CALLER);
    const Handled ended = tick(33s);
    ASSERT_EQ(1u, sentTo(ended, CALLER).size());
    const std::string terminated = sentTo(ended, CALLER)[0];
    const std::string serversTag = terminated.substr(terminated.find(";tag=", terminated.find("\r\nTo:")) + 5,
                                                     9);
    const std::string ack = withLine(korvalin_test::callerRequest(CALL, "ACK", "1 ACK"), "To:",
                                     "To: <sip:100@127.0.0.1>;tag=" + serversTag);
    EXPECT_TRUE(deliver(ack, CALLER).sent.empty());
}

TEST_F(ForkTest, TwoAnswersAtOnceAreBothRelayedAndTheSecondDialogEndsOnItsOwn) {
    devices(2);
    call();
    const Handled first = deliver(answer(DESK, "SIP/2.0 200 OK"), DESK);
    ASSERT_EQ(1u, sentTo(first, CALLER).size());
    // The laptop answered before its CANCEL arrived.
    const Handled second = deliver(answer(LAPTOP, "SIP/2.0 200 OK"), LAPTOP);
    ASSERT_EQ(1u, second.sent.size());
    EXPECT_EQ(CALLER, second.sent[0].to);
    EXPECT_EQ("", second.console);
    // The caller ACKs both and ends the second dialog: each reaches its own
    // device by its To tag, and the call stays.
    const Handled ackDesk = deliver(callerRequest("ACK", "1 ACK", DESK), CALLER);
    ASSERT_EQ(1u, ackDesk.sent.size());
    EXPECT_EQ(DESK, ackDesk.sent[0].to);
    const Handled ackLaptop = deliver(callerRequest("ACK", "1 ACK", LAPTOP), CALLER);
    ASSERT_EQ(1u, ackLaptop.sent.size());
    EXPECT_EQ(LAPTOP, ackLaptop.sent[0].to);
    const Handled byeLaptop = deliver(callerRequest("BYE", "2 BYE", LAPTOP), CALLER);
    ASSERT_EQ(1u, byeLaptop.sent.size());
    EXPECT_EQ(LAPTOP, byeLaptop.sent[0].to);
    EXPECT_EQ("", byeLaptop.console);
    EXPECT_EQ("Connected", sessionState(CALL.callIdLine()));
    const Handled byeDesk = deliver(callerRequest("BYE", "3 BYE", DESK), CALLER);
    ASSERT_EQ(1u, byeDesk.sent.size());
    EXPECT_EQ(DESK, byeDesk.sent[0].to);
    EXPECT_EQ("Session has been disconnected between 100 and 200\n", byeDesk.console);
}

TEST_F(ForkTest, SilentDevicesCountAsTimedOut) {
    // A busy device beside a dead one: the caller gets the 486 once the dead
    // one's time is up.
    devices(2);
    call();
    deliver(answer(DESK, "SIP/2.0 486 Busy Here"), DESK);
    EXPECT_TRUE(sentTo(tick(31s), CALLER).empty());
    const Handled timedOut = tick(2s);
    ASSERT_EQ(1u, sentTo(timedOut, CALLER).size());
    EXPECT_EQ("SIP/2.0 486 Busy Here", startLine(sentTo(timedOut, CALLER)[0]));

    // No answer at all, then the caller's CANCEL: its 487 comes when the
    // devices' time is up.
    restart();
    SetUp();
    devices(2);
    call();
    const Handled cancelled = deliver(korvalin_test::callerRequest(CALL, "CANCEL", "1 CANCEL", false), CALLER);
    ASSERT_EQ(1u, sentTo(cancelled, CALLER).size());
    const Handled ended = tick(33s);
    ASSERT_EQ(1u, sentTo(ended, CALLER).size());
    EXPECT_EQ("SIP/2.0 487 Request Terminated", startLine(sentTo(ended, CALLER)[0]));
    EXPECT_NE(std::string::npos, lineStarting(sentTo(ended, CALLER)[0], "To:").find(";tag="));

    // Ringing for ever: cancelled after three minutes, then a 408.
    restart();
    SetUp();
    devices(2);
    call();
    deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
    deliver(answer(LAPTOP, "SIP/2.0 480 Temporarily Unavailable"), LAPTOP);
    const Handled rang = tick(181s);
    ASSERT_EQ(1u, sentTo(rang, DESK).size());
    expectCancel(sentTo(rang, DESK)[0], false);
    EXPECT_TRUE(sentTo(rang, CALLER).empty());
    const Handled gaveUp = tick(33s);
    ASSERT_EQ(1u, sentTo(gaveUp, CALLER).size());
    EXPECT_EQ("SIP/2.0 480 Temporarily Unavailable", startLine(sentTo(gaveUp, CALLER)[0]));
}

TEST_F(ForkTest, ACallFromOneDeviceIsAnsweredAtThatDevice) {
    devices(2);
    // The laptop calls 200: every answer, and 200's requests, go to the
    // laptop, never to the desk phone that refreshed last.
    registerFrom("100", DESK);
    const Call out{"out", "100", "200", 5072, 5080};
    const Handled challenged = deliver(invite(out, ""), LAPTOP);
    ASSERT_EQ(1u, challenged.sent.size());
    EXPECT_EQ(LAPTOP, challenged.sent[0].to);
    const std::string credentials =
        "Proxy-Authorization: " +
        digestValue(DigestAnswer{"100", "pw100", "INVITE", "sip:200@127.0.0.1", challengeNonce(challenged.sent[0].text),
                                 TEST_REALM, "00000001"}) +
        "\r\n";
    const Handled relayed = deliver(invite(out, "", credentials), LAPTOP);
    ASSERT_EQ(1u, relayed.sent.size());
    EXPECT_EQ(CALLER, relayed.sent[0].to);
    for (const char* status : {"SIP/2.0 180 Ringing", "SIP/2.0 200 OK"}) {
        const Handled answered = deliver(calleeResponse(out, status, "1 INVITE"), CALLER);
        ASSERT_EQ(1u, answered.sent.size()) << status;
        EXPECT_EQ(LAPTOP, answered.sent[0].to) << status;
    }
    const std::string bye = sipMessage("BYE sip:100@127.0.0.1 SIP/2.0",
                                       "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-b\r\nMax-Forwards: 70\r\n"
                                       "From: <sip:200@127.0.0.1>;tag=bout\r\nTo: <sip:100@127.0.0.1>;tag=aout\r\n" +
                                           out.callIdLine() + "\r\nCSeq: 5 BYE\r\n");
    // The desk phone is not on the call: its BYE for it goes nowhere.
    const std::string byeFromDesk =
        sipMessage("BYE sip:200@127.0.0.1 SIP/2.0",
                   "Via: SIP/2.0/UDP 127.0.0.1:5071;branch=z9hG4bK-d\r\nMax-Forwards: 70\r\n"
                   "From: <sip:100@127.0.0.1>;tag=aout\r\nTo: <sip:200@127.0.0.1>;tag=bout\r\n" +
                       out.callIdLine() + "\r\nCSeq: 3 BYE\r\n");
    const Handled fromDesk = deliver(byeFromDesk, DESK);
    EXPECT_TRUE(fromDesk.sent.empty());
    EXPECT_EQ("", fromDesk.console);
    EXPECT_EQ("Connected", sessionState(out.callIdLine()));
    const Handled hungUp = deliver(bye, CALLER);
    ASSERT_EQ(1u, hungUp.sent.size());
    EXPECT_EQ(LAPTOP, hungUp.sent[0].to);
}

TEST_F(ForkTest, AMessageGoesToEveryDeviceAndTheFirstSuccessToTheSender) {
    devices(2);
    const auto message = [](const std::string& credentials) {
        return sipMessage("MESSAGE sip:100@127.0.0.1 SIP/2.0",
                          "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-m1\r\nMax-Forwards: 70\r\n"
                          "From: <sip:200@127.0.0.1>;tag=m200\r\nTo: <sip:100@127.0.0.1>\r\n"
                          "Call-ID: msg@127.0.0.1\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\n" +
                              credentials,
                          "hello");
    };
    const Handled challenged = deliver(message(""), CALLER);
    ASSERT_EQ(1u, challenged.sent.size());
    const std::string credentials =
        "Proxy-Authorization: " +
        digestValue(DigestAnswer{"200", "pw200", "MESSAGE", "sip:100@127.0.0.1", challengeNonce(challenged.sent[0].text),
                                 TEST_REALM, "00000001"}) +
        "\r\n";
    const Handled sent = deliver(message(credentials), CALLER);
    ASSERT_EQ(2u, sent.sent.size());
    EXPECT_EQ(1u, sentTo(sent, DESK).size());
    EXPECT_EQ(1u, sentTo(sent, LAPTOP).size());
    const auto reply = [](const Peer& device, const std::string& status) {
        return sipMessage(status, "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-m1\r\n"
                                  "From: <sip:200@127.0.0.1>;tag=m200\r\nTo: <sip:100@127.0.0.1>;tag=m" +
                                      std::to_string(device.port) + "\r\nCall-ID: msg@127.0.0.1\r\nCSeq: 1 MESSAGE\r\n");
    };
    const Handled failed = deliver(reply(DESK, "SIP/2.0 480 Temporarily Unavailable"), DESK);
    EXPECT_TRUE(failed.sent.empty());
    // The sender's copy before the answer goes to no device; the desk phone
    // (which failed) gets no copy of the server's either.
    EXPECT_TRUE(deliver(message(credentials), CALLER).sent.empty());
    const Handled resent = tick(600ms);
    EXPECT_TRUE(sentTo(resent, DESK).empty());
    ASSERT_EQ(1u, sentTo(resent, LAPTOP).size());
    EXPECT_EQ("MESSAGE sip:100@127.0.0.1 SIP/2.0", startLine(sentTo(resent, LAPTOP)[0]));
    const Handled delivered = deliver(reply(LAPTOP, "SIP/2.0 200 OK"), LAPTOP);
    ASSERT_EQ(1u, delivered.sent.size());
    EXPECT_EQ(CALLER, delivered.sent[0].to);
    EXPECT_EQ("SIP/2.0 200 OK", startLine(delivered.sent[0].text));
    // A copy after it draws that 200 again, and reaches no device.
    const Handled again = deliver(message(credentials), CALLER);
    ASSERT_EQ(1u, again.sent.size());
    EXPECT_EQ(CALLER, again.sent[0].to);
    EXPECT_EQ("SIP/2.0 200 OK", startLine(again.sent[0].text));
    EXPECT_TRUE(sentTo(tick(10s), LAPTOP).empty());
}

// What a forked call must withstand once it is answered: hold from either
// side, the answering device's BYE and the caller's, also after the fork
// itself is gone (32 s after the answer).
TEST_F(ForkTest, HoldByEitherSideKeepsTheCallWithTheDeviceThatAnswered) {
    struct Row {
        bool calleeHolds;
        bool calleeHangsUp;
        bool afterTheFork;
    };
    for (const Row& row : std::vector<Row>{{true, false, false}, {true, true, false}, {false, false, false},
                                           {false, true, false}, {true, false, true}, {true, true, true},
                                           {false, true, true}}) {
        const std::string name = std::string(row.calleeHolds ? "callee" : "caller") + " holds, " +
                                 (row.calleeHangsUp ? "callee" : "caller") + " hangs up" +
                                 (row.afterTheFork ? ", after 33 s" : "");
        restart();
        SetUp();
        answeredByDesk();
        if (row.afterTheFork) {
            tick(33s);
        }
        if (row.calleeHolds) {
            const std::string hold = deviceRequest(DESK, "INVITE", "2 INVITE");
            const Handled held = deliver(hold, DESK);
            ASSERT_EQ(1u, held.sent.size()) << name;
            EXPECT_EQ(CALLER, held.sent[0].to) << name;
            // The caller's 200 to the hold is a response within the call.
            const Handled ok = deliver(answerTo(hold, "SIP/2.0 200 OK"), CALLER);
            ASSERT_EQ(1u, ok.sent.size()) << name;
            EXPECT_EQ(DESK, ok.sent[0].to) << name;
            EXPECT_EQ("", ok.console) << name;
            const Handled ack = deliver(deviceRequest(DESK, "ACK", "2 ACK"), DESK);
            ASSERT_EQ(1u, ack.sent.size()) << name;
            EXPECT_EQ(CALLER, ack.sent[0].to) << name;
        } else {
            const Handled held = deliver(callerReInvite(DESK, "2 INVITE"), CALLER);
            ASSERT_EQ(1u, held.sent.size()) << name;
            EXPECT_EQ(DESK, held.sent[0].to) << name;
            const Handled ok = deliver(answer(DESK, "SIP/2.0 200 OK", "2 INVITE"), DESK);
            ASSERT_EQ(1u, ok.sent.size()) << name;
            EXPECT_EQ(CALLER, ok.sent[0].to) << name;
            EXPECT_EQ("", ok.console) << name;
        }
        EXPECT_EQ("Connected", sessionState(CALL.callIdLine())) << name;
        if (row.calleeHangsUp) {
            const Handled bye = deliver(deviceRequest(DESK, "BYE", "3 BYE"), DESK);
            ASSERT_EQ(1u, bye.sent.size()) << name;
            EXPECT_EQ(CALLER, bye.sent[0].to) << name;
            EXPECT_EQ("Session has been disconnected between 200 and 100\n", bye.console) << name;
        } else {
            const Handled bye = deliver(callerRequest("BYE", "3 BYE", DESK), CALLER);
            ASSERT_EQ(1u, bye.sent.size()) << name;
            EXPECT_EQ(DESK, bye.sent[0].to) << name;
            EXPECT_EQ("Session has been disconnected between 100 and 200\n", bye.console) << name;
        }
    }
}

// Once a device's BYE has ended the call, the caller's answer to it finds
// that device by the Via it wrote, also when the caller's phone noted the
// server as where the BYE came from (received, rport): not the number's
// other device, which refreshed its registration last.
TEST_F(ForkTest, TheAnswerToADevicesByeReachesItAfterTheCallEnded) {
    for (const std::string& noted : {std::string(), std::string(";received=127.0.0.1;rport=5060")}) {
        SCOPED_TRACE(noted.empty() ? "Via as written" : "Via with the server's address noted");
        restart();
        SetUp();
        answeredByDesk();
        const std::string bye = deviceRequest(DESK, "BYE", "3 BYE");
        ASSERT_EQ(1u, deliver(bye, DESK).sent.size());
        const std::string via = lineStarting(bye, "Via:");
        const Handled ok = deliver(withLine(answerTo(bye, "SIP/2.0 200 OK"), "Via:", via + noted), CALLER);
        ASSERT_EQ(1u, ok.sent.size());
        EXPECT_EQ(DESK, ok.sent[0].to);
    }
}

// The caller's BYE, once the fork is gone, reached the server but not the
// desk phone: its copy still goes to the desk phone, not to the laptop,
// refreshed since.
TEST_F(ForkTest, ACopyOfTheCallersByeReachesTheDeviceThatAnswered) {
    answeredByDesk();
    tick(33s);
    registerFrom("100", LAPTOP);
    const std::string bye = callerRequest("BYE", "2 BYE", DESK);
    const Handled first = deliver(bye, CALLER);
    ASSERT_EQ(1u, first.sent.size());
    EXPECT_EQ(DESK, first.sent[0].to);
    const Handled copy = deliver(bye, CALLER);
    ASSERT_EQ(1u, copy.sent.size());
    EXPECT_EQ(DESK, copy.sent[0].to);
    EXPECT_EQ("", copy.console);
}

// A 200 for the call's INVITE from the other device, or from another
// number's phone with its own number in To, never reaches the caller and
// changes nothing: the caller's re-INVITE and BYE still reach the desk
// phone.
TEST_F(ForkTest, AForgedAnswerChangesNothing) {
    const Peer stranger{"127.0.0.4", 5090};
    for (const bool fromAnotherNumber : {false, true}) {
        for (const bool afterTheFork : {false, true}) {
            const std::string name = std::string(fromAnotherNumber ? "300" : "the laptop") +
                                     (afterTheFork ? ", after 33 s" : "");
            restart();
            withStranger();
            EXPECT_EQ("New Client: 300\n", registerFrom("300", stranger).console);
            answeredByDesk();
            if (afterTheFork) {
                tick(33s);
            }
            std::string forged = answer(LAPTOP, "SIP/2.0 200 OK");
            if (fromAnotherNumber) {
                forged = withLine(forged, "To:", "To: <sip:300@127.0.0.1>;tag=forged");
            }
            const Handled handled = deliver(forged, fromAnotherNumber ? stranger : LAPTOP);
            EXPECT_TRUE(handled.sent.empty()) << name;
            EXPECT_EQ("", handled.console) << name;
            const Handled reInvite = deliver(callerReInvite(DESK, "2 INVITE"), CALLER);
            ASSERT_EQ(1u, reInvite.sent.size()) << name;
            EXPECT_EQ(DESK, reInvite.sent[0].to) << name;
            const Handled bye = deliver(callerRequest("BYE", "3 BYE", DESK), CALLER);
            ASSERT_EQ(1u, bye.sent.size()) << name;
            EXPECT_EQ(DESK, bye.sent[0].to) << name;
            EXPECT_EQ("Session has been disconnected between 100 and 200\n", bye.console) << name;
        }
    }
}

// Only the caller's CANCEL of its INVITE ends a ringing call (RFC 3261 §9.2):
// any other is answered 481, reaches no device and ends nothing; then the
// caller's own still works. With several devices and with one.
TEST_F(ForkTest, OnlyTheCallersCancelOfItsInviteEndsTheCall) {
    const Peer stranger{"127.0.0.4", 5090};
    const std::string cancel = korvalin_test::callerRequest(CALL, "CANCEL", "1 CANCEL", false);
    struct Row {
        const char* name;
        std::string text;
        Peer from;
    };
    const std::vector<Row> rows = {
        {"a stranger's, from its own number",
         withLine(withLine(cancel, "From:", "From: <sip:300@127.0.0.1>;tag=x300"), "Via:",
                  "Via: SIP/2.0/UDP 127.0.0.4:5090;branch=z9hG4bK-fork-1"),
         stranger},
        {"another branch", withLine(cancel, "Via:", "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-other"), CALLER},
        {"another CSeq number", withLine(cancel, "CSeq:", "CSeq: 2 CANCEL"), CALLER},
        {"another sent-by", withLine(cancel, "Via:", "Via: SIP/2.0/UDP 127.0.0.9:5080;branch=z9hG4bK-fork-1"),
         CALLER},
    };
    for (const int count : {1, 2}) {
        for (const Row& row : rows) {
            const std::string name = std::string(row.name) + (count == 1 ? ", one device" : ", two devices");
            restart();
            withStranger();
            registerFrom("300", stranger);
            if (count == 1) {
                registerFrom("100", DESK);
                registerFrom("200", CALLER);
            } else {
                devices(2);
            }
            ASSERT_EQ(static_cast<size_t>(count), call().sent.size()) << name;
            deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
            const Handled refused = deliver(row.text, row.from);
            ASSERT_EQ(1u, refused.sent.size()) << name;
            EXPECT_EQ(row.from, refused.sent[0].to) << name;
            EXPECT_EQ("SIP/2.0 481 Call/Transaction Does Not Exist", startLine(refused.sent[0].text)) << name;
            EXPECT_EQ("", refused.console) << name;
            EXPECT_EQ("Ringing", sessionState(CALL.callIdLine())) << name;
            const Handled cancelled = deliver(cancel, CALLER);
            EXPECT_EQ("Session has been disconnected between 200 and 100 because 200 canceled the session.\n",
                      cancelled.console)
                << name;
            EXPECT_EQ(1u, sentTo(cancelled, DESK).size()) << name;
        }
    }
}

// Every key of a call is the Call-ID's value, whatever form its line has.
TEST_F(ForkTest, TheCompactAndTheLongCallIdAreOneCall) {
    const std::string compact = "i: fork@127.0.0.1";
    const auto compactForm = [&compact](const std::string& text) { return withLine(text, "Call-ID:", compact); };
    devices(2);
    const Handled rung = authorized(compactForm(invite(CALL, "")), "200", CALLER);
    ASSERT_EQ(2u, rung.sent.size());
    deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
    deliver(compactForm(answer(LAPTOP, "SIP/2.0 180 Ringing")), LAPTOP);
    EXPECT_EQ("Ringing", sessionState(CALL.callIdLine()));
    EXPECT_EQ("Ringing", sessionState(compact));
    const Handled answered = deliver(compactForm(answer(DESK, "SIP/2.0 200 OK")), DESK);
    EXPECT_EQ("New Session state: 3\nSession Created between 200 and 100\n", answered.console);
    EXPECT_EQ(1u, sentTo(answered, LAPTOP).size());
    // The laptop is not on the call, in either form.
    EXPECT_TRUE(deliver(compactForm(deviceRequest(LAPTOP, "BYE", "2 BYE")), LAPTOP).sent.empty());
    EXPECT_TRUE(deliver(deviceRequest(LAPTOP, "BYE", "2 BYE"), LAPTOP).sent.empty());
    const Handled ack = deliver(callerRequest("ACK", "1 ACK", DESK), CALLER);
    ASSERT_EQ(1u, ack.sent.size());
    EXPECT_EQ(DESK, ack.sent[0].to);
    const Handled bye = deliver(compactForm(callerRequest("BYE", "2 BYE", DESK)), CALLER);
    ASSERT_EQ(1u, bye.sent.size());
    EXPECT_EQ(DESK, bye.sent[0].to);
    EXPECT_EQ("Session has been disconnected between 100 and 200\n", bye.console);
}

// A stranger's INVITE with the Call-ID of a ringing call, in the other form,
// neither rings anyone nor takes the call's fork: the caller's CANCEL still
// reaches both devices and gets its 200.
TEST_F(ForkTest, AStrangersInviteWithTheCallsCallIdTakesNothing) {
    const Peer stranger{"127.0.0.4", 5090};
    withStranger();
    registerFrom("300", stranger);
    devices(2);
    call();
    deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
    deliver(answer(LAPTOP, "SIP/2.0 180 Ringing"), LAPTOP);
    const Call strangers{"fork", "300", "100", 5090, 5071};
    const std::string text =
        withLine(withLine(invite(strangers, ""), "Call-ID:", "i: fork@127.0.0.1"), "Via:",
                 "Via: SIP/2.0/UDP 127.0.0.4:5090;branch=z9hG4bK-s1");
    const Handled handled = authorized(text, "300", stranger);
    EXPECT_TRUE(sentTo(handled, DESK).empty());
    EXPECT_TRUE(sentTo(handled, LAPTOP).empty());
    EXPECT_EQ("", handled.console);
    const Handled cancelled = deliver(korvalin_test::callerRequest(CALL, "CANCEL", "1 CANCEL", false), CALLER);
    ASSERT_EQ(1u, sentTo(cancelled, CALLER).size());
    EXPECT_EQ("SIP/2.0 200 OK", startLine(sentTo(cancelled, CALLER)[0]));
    EXPECT_EQ(1u, sentTo(cancelled, DESK).size());
    EXPECT_EQ(1u, sentTo(cancelled, LAPTOP).size());
}

// The caller's retransmissions are absorbed (each draws the last answer it
// had), and each device gets the INVITE again on the server's own timer
// until it answers: at most 7 copies in 32 s, however often the caller
// sends it.
TEST_F(ForkTest, RetransmissionsAreAbsorbedAndEachDeviceHasItsOwnTimer) {
    devices(2);
    const std::string nonce = challengeNonce(deliver(invite(CALL, ""), CALLER).sent.at(0).text);
    const std::string credentials =
        "Proxy-Authorization: " +
        digestValue(DigestAnswer{"200", "pw200", "INVITE", "sip:100@127.0.0.1", nonce, TEST_REALM, "00000001"}) +
        "\r\n";
    const std::string text = invite(CALL, "", credentials);
    ASSERT_EQ(2u, deliver(text, CALLER).sent.size());
    // Nothing from the devices yet: the caller's copies go nowhere.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(deliver(text, CALLER).sent.empty()) << i;
    }
    // The desk phone rings: the caller's copies draw its 180 again.
    deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
    for (int i = 0; i < 5; ++i) {
        const Handled again = deliver(text, CALLER);
        ASSERT_EQ(1u, again.sent.size()) << i;
        EXPECT_EQ(CALLER, again.sent[0].to);
        EXPECT_EQ("SIP/2.0 180 Ringing", startLine(again.sent[0].text));
    }
    // The laptop never got it: it goes again at 0.5, 1.5, 3.5, 7.5, 15.5
    // and 31.5 s, the desk phone's never again.
    std::vector<int> laptopAt;
    for (int ms = 100; ms <= 40000; ms += 100) {
        const Handled handled = tick(100ms);
        EXPECT_TRUE(sentTo(handled, DESK).empty()) << ms;
        for (const std::string& copy : sentTo(handled, LAPTOP)) {
            EXPECT_EQ("INVITE sip:100@127.0.0.1 SIP/2.0", startLine(copy));
            EXPECT_EQ(std::string::npos, copy.find("Proxy-Authorization")) << copy;
            EXPECT_EQ(serverContact("200", 5060), lineStarting(copy, "Contact:"));
            laptopAt.push_back(ms);
        }
        if (ms == 2000) {
            // Not answered yet; the caller keeps sending: still no copy.
            EXPECT_TRUE(sentTo(deliver(text, CALLER), LAPTOP).empty());
        }
    }
    EXPECT_EQ((std::vector<int>{500, 1500, 3500, 7500, 15500, 31500}), laptopAt);
}

// A device whose INVITE was lost rings on the server's copy, though another
// rings already (and the caller has stopped sending); once it has answered,
// its copies stop.
TEST_F(ForkTest, ADeviceWhoseInviteWasLostRingsOnTheServersCopy) {
    devices(2);
    call();
    deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
    const Handled copy = tick(600ms);
    ASSERT_EQ(1u, sentTo(copy, LAPTOP).size());
    EXPECT_TRUE(sentTo(copy, DESK).empty());
    const Handled ringing = deliver(answer(LAPTOP, "SIP/2.0 180 Ringing"), LAPTOP);
    ASSERT_EQ(1u, sentTo(ringing, CALLER).size());
    EXPECT_TRUE(sentTo(tick(20s), LAPTOP).empty());
    const Handled answered = deliver(answer(LAPTOP, "SIP/2.0 200 OK"), LAPTOP);
    ASSERT_EQ(1u, sentTo(answered, CALLER).size());
    ASSERT_EQ(1u, sentTo(answered, DESK).size());
    expectCancel(sentTo(answered, DESK)[0], true);
}

// A device that has said nothing gets no CANCEL (RFC 3261 §9.1) until its
// first answer comes.
TEST_F(ForkTest, ACancelGoesOnlyWhereAnAnswerCame) {
    devices(2);
    call();
    const Handled answered = deliver(answer(DESK, "SIP/2.0 200 OK"), DESK);
    ASSERT_EQ(1u, sentTo(answered, CALLER).size());
    EXPECT_TRUE(sentTo(answered, LAPTOP).empty());
    // Nor the INVITE again: it is cancelled.
    EXPECT_TRUE(sentTo(tick(2s), LAPTOP).empty());
    const Handled late = deliver(answer(LAPTOP, "SIP/2.0 180 Ringing"), LAPTOP);
    EXPECT_TRUE(sentTo(late, CALLER).empty());
    ASSERT_EQ(1u, sentTo(late, LAPTOP).size());
    expectCancel(sentTo(late, LAPTOP)[0], true);
}

// Ringing for three minutes: every device is cancelled, the session ends
// and the caller gets exactly one final answer, a 408.
TEST_F(ForkTest, RingingTooLongEndsTheSessionWithOne408) {
    devices(2);
    call();
    deliver(answer(DESK, "SIP/2.0 180 Ringing"), DESK);
    deliver(answer(LAPTOP, "SIP/2.0 180 Ringing"), LAPTOP);
    const Handled rang = tick(181s);
    EXPECT_TRUE(sentTo(rang, CALLER).empty());
    for (const Peer& device : {DESK, LAPTOP}) {
        ASSERT_EQ(1u, sentTo(rang, device).size()) << device;
        expectCancel(sentTo(rang, device)[0], false);
    }
    EXPECT_TRUE(deliver(answer(DESK, "SIP/2.0 487 Request Terminated"), DESK).console.empty());
    const Handled last = deliver(answer(LAPTOP, "SIP/2.0 487 Request Terminated"), LAPTOP);
    ASSERT_EQ(1u, sentTo(last, CALLER).size());
    EXPECT_EQ("SIP/2.0 408 Request Timeout", startLine(sentTo(last, CALLER)[0]));
    EXPECT_EQ("Session has been disconnected between 200 and 100 because 100 answered 408 Request Timeout\n",
              last.console);
    EXPECT_EQ("none", sessionState(CALL.callIdLine()));
    // Nothing more, ever.
    EXPECT_TRUE(sentTo(tick(60s), CALLER).empty());
}

// After a forked failure, the caller's new INVITE with the same Call-ID and
// a higher CSeq is a new request: it rings the devices again.
TEST_F(ForkTest, ARetryAfterAForkedFailureIsForkedAgain) {
    struct Row {
        const char* name;
        std::string first;
        std::string second;
    };
    const std::vector<Row> rows = {
        {"488", "SIP/2.0 488 Not Acceptable Here", "SIP/2.0 488 Not Acceptable Here"},
        {"407", "SIP/2.0 407 Proxy Authentication Required", "SIP/2.0 486 Busy Here"},
        {"302", "SIP/2.0 302 Moved Temporarily", "SIP/2.0 486 Busy Here"},
    };
    for (const Row& row : rows) {
        restart();
        SetUp();
        devices(2);
        call();
        deliver(answer(DESK, row.first), DESK);
        const Handled failed = deliver(answer(LAPTOP, row.second), LAPTOP);
        ASSERT_EQ(1u, sentTo(failed, CALLER).size()) << row.name;
        EXPECT_EQ(row.first, startLine(sentTo(failed, CALLER)[0])) << row.name;
        deliver(callerRequest("ACK", "1 ACK", DESK), CALLER);
        tick(5s);
        const std::string retry = withLine(withLine(invite(CALL, ""), "CSeq:", "CSeq: 2 INVITE"), "Via:",
                                           "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-fork-2");
        const Handled again = authorized(retry, "200", CALLER);
        EXPECT_EQ(1u, sentTo(again, DESK).size()) << row.name;
        EXPECT_EQ(1u, sentTo(again, LAPTOP).size()) << row.name;
        const Handled answered = deliver(answer(LAPTOP, "SIP/2.0 200 OK", "2 INVITE"), LAPTOP);
        ASSERT_EQ(1u, sentTo(answered, CALLER).size()) << row.name;
        EXPECT_EQ("Connected", sessionState(CALL.callIdLine())) << row.name;
    }
}

// An INVITE within a dialog the server does not know makes nothing: 481.
TEST_F(HandlerTest, ATaggedInviteOfNoCallIsAnswered481) {
    registerPhone("100", 5071);
    registerPhone("200", 5080);
    const Call stray{"stray", "200", "100", 5080, 5071};
    const std::string text = withLine(invite(stray, ""), "To:", "To: <sip:100@127.0.0.1>;tag=nosuch");
    const Handled handled = deliver(text, 5080);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ(phone(5080), handled.sent[0].to);
    EXPECT_EQ(0u, handled.sent[0].text.rfind("SIP/2.0 481 Call/Transaction Does Not Exist\r\n", 0));
    EXPECT_EQ("", handled.console);
    EXPECT_EQ("none", sessionState(stray.callIdLine()));
}

}  // namespace
}  // namespace korvalin_test
