// Numbers with passwords, through the handler: the challenges of REGISTER
// (401) and of the requests that start something (407), the answers that
// pass and those that fail alike, the block of an address that fails too
// often, and a call in which only its two phones speak. The passwords are in
// a registry file made for each test, as the account commands write them.

#include "DigestTexts.h"
#include "HandlerFixture.h"

#include "korvalin/voip/sip/RegistryStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvalin_test {
namespace {

using KORVALIN::VOIP::SIP::RegistryStore;
using namespace std::chrono_literals;

// Whether line is a challenge as the server writes it: name, the realm, a
// nonce of NONCE_SIZE lower-case hex digits, qop "auth", MD5 only,
// stale=true when stale.
bool isChallenge(const std::string& line, const std::string& name, bool stale) {
    const std::string head = name + ": Digest realm=\"KorvalinVoIP\", nonce=\"";
    const std::string tail = std::string("\", qop=\"auth\", algorithm=MD5") + (stale ? ", stale=true" : "");
    constexpr size_t SIZE = KORVALIN::VOIP::SIP::NonceMaker::NONCE_SIZE;
    if (line.size() != head.size() + SIZE + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(head.size() + SIZE, std::string::npos, tail) != 0) {
        return false;
    }
    const std::string nonce = line.substr(head.size(), SIZE);
    return nonce.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string startLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

class AuthenticationTest : public HandlerTest {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvalin-auth-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        folder = pattern;
        fresh();
    }

    void TearDown() override {
        handler.reset();
        std::filesystem::remove_all(folder);
    }

    // A new file with the passwords of 100 and 200, and a handler on it.
    void fresh() {
        handler.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(file() + suffix);
        }
        setPassword("100", "pw100");
        setPassword("200", "pw200");
        testing::internal::CaptureStdout();
        restart({}, std::make_unique<RegistryStore>(file(), RegistryStore::wallClockNow()));
        startLines = testing::internal::GetCapturedStdout();
    }

    std::string file() const { return folder + "/registry.db"; }

    // What the account commands do: another connection to the same file.
    void setPassword(const std::string& number, const std::string& password) {
        RegistryStore store(file(), RegistryStore::wallClockNow(), RegistryStore::Use::Command);
        store.setAccount(number, md5Hex(number + ":" + TEST_REALM + ":" + password));
    }
    void removePassword(const std::string& number) {
        RegistryStore store(file(), RegistryStore::wallClockNow(), RegistryStore::Use::Command);
        EXPECT_TRUE(store.removeAccount(number)) << number;
    }

    // A REGISTER of number from `from`, with this Authorization value (none
    // when empty).
    Handled registerWith(const std::string& number, const Peer& from, const std::string& authorization,
                         long cseq = 1) {
        const std::string line = authorization.empty() ? "" : "Authorization: " + authorization + "\r\n";
        return deliver(registerRequest(number, from.port, "", line, cseq), from);
    }

    // The nonce of a 401 to a REGISTER of number from `from` without credentials.
    std::string challengeFor(const std::string& number, const Peer& from) {
        const Handled handled = registerWith(number, from, "");
        EXPECT_EQ(1u, handled.sent.size());
        if (handled.sent.empty()) {
            return "";
        }
        EXPECT_EQ("SIP/2.0 401 Unauthorized", startLine(handled.sent[0].text));
        // The challenge names the server, as the 200 does, not the phone.
        EXPECT_NE(std::string::npos,
                  handled.sent[0].text.find("\r\nContact: <sip:" + number + "@127.0.0.1:5060;transport=UDP>\r\n"))
            << handled.sent[0].text;
        return challengeNonce(handled.sent[0].text);
    }

    static std::string registerAnswer(const std::string& user, const std::string& password, const std::string& nonce,
                                      const std::string& nc = "00000001") {
        return digestValue(DigestAnswer{user, password, "REGISTER", "sip:127.0.0.1", nonce, TEST_REALM, nc});
    }

    // Registers number from `from` through a challenge.
    void registerWithPassword(const std::string& number, const std::string& password, const Peer& from) {
        const std::string nonce = challengeFor(number, from);
        const Handled handled = registerWith(number, from, registerAnswer(number, password, nonce));
        ASSERT_EQ(1u, handled.sent.size()) << number;
        EXPECT_EQ("SIP/2.0 200 OK", startLine(handled.sent[0].text)) << number;
        EXPECT_EQ(from, handled.sent[0].to);
    }

    std::string folder;
    std::string startLines;
};

TEST_F(AuthenticationTest, TheStartSaysAuthenticationIsOnWithTheCount) {
    EXPECT_EQ("Registrations restored: 0\nAuthentication: on (2 numbers with a password)\n", startLines);
}

// Every way a REGISTER can answer (or fail to answer) its challenge, from a
// fresh file each: the reply, the console, and whether the number is
// registered after it.
TEST_F(AuthenticationTest, RegisterChallengeCases) {
    struct Case {
        const char* name;
        std::string number;
        // The Authorization value to send, given the nonce of a fresh
        // challenge; may send messages of its own first.
        std::function<std::string(const std::string& nonce)> authorization;
        std::string reply;
        std::string console;
        bool stale;
    };
    const Peer at = phone(5071);
    const std::string failed100 = "Authentication failed: 100 from 127.0.0.1:5071\n";
    const std::vector<Case> cases = {
        {"no credentials", "100", [](const std::string&) { return std::string(); }, "SIP/2.0 401 Unauthorized", "", false},
        {"the right password with qop", "100", [](const std::string& n) { return registerAnswer("100", "pw100", n); },
         "SIP/2.0 200 OK", "New Client: 100\n", false},
        {"the right password without qop", "100",
         [](const std::string& n) { return registerAnswer("100", "pw100", n, ""); }, "SIP/2.0 200 OK", "New Client: 100\n",
         false},
        {"a wrong password", "100", [](const std::string& n) { return registerAnswer("100", "pw200", n); },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"a number without a password", "300", [](const std::string& n) { return registerAnswer("300", "pw300", n); },
         "SIP/2.0 401 Unauthorized", "Authentication failed: 300 from 127.0.0.1:5071\n", false},
        {"another number's credentials", "100", [](const std::string& n) { return registerAnswer("200", "pw200", n); },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"a forged nonce", "100",
         [](const std::string& n) {
             std::string forged = n;
             forged[0] = forged[0] == 'f' ? '0' : 'f';  // an earlier time, the same MAC
             return registerAnswer("100", "pw100", forged);
         },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"a nonce of another form", "100", [](const std::string&) { return registerAnswer("100", "pw100", "12345"); },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"an answer whose digest URI names the server, as SIPp writes it", "100",
         [](const std::string& n) {
             return digestValue(DigestAnswer{"100", "pw100", "REGISTER", "sip:127.0.0.1:5060", n});
         },
         "SIP/2.0 200 OK", "New Client: 100\n", false},
        {"an answer whose digest URI was changed after it was made", "100",
         [](const std::string& n) {
             std::string value = digestValue(DigestAnswer{"100", "pw100", "REGISTER", "sip:127.0.0.1", n});
             value.replace(value.find("uri=\"sip:127.0.0.1\""), 19, "uri=\"sip:192.0.2.1\"");
             return value;
         },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"an answer for another method", "100",
         [](const std::string& n) { return digestValue(DigestAnswer{"100", "pw100", "INVITE", "sip:127.0.0.1", n}); },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"an answer for another realm", "100",
         [](const std::string& n) {
             return digestValue(DigestAnswer{"100", "pw100", "REGISTER", "sip:127.0.0.1", n, "elsewhere"});
         },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"an expired nonce, the right password", "100",
         [this](const std::string& n) {
             advance(301s);
             return registerAnswer("100", "pw100", n);
         },
         "SIP/2.0 401 Unauthorized", "", true},
        {"an expired nonce, a wrong password", "100",
         [this](const std::string& n) {
             advance(301s);
             return registerAnswer("100", "pw200", n);
         },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"a nonce near the end of its life", "100",
         [this](const std::string& n) {
             advance(298s);
             return registerAnswer("100", "pw100", n);
         },
         "SIP/2.0 200 OK", "New Client: 100\n", false},
        {"a replayed nonce count", "100",
         [this, at](const std::string& n) {
             const std::string answer = registerAnswer("100", "pw100", n);
             EXPECT_EQ("SIP/2.0 200 OK", startLine(registerWith("100", at, answer).sent.at(0).text));
             return answer;
         },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"a replayed answer without qop", "100",
         [this, at](const std::string& n) {
             const std::string answer = registerAnswer("100", "pw100", n, "");
             EXPECT_EQ("SIP/2.0 200 OK", startLine(registerWith("100", at, answer).sent.at(0).text));
             return answer;
         },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"a lower nonce count after a higher one", "100",
         [this, at](const std::string& n) {
             EXPECT_EQ("SIP/2.0 200 OK",
                       startLine(registerWith("100", at, registerAnswer("100", "pw100", n, "00000005"))
                                     .sent.at(0).text));
             return registerAnswer("100", "pw100", n, "00000004");
         },
         "SIP/2.0 401 Unauthorized", failed100, false},
        {"the right password after another number's answer to the same nonce", "100",
         [this, at](const std::string& n) {
             EXPECT_EQ("SIP/2.0 401 Unauthorized",
                       startLine(registerWith("100", at, registerAnswer("200", "pw200", n)).sent.at(0).text));
             return registerAnswer("100", "pw100", n);
         },
         "SIP/2.0 200 OK", "New Client: 100\n", false},
        {"the cached nonce with the next count", "100",
         [this, at](const std::string& n) {
             EXPECT_EQ("SIP/2.0 200 OK",
                       startLine(registerWith("100", at, registerAnswer("100", "pw100", n)).sent.at(0).text));
             advance(60s);
             return registerAnswer("100", "pw100", n, "00000002");
         },
         "SIP/2.0 200 OK", "", false},
        {"a hostile credentials line", "100",
         [](const std::string&) { return std::string("Digest username=\"100\", realm=\"KorvalinVoIP\\\", nonce=\""); },
         "SIP/2.0 401 Unauthorized", failed100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const std::string nonce = challengeFor(c.number, at);
        const std::string authorization = c.authorization(nonce);
        const Handled handled = registerWith(c.number, at, authorization, 2);
        EXPECT_EQ(c.console, handled.console);
        ASSERT_EQ(1u, handled.sent.size());
        const std::string& reply = handled.sent[0].text;
        EXPECT_EQ(at, handled.sent[0].to);
        EXPECT_EQ(c.reply, startLine(reply));
        if (c.reply != "SIP/2.0 200 OK") {
            const std::string challenge = lineStarting(reply, "WWW-Authenticate:");
            EXPECT_TRUE(isChallenge(challenge, "WWW-Authenticate", c.stale)) << challenge;
            // Every challenge carries a nonce of its own.
            EXPECT_NE(nonce, challengeNonce(reply));
            EXPECT_EQ("CSeq: 2 REGISTER", lineStarting(reply, "CSeq:"));
        }
    }
}

// Ten failures from one address within a minute block it for five minutes:
// nothing it sends is answered, even the right password, while a phone at
// another address is served; then it is served again.
TEST_F(AuthenticationTest, TenFailuresWithinAMinuteBlockTheAddress) {
    const Peer attacker{"127.0.0.2", 5080};
    for (int i = 1; i <= 10; ++i) {
        const std::string nonce = challengeFor("200", attacker);
        const Handled handled = registerWith("200", attacker, registerAnswer("200", "guess" + std::to_string(i), nonce));
        const std::string failed = "Authentication failed: 200 from 127.0.0.2:5080\n";
        EXPECT_EQ(i < 10 ? failed : failed + "Address blocked: 127.0.0.2 for 300 s\n", handled.console) << i;
        ASSERT_EQ(1u, handled.sent.size()) << i;
        now += 5s;  // ten within 50 s
    }
    // Blocked: the challenge, a right answer, an OPTIONS, all dropped.
    EXPECT_TRUE(registerWith("200", attacker, "").sent.empty());
    EXPECT_TRUE(deliver(sipMessage("OPTIONS sip:127.0.0.1 SIP/2.0",
                                   "Via: SIP/2.0/UDP 127.0.0.2:5080;branch=z9hG4bKo1\r\nFrom: <sip:200@127.0.0.1>;tag=o\r\n"
                                   "To: <sip:127.0.0.1>\r\nCall-ID: o1\r\nCSeq: 1 OPTIONS\r\n"),
                        attacker)
                    .sent.empty());
    // Another address is served meanwhile.
    registerWithPassword("100", "pw100", phone(5071));
    // The block began 5 s before the loop ended.
    advance(290s);  // 295 s after it began
    EXPECT_TRUE(registerWith("200", attacker, "").sent.empty());
    advance(10s);  // 305 s
    registerWithPassword("200", "pw200", attacker);
}

TEST_F(AuthenticationTest, FailuresSpreadOverMoreThanAMinuteDoNotBlock) {
    const Peer phoneWithTypo{"127.0.0.2", 5080};
    for (int i = 1; i <= 12; ++i) {
        const std::string nonce = challengeFor("200", phoneWithTypo);
        const Handled handled = registerWith("200", phoneWithTypo, registerAnswer("200", "typo", nonce));
        EXPECT_EQ("Authentication failed: 200 from 127.0.0.2:5080\n", handled.console) << i;
        advance(7s);  // ten failures take 63 s
    }
    registerWithPassword("200", "pw200", phoneWithTypo);
}

// A REGISTER with the number's credentials from another address is the
// owner's device that moved; without a password the same is refused (the
// registrar's own tests), and here a third address without credentials is
// challenged and changes nothing.
TEST_F(AuthenticationTest, CredentialsFromANewAddressAddADeviceAndFromTheSameIpMoveIt) {
    registerWithPassword("100", "pw100", phone(5071));
    // Another host with the number's password: a second device of 100.
    const Peer laptop{"127.0.0.3", 5090};
    const Handled added = registerWith("100", laptop, registerAnswer("100", "pw100", challengeFor("100", laptop)));
    EXPECT_EQ("New device: 100 at 127.0.0.3:5090 (2 devices)\n", added.console);
    ASSERT_EQ(1u, added.sent.size());
    EXPECT_EQ("SIP/2.0 200 OK", startLine(added.sent[0].text));
    // The same host on another port: that device restarted, not a third.
    const Peer restarted{"127.0.0.3", 5094};
    const Handled moved =
        registerWith("100", restarted, registerAnswer("100", "pw100", challengeFor("100", restarted)));
    EXPECT_EQ("Client moved: 100\n", moved.console);
    registerWithPassword("200", "pw200", phone(5072));
    // A call to 100 now rings the desk phone and the laptop's new port.
    const Call call{"moved", "200", "100", 5072, 5090};
    const Handled challenged = deliver(invite(call, ""), 5072);
    const std::string proxyNonce = challengeNonce(challenged.sent.at(0).text);
    const std::string credentials = "Proxy-Authorization: " +
        digestValue(DigestAnswer{"200", "pw200", "INVITE", "sip:100@127.0.0.1", proxyNonce}) + "\r\n";
    const Handled relayed = deliver(invite(call, "", credentials), 5072);
    ASSERT_EQ(2u, relayed.sent.size());
    EXPECT_EQ(phone(5071), relayed.sent[0].to);
    EXPECT_EQ(restarted, relayed.sent[1].to);
    for (const auto& sent : relayed.sent) {
        EXPECT_EQ(std::string::npos, sent.text.find("Proxy-Authorization")) << sent.text;
    }
}

// A call with credentials from INVITE to BYE: the 407 and its ACK, the
// INVITE relayed without its credentials, responses and requests of the
// call's two phones relayed and those of a third address refused while the
// call goes on.
TEST_F(AuthenticationTest, ACallWithCredentialsAndOnlyItsPhonesSpeak) {
    registerWithPassword("100", "pw100", phone(5071));
    registerWithPassword("200", "pw200", phone(5072));
    const Call call{"authcall", "100", "200", 5071, 5072};
    const uint16_t third = 5099;

    const Handled challenged = deliver(invite(call, sdpBody("100", 4000)), 5071);
    ASSERT_EQ(1u, challenged.sent.size());
    const std::string& challenge = challenged.sent[0].text;
    EXPECT_EQ(phone(5071), challenged.sent[0].to);
    EXPECT_EQ("SIP/2.0 407 Proxy Authentication Required", startLine(challenge));
    EXPECT_TRUE(isChallenge(lineStarting(challenge, "Proxy-Authenticate:"), "Proxy-Authenticate", false))
        << challenge;
    EXPECT_EQ("none", sessionState(call.callIdLine()));
    // The ACK of the 407 carries its To tag: absorbed, nothing relayed.
    const std::string ack407 = withLine(callerRequest(call, "ACK", "1 ACK", false), "To:",
                                        "To: <sip:200@127.0.0.1>;tag=" + toTag(challenge));
    const Handled absorbed = deliver(ack407, 5071);
    EXPECT_TRUE(absorbed.sent.empty());
    EXPECT_EQ("", absorbed.console);

    const std::string credentials = "Proxy-Authorization: " +
        digestValue(DigestAnswer{"100", "pw100", "INVITE", "sip:200@127.0.0.1", challengeNonce(challenge)}) + "\r\n";
    const Handled relayed = deliver(invite(call, sdpBody("100", 4000), credentials), 5071);
    ASSERT_EQ(1u, relayed.sent.size());
    EXPECT_EQ(phone(5072), relayed.sent[0].to);
    EXPECT_EQ(std::string::npos, relayed.sent[0].text.find("Proxy-Authorization")) << relayed.sent[0].text;
    EXPECT_EQ(std::string::npos, relayed.sent[0].text.find("response=")) << relayed.sent[0].text;
    EXPECT_EQ("Invited", sessionState(call.callIdLine()));

    // A 180 from a third address is dropped; the callee's own is relayed.
    EXPECT_TRUE(deliver(calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE"), third).sent.empty());
    EXPECT_EQ("Invited", sessionState(call.callIdLine()));
    EXPECT_EQ(phone(5071), deliver(calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE"), 5072).sent.at(0).to);
    const Handled answered =
        deliver(calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE", Response{true, true, sdpBody("200", 5000)}), 5072);
    EXPECT_EQ(phone(5071), answered.sent.at(0).to);
    EXPECT_EQ("Connected", sessionState(call.callIdLine()));
    // The ACK of the 200 is within the call: relayed, unchallenged, and the
    // credentials a phone keeps sending do not go on.
    const std::string cachedCredentials = "Proxy-Authorization: " +
        digestValue(DigestAnswer{"100", "pw100", "ACK", "sip:200@127.0.0.1", challengeNonce(challenge), TEST_REALM,
                                 "00000002"});
    const Handled ack = deliver(withLine(callerRequest(call, "ACK", "1 ACK"), "Max-Forwards:",
                                         "Max-Forwards: 70\r\n" + cachedCredentials),
                                5071);
    ASSERT_EQ(1u, ack.sent.size());
    EXPECT_EQ(phone(5072), ack.sent[0].to);
    EXPECT_EQ(std::string::npos, ack.sent[0].text.find("Proxy-Authorization")) << ack.sent[0].text;

    // A BYE in the caller's name from a third address: 403 to it, the call
    // goes on; a BYE of a third address in the callee's name too.
    for (const std::string& bye :
         {callerRequest(call, "BYE", "2 BYE"),
          withLine(withLine(callerRequest(call, "BYE", "2 BYE"), "From:", "From: <sip:200@127.0.0.1>;tag=bauthcall"),
                   "To:", "To: <sip:100@127.0.0.1>;tag=aauthcall")}) {
        const Handled refused = deliver(bye, third);
        ASSERT_EQ(1u, refused.sent.size());
        EXPECT_EQ(phone(third), refused.sent[0].to);
        EXPECT_EQ("SIP/2.0 403 Forbidden", startLine(refused.sent[0].text));
        EXPECT_EQ("Connected", sessionState(call.callIdLine()));
    }
    // The caller's own BYE ends it, without the credentials it carries.
    const Handled bye = deliver(withLine(callerRequest(call, "BYE", "2 BYE"), "Max-Forwards:",
                                         "Max-Forwards: 70\r\n" + cachedCredentials),
                                5071);
    EXPECT_EQ(phone(5072), bye.sent.at(0).to);
    EXPECT_EQ(std::string::npos, bye.sent.at(0).text.find("Proxy-Authorization")) << bye.sent.at(0).text;
    EXPECT_EQ("none", sessionState(call.callIdLine()));
}

// An INVITE whose answers are lost is sent again, byte for byte, credentials
// included: that is the same request, relayed again and counted as no
// failure. The same credentials on another request, or from another
// address, are still a replay.
TEST_F(AuthenticationTest, ARetransmittedRequestWithItsCredentialsIsNoReplay) {
    registerWithPassword("100", "pw100", phone(5071));
    registerWithPassword("200", "pw200", phone(5072));
    const Call call{"lossy", "100", "200", 5071, 5072};
    const std::string nonce = challengeNonce(deliver(invite(call, ""), 5071).sent.at(0).text);
    const std::string credentials = "Proxy-Authorization: " +
        digestValue(DigestAnswer{"100", "pw100", "INVITE", "sip:200@127.0.0.1", nonce}) + "\r\n";
    const std::string sent = invite(call, "", credentials);
    for (const char* attempt : {"first", "retransmitted", "again"}) {
        const Handled relayed = deliver(sent, 5071);
        EXPECT_EQ("", relayed.console) << attempt;
        ASSERT_EQ(1u, relayed.sent.size()) << attempt;
        EXPECT_EQ(phone(5072), relayed.sent[0].to) << attempt;
    }
    const std::string failed = "Authentication failed: 100 from 127.0.0.1:";
    const Handled elsewhere = deliver(sent, 5099);
    EXPECT_EQ(0u, elsewhere.console.find(failed + "5099")) << elsewhere.console;
    const Call another{"lossy-2", "100", "200", 5071, 5072};
    const Handled otherCall = deliver(invite(another, "", credentials), 5071);
    EXPECT_EQ(0u, otherCall.console.find(failed + "5071")) << otherCall.console;
    ASSERT_EQ(1u, otherCall.sent.size());
    EXPECT_EQ("SIP/2.0 407 Proxy Authentication Required", startLine(otherCall.sent[0].text));
}

TEST_F(AuthenticationTest, ACancelPassesOnlyFromTheCaller) {
    registerWithPassword("100", "pw100", phone(5071));
    registerWithPassword("200", "pw200", phone(5072));
    const Call call{"cancelled", "100", "200", 5071, 5072};
    const std::string nonce = challengeNonce(deliver(invite(call, ""), 5071).sent.at(0).text);
    const std::string credentials = "Proxy-Authorization: " +
        digestValue(DigestAnswer{"100", "pw100", "INVITE", "sip:200@127.0.0.1", nonce}) + "\r\n";
    EXPECT_EQ(phone(5072), deliver(invite(call, "", credentials), 5071).sent.at(0).to);
    const std::string cancel = callerRequest(call, "CANCEL", "1 CANCEL", false);
    const Handled refused = deliver(cancel, 5099);
    EXPECT_EQ("SIP/2.0 403 Forbidden", startLine(refused.sent.at(0).text));
    EXPECT_EQ(phone(5099), refused.sent.at(0).to);
    EXPECT_EQ("Invited", sessionState(call.callIdLine()));
    const Handled cancelled = deliver(cancel, 5071);
    EXPECT_EQ(phone(5072), cancelled.sent.at(0).to);
    EXPECT_EQ("none", sessionState(call.callIdLine()));
}

// What starts something is challenged, whatever its method; the server's
// own OPTIONS is not; another number's credentials are refused with 403.
TEST_F(AuthenticationTest, RequestsThatStartSomethingAreChallenged) {
    registerWithPassword("100", "pw100", phone(5071));
    registerWithPassword("200", "pw200", phone(5072));
    const auto request = [](const std::string& method, const std::string& uri, const std::string& extra = "") {
        return sipMessage(method + " " + uri + " SIP/2.0",
                          "Via: SIP/2.0/UDP 127.0.0.1:5071;branch=z9hG4bK" + method + "\r\n"
                          "From: <sip:100@127.0.0.1>;tag=f" + method + "\r\nTo: <sip:200@127.0.0.1>\r\n"
                          "Call-ID: " + method + "@127.0.0.1\r\nCSeq: 1 " + method + "\r\n"
                          "Contact: <sip:100@127.0.0.1:5071>\r\n" + extra);
    };
    for (const std::string method : {"MESSAGE", "SUBSCRIBE", "REFER", "INFO", "PUBLISH", "OPTIONS"}) {
        const Handled handled = deliver(request(method, "sip:200@127.0.0.1"), 5071);
        ASSERT_EQ(1u, handled.sent.size()) << method;
        EXPECT_EQ("SIP/2.0 407 Proxy Authentication Required", startLine(handled.sent[0].text)) << method;
    }
    const Handled keepAlive = deliver(request("OPTIONS", "sip:127.0.0.1"), 5071);
    EXPECT_EQ("SIP/2.0 200 OK", startLine(keepAlive.sent.at(0).text));

    const std::string nonce = challengeNonce(deliver(request("MESSAGE", "sip:200@127.0.0.1"), 5071).sent.at(0).text);
    const Handled asAnother = deliver(
        request("MESSAGE", "sip:200@127.0.0.1",
                "Proxy-Authorization: " +
                    digestValue(DigestAnswer{"200", "pw200", "MESSAGE", "sip:200@127.0.0.1", nonce}) + "\r\n"),
        5071);
    ASSERT_EQ(1u, asAnother.sent.size());
    EXPECT_EQ("SIP/2.0 403 Forbidden", startLine(asAnother.sent[0].text));
    EXPECT_EQ(phone(5071), asAnother.sent[0].to);
    EXPECT_EQ("Authentication failed: 100 from 127.0.0.1:5071\n", asAnother.console);
    const Handled own = deliver(
        request("MESSAGE", "sip:200@127.0.0.1",
                "Proxy-Authorization: " +
                    digestValue(DigestAnswer{"100", "pw100", "MESSAGE", "sip:200@127.0.0.1", nonce, TEST_REALM,
                                             "00000002"}) + "\r\n"),
        5071);
    ASSERT_EQ(1u, own.sent.size());
    EXPECT_EQ(phone(5072), own.sent[0].to);
    EXPECT_EQ("MESSAGE sip:200@127.0.0.1 SIP/2.0", startLine(own.sent[0].text));
}

// The credentials are those of the From URI's number, which the relay then
// reads as the caller's: a sip: URI in the display name is no number. 300's
// credentials with 100's URI behind a display name naming 300 are refused
// with 403 and go nowhere; behind a display name naming 100, 300's own URI
// passes with them.
TEST_F(AuthenticationTest, TheCredentialsAreThoseOfTheFromUriNotOfItsDisplayName) {
    setPassword("300", "pw300");
    EXPECT_EQ("Authentication: on (3 numbers with a password)\n", advance(500ms));
    registerWithPassword("100", "pw100", phone(5071));
    registerWithPassword("200", "pw200", phone(5072));
    registerWithPassword("300", "pw300", phone(5073));
    // 300's INVITE to 200 with this From line (its tag follows), answered
    // with 300's credentials to a challenge of its own.
    const auto sendAs300 = [this](const Call& call, const std::string& from) {
        const std::string line = from + ";tag=a" + call.id;
        const std::string nonce =
            challengeNonce(deliver(withLine(invite(call, ""), "From:", line), 5073).sent.at(0).text);
        const std::string credentials =
            "Proxy-Authorization: " +
            digestValue(DigestAnswer{"300", "pw300", "INVITE", "sip:200@127.0.0.1", nonce}) + "\r\n";
        return deliver(withLine(invite(call, "", credentials), "From:", line), 5073);
    };
    const struct {
        const char* name;
        std::string from;
    } as100[] = {
        {"quoted display name", "From: \"sip:300@127.0.0.1\" <sip:100@127.0.0.1>"},
        {"unquoted display name", "From: sip:300@127.0.0.1 <sip:100@127.0.0.1>"},
        {"compact form, escaped quotes", R"(f: "\"sip:300@127.0.0.1\" <sip:300@127.0.0.1>" <sip:100@127.0.0.1>)"},
    };
    int n = 0;
    for (const auto& row : as100) {
        const Call call{"as100-" + std::to_string(++n), "300", "200", 5073, 5072};
        const Handled refused = sendAs300(call, row.from);
        ASSERT_EQ(1u, refused.sent.size()) << row.name;
        EXPECT_EQ(phone(5073), refused.sent[0].to) << row.name;
        EXPECT_EQ("SIP/2.0 403 Forbidden", startLine(refused.sent[0].text)) << row.name;
        EXPECT_EQ("Authentication failed: 100 from 127.0.0.1:5073\n", refused.console) << row.name;
        EXPECT_EQ("none", sessionState(call.callIdLine())) << row.name;
    }

    const Call own{"as300", "300", "200", 5073, 5072};
    const Handled relayed = sendAs300(own, "From: \"sip:100@127.0.0.1\" <sip:300@127.0.0.1>");
    EXPECT_EQ("", relayed.console);
    ASSERT_EQ(1u, relayed.sent.size());
    EXPECT_EQ(phone(5072), relayed.sent[0].to);
    EXPECT_EQ("INVITE sip:200@127.0.0.1 SIP/2.0", startLine(relayed.sent[0].text));
    EXPECT_EQ("Invited", sessionState(own.callIdLine()));
}

// The passwords are read again when another process changes the file: a
// number whose password is removed loses its registration; the last one
// removed turns authentication off.
TEST_F(AuthenticationTest, APasswordChangedInTheFileIsSeenOnTheTick) {
    registerWithPassword("100", "pw100", phone(5071));
    registerWithPassword("200", "pw200", phone(5072));
    removePassword("100");
    EXPECT_EQ("Authentication: on (1 number with a password)\nRegistration ended: 100 has no password\n",
              advance(500ms));
    EXPECT_EQ("", advance(500ms));
    // A call to 100 gets 404, and 100 cannot register again.
    const Call call{"gone", "200", "100", 5072, 0};
    const std::string nonce = challengeNonce(deliver(invite(call, ""), 5072).sent.at(0).text);
    const Handled notFound = deliver(
        invite(call, "",
               "Proxy-Authorization: " + digestValue(DigestAnswer{"200", "pw200", "INVITE", "sip:100@127.0.0.1", nonce}) +
                   "\r\n"),
        5072);
    EXPECT_EQ("SIP/2.0 404 Not Found", startLine(notFound.sent.at(0).text));
    const std::string again = challengeFor("100", phone(5071));
    EXPECT_EQ("SIP/2.0 401 Unauthorized",
              startLine(registerWith("100", phone(5071), registerAnswer("100", "pw100", again)).sent.at(0).text));
    // A new password is in force from the next tick.
    setPassword("300", "pw300");
    EXPECT_EQ("Authentication: on (2 numbers with a password)\n", advance(500ms));
    registerWithPassword("300", "pw300", phone(5073));
    removePassword("200");
    removePassword("300");
    EXPECT_EQ("Authentication: off\nRegistration ended: 200 has no password\nRegistration ended: 300 has no password\n",
              advance(500ms));
    // Off: a REGISTER without credentials is served as without passwords.
    EXPECT_EQ("New Client: 400\n", deliver(registerRequest("400", 5074), 5074).console);
}

// A SUBSCRIBE is challenged like any request that starts something, also
// from a subscriber that is not registered (a busy-lamp panel); once it is
// accepted, its own subscriber refreshes it unchallenged, while the same
// SUBSCRIBE within the subscription from another address must answer a
// challenge, and the subscription stays its subscriber's.
TEST_F(AuthenticationTest, SubscriptionsAreChallengedAndRefreshedByTheirOwnSubscriber) {
    const auto withCredentials = [](std::string request, const std::string& nonce, const std::string& nc) {
        const std::string line =
            "Proxy-Authorization: " +
            digestValue(DigestAnswer{"100", "pw100", "SUBSCRIBE", "sip:200@127.0.0.1", nonce, TEST_REALM, nc}) +
            "\r\n";
        return request.insert(request.find("Content-Length: "), line);
    };
    const auto tagOfTo = [](const std::string& text) {
        const std::string to = lineStarting(text, "To: ");
        const size_t at = to.find(";tag=");
        return at == std::string::npos ? std::string() : to.substr(at + 5);
    };
    const std::string first = watchRequest("100", 5075, "200", "dialog", "blf");
    const Handled challenged = deliver(first, 5075);
    ASSERT_EQ(1u, challenged.sent.size());
    EXPECT_EQ("SIP/2.0 407 Proxy Authentication Required", startLine(challenged.sent[0].text));
    const std::string nonce = challengeNonce(challenged.sent[0].text);

    const Handled accepted = deliver(withCredentials(first, nonce, "00000001"), 5075);
    ASSERT_EQ(2u, accepted.sent.size()) << accepted.console;
    EXPECT_EQ("SIP/2.0 200 OK", startLine(accepted.sent[0].text));
    EXPECT_EQ("NOTIFY sip:100@127.0.0.1:5075 SIP/2.0", startLine(accepted.sent[1].text));
    EXPECT_EQ(phone(5075), accepted.sent[0].to);
    EXPECT_EQ(phone(5075), accepted.sent[1].to);
    EXPECT_EQ(std::string::npos, accepted.sent[0].text.find("Proxy-Authorization"));
    EXPECT_EQ("Subscription: 100 watches 200 (dialog)\n", accepted.console);
    const std::string ourTag = tagOfTo(accepted.sent[0].text);
    ASSERT_FALSE(ourTag.empty());
    EXPECT_TRUE(deliver(notifyAnswer(accepted.sent[1].text), 5075).sent.empty());

    const std::string refresh = watchRequest("100", 5075, "200", "dialog", "blf", "600", ourTag, 2);
    const Handled elsewhere = deliver(refresh, 5076);
    ASSERT_EQ(1u, elsewhere.sent.size());
    EXPECT_EQ("SIP/2.0 407 Proxy Authentication Required", startLine(elsewhere.sent[0].text));
    EXPECT_EQ(phone(5076), elsewhere.sent[0].to);

    const Handled refreshed = deliver(refresh, 5075);
    ASSERT_EQ(2u, refreshed.sent.size());
    EXPECT_EQ("SIP/2.0 200 OK", startLine(refreshed.sent[0].text));
    EXPECT_EQ("Expires: 600", lineStarting(refreshed.sent[0].text, "Expires: "));
    EXPECT_EQ(phone(5075), refreshed.sent[1].to);
    EXPECT_TRUE(deliver(notifyAnswer(refreshed.sent[1].text), 5075).sent.empty());
}

}  // namespace
}  // namespace korvalin_test

namespace korvalin_test {
namespace {

using KORVALIN::VOIP::HANDLERS::Authenticator;

// The nonce of a challenge line the authenticator wrote.
std::string nonceOfLine(std::string_view line) { return challengeNonce(std::string(line) + "\r\n"); }

// The table of nonce counts is bounded: once it is full, the oldest count
// goes, and that nonce is never accepted again (stale: its phone asks for a
// new one), while new nonces are.
TEST(AuthenticatorBoundsTest, ANonceWhoseCountWasDroppedIsNeverAcceptedAgain) {
    std::chrono::steady_clock::time_point now{};
    Authenticator auth([&now] { return now; });
    auth.setAccounts(TEST_REALM, {{"100", md5Hex("100:" + TEST_REALM + ":pw100")}});
    const sockaddr_in from = udpAddress(5071, "127.0.0.1");
    const auto answer = [](const std::string& nonce, const std::string& nc) {
        return digestValue(DigestAnswer{"100", "pw100", "REGISTER", "sip:127.0.0.1", nonce, TEST_REALM, nc});
    };
    const std::string first = nonceOfLine(auth.challenge("WWW-Authenticate", false));
    ASSERT_EQ(Authenticator::Outcome::Accepted, auth.check(answer(first, "00000001"), "REGISTER", "100", from));
    ASSERT_EQ(Authenticator::Outcome::Accepted, auth.check(answer(first, "00000002"), "REGISTER", "100", from));
    // As many other nonces as the table holds, each accepted once.
    for (size_t i = 0; i < Authenticator::MAX_NONCES; ++i) {
        const std::string nonce = nonceOfLine(auth.challenge("WWW-Authenticate", false));
        ASSERT_EQ(Authenticator::Outcome::Accepted, auth.check(answer(nonce, "00000001"), "REGISTER", "100", from))
            << i;
    }
    EXPECT_EQ(Authenticator::Outcome::Stale, auth.check(answer(first, "00000003"), "REGISTER", "100", from));
    EXPECT_EQ(Authenticator::Outcome::Stale, auth.check(answer(first, "00000002"), "REGISTER", "100", from));
    const std::string fresh = nonceOfLine(auth.challenge("WWW-Authenticate", false));
    EXPECT_EQ(Authenticator::Outcome::Accepted, auth.check(answer(fresh, "00000001"), "REGISTER", "100", from));
    EXPECT_EQ(Authenticator::Outcome::Failed, auth.check(answer(fresh, "00000001"), "REGISTER", "100", from));
}

}  // namespace
}  // namespace korvalin_test
