/*
 * Feeds whole SIP texts to a request handler as if a phone had sent them, and checks what it
 * writes to the console, what it sends and to which address. deliver() hands in one text with its
 * sender and yields replies and console output, advance() moves the handler's time and yields the
 * lines this causes, and restart() clears the registrations between table rows. Registrations are
 * the state the steps of a test share, so the order of these calls is part of what is tested. A
 * generated To tag is not known beforehand, so tests that compare a whole reply usually read it
 * with toTag(), check its form and build the expected text around it.
 */
#include "HandlerFixture.h"

#include "korvalin/utils/IDGen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using KORVALIN::UTILS::IDGen;
using korvalin_test::Handled;
using korvalin_test::HandlerTest;
using korvalin_test::Peer;
using korvalin_test::phone;
using korvalin_test::isServerTag;
using korvalin_test::registerReply;
using korvalin_test::registerRequest;
using korvalin_test::startsWith;
using korvalin_test::toTag;

// Stands in both the request and the expected reply, because the server's answer repeats the
// Contact line. It is joined between other header lines as it is, so it must keep its own CRLF.
const std::string PHONE_CONTACT = "Contact: <sip:100@127.0.0.1:5070>\r\n";

// A SUBSCRIBE of 100 for its message summary; contactLine is a whole line
// with CRLF, or "" for none.
std::string subscribe(const std::string& contactLine = PHONE_CONTACT) {
    // The Via says port 5070 whatever port a test delivers the text from. A reply that arrives at
    // 5099 therefore shows that the handler did not take the destination from the Via.
    return "SUBSCRIBE sip:100@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKsub1\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:100@127.0.0.1>;tag=s100\r\n"
           "To: <sip:100@127.0.0.1>\r\n"
           "Call-ID: sub-100@127.0.0.1\r\n"
           "CSeq: 20 SUBSCRIBE\r\n"
           "Event: message-summary\r\n"
           "Accept: application/simple-message-summary\r\n" +
           contactLine +
           "Expires: 3600\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// The server's ten-line answer to subscribe(contactLine).
std::string subscribeReply(const std::string& startLine, const std::string& tag,
                           const std::string& contactLine = PHONE_CONTACT) {
    // The ten lines count the blank one at the end; an empty contactLine makes them nine.
    // Max-Forwards, Event, Accept and Expires of the request do not come back, while the Via gains
    // "received", the To line gains the tag and a Server line is added.
    return startLine + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKsub1;received=127.0.0.1\r\n"
           "From: <sip:100@127.0.0.1>;tag=s100\r\n"
           "To: <sip:100@127.0.0.1>;tag=" + tag + "\r\n"
           "Call-ID: sub-100@127.0.0.1\r\n"
           "CSeq: 20 SUBSCRIBE\r\n" +
           contactLine +
           "Server: Sip server\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

TEST_F(HandlerTest, FirstRegisterIsAnsweredWithTheRequestRewrittenAsOk) {
    // Max-Forwards, User-Agent and Allow show that such lines come back unchanged and in their
    // place. The Contact's expires=3600 returns as an Expires line of its own after
    // Content-Length, because the Contact in the reply is a different one without that parameter.
    const std::string request =
        "REGISTER sip:127.0.0.1:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK3f9a1\r\n"
        "Max-Forwards: 70\r\n"
        "From: \"Desk\" <sip:100@127.0.0.1>;tag=8a7c1\r\n"
        "To: \"Desk\" <sip:100@127.0.0.1>\r\n"
        "Call-ID: 5b2f8e01@127.0.0.2\r\n"
        "CSeq: 1 REGISTER\r\n"
        "Contact: <sip:100@127.0.0.2:5070;line=1>;expires=3600\r\n"
        "User-Agent: Desk phone 1.0\r\n"
        "Allow: INVITE, ACK, CANCEL, BYE\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    const Handled handled = deliver(request, Peer{"127.0.0.2", 5070});

    EXPECT_EQ("New Client: 100\n", handled.console);
    // ASSERT rather than EXPECT, here and in the other tests: the lines that follow index sent[0],
    // which must not be read when nothing was sent.
    ASSERT_EQ(1u, handled.sent.size());
    // consoleBefore is what had been written when the reply went out. Equal to the whole console
    // output, it means the line came first; an empty text beside a written line, as with
    // sign-outs, means the reply went first.
    EXPECT_EQ("New Client: 100\n", handled.sent[0].consoleBefore);
    EXPECT_EQ((Peer{"127.0.0.2", 5070}), handled.sent[0].to);
    // The form of the tag is checked on its own, because the expected text below is built from
    // whatever was read here. An empty tag would otherwise turn up on both sides and match.
    const std::string tag = toTag(handled.sent[0].text);
    EXPECT_TRUE(isServerTag(tag)) << "tag '" << tag << "'";
    // "received" names the address the request came from.
    EXPECT_EQ("SIP/2.0 200 OK\r\n"
              "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK3f9a1;received=127.0.0.2\r\n"
              "Max-Forwards: 70\r\n"
              "From: \"Desk\" <sip:100@127.0.0.1>;tag=8a7c1\r\n"
              "To: \"Desk\" <sip:100@127.0.0.1>;tag=" + tag + "\r\n"
              "Call-ID: 5b2f8e01@127.0.0.2\r\n"
              "CSeq: 1 REGISTER\r\n"
              "Contact: <sip:100@127.0.0.1:5060;transport=UDP>\r\n"
              "User-Agent: Desk phone 1.0\r\n"
              "Allow: INVITE, ACK, CANCEL, BYE\r\n"
              "Content-Length: 0\r\n"
              "Expires: 3600\r\n"
              "\r\n",
              handled.sent[0].text);
}

TEST_F(HandlerTest, UnregistrationFromTheRegisteredAddressIsAnsweredThenWritten) {
    registerPhone("100", 5070);
    const Handled handled = deliver(registerRequest("100", 5070, ";expires=0"), 5070);
    EXPECT_EQ("unregister client: 100\n", handled.console);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ("", handled.sent[0].consoleBefore);
    EXPECT_EQ(phone(5070), handled.sent[0].to);
    EXPECT_TRUE(startsWith(handled.sent[0].text, "SIP/2.0 200 OK\r\n")) << handled.sent[0].text;

    // 100 is gone: a message for it comes back as a 404 ...
    const Handled later = deliver(subscribe(), 5070);
    // subscribe() doubles as a probe for a registration: 200 OK goes to the registered address,
    // while an unregistered 100 gives this 404 to the sender.
    ASSERT_EQ(1u, later.sent.size());
    EXPECT_TRUE(startsWith(later.sent[0].text, "SIP/2.0 404 Not Found\r\n")) << later.sent[0].text;
    // ... and it can register again from elsewhere.
    registerPhone("100", 5090);
}

TEST_F(HandlerTest, UnregistrationOfAnUnknownNumberComesBackAsNotFound) {
    const Handled handled = deliver(registerRequest("300", 5090, ";expires=0"), 5090);
    // The line is the same as for a number that was registered, so the start line of the reply is
    // what tells the two cases apart.
    EXPECT_EQ("unregister client: 300\n", handled.console);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ("", handled.sent[0].consoleBefore);
    EXPECT_EQ(phone(5090), handled.sent[0].to);
    const std::string tag = toTag(handled.sent[0].text);
    EXPECT_TRUE(isServerTag(tag)) << "tag '" << tag << "'";
    EXPECT_EQ(registerReply("300", 5090, 5060, tag, "SIP/2.0 404 Not Found", "Expires: 0"),
              handled.sent[0].text);
}

// How many times text occurs in whole.
size_t occurrences(const std::string& whole, const std::string& text) {
    size_t count = 0;
    // Resuming one character after a hit also counts hits that overlap. Two lines "Expires: 60" in
    // a row share the CRLF between them, so a jump past the whole of "\r\nExpires: 60\r\n" would
    // count them as one and hide the duplicate.
    for (size_t at = whole.find(text); at != std::string::npos; at = whole.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// The lifetime of each row is checked in three ways: by the Expires line of the reply, by the
// moment the registration lapses, and by whether another host can then register the number.
TEST_F(HandlerTest, LifetimeComesFromTheContactParameterElseTheExpiresHeaderElseAnHour) {
    // contact is the whole Contact line with CRLF, or "" for the usual one
    // with contactParams. granted 0 is a sign-out.
    struct Row {
        const char* name;
        const char* contactParams;
        const char* extraHeaders;
        uint64_t granted;
        std::string contact;
    };
    // Only a value that amounts to 0 signs out: 00 does, 05 is five seconds. At the upper end
    // 4294967296 is held at 4294967295; cut to 32 bits it would become 0 and turn a very long
    // registration into a sign-out.
    const std::vector<Row> rows = {
        {"neither", "", "", 3600, ""},
        {"Contact expires", ";expires=60", "", 60, ""},
        {"Contact expires in capitals", ";EXPIRES=60", "", 60, ""},
        {"Contact Expires=0", ";Expires=0", "", 0, ""},
        {"expires=0", ";expires=0", "", 0, ""},
        {"expires=05 is five seconds", ";expires=05", "", 5, ""},
        {"one second, no minimum", ";expires=1", "", 1, ""},
        {"expires after other parameters", ";q=0.8;expires=90", "", 90, ""},
        {"expires with blanks", " ; expires = 45 ", "", 45, ""},
        {"Expires header", "", "Expires: 120\r\n", 120, ""},
        {"Expires header 0", "", "Expires: 0\r\n", 0, ""},
        {"Expires header 0 with blanks", "", "Expires :  0 \r\n", 0, ""},
        {"Expires header 00", ";q=0.5", "Expires: 00\r\n", 0, ""},
        {"Contact * with Expires 0", "", "Expires: 0\r\n", 0, "Contact: *\r\n"},
        {"Contact parameter wins over the header", ";expires=7200", "Expires: 60\r\n", 7200, ""},
        {"Contact expires=0 wins over Expires 3600", ";expires=0", "Expires: 3600\r\n", 0, ""},
        {"Contact expires=3600 wins over Expires 0", ";expires=3600", "Expires: 0\r\n", 3600, ""},
        {"a Contact value that is no number leaves the header", ";expires=soon", "Expires: 30\r\n", 30, ""},
        {"Min-Expires is another header", "", "Min-Expires: 0\r\n", 3600, ""},
        {"Expires header without a value", "", "Expires:\r\n", 3600, ""},
        {"expires inside the URI is the URI's", "", "", 3600,
         "Contact: <sip:100@127.0.0.1:5070;expires=0>\r\n"},
        {"URI without brackets: its parameters are the contact's", "", "", 0,
         "Contact: sip:100@127.0.0.1:5070;expires=0\r\n"},
        {"no cap", ";expires=31536000", "", 31536000, ""},
        {"2^32-1", ";expires=4294967295", "", 4294967295u, ""},
        {"beyond 2^32-1 in the Contact", ";expires=4294967296", "", 4294967295u, ""},
        {"far beyond 2^32-1 in the header", "", "Expires: 99999999999999999999999\r\n", 4294967295u, ""},
    };
    for (const Row& row : rows) {
        restart();
        // With 100 registered beforehand, a lifetime of 0 is a real sign-out answered with 200 OK;
        // for an unknown number it would be a 404. It also makes the other rows refreshes, which
        // write nothing, hence the empty console text expected for them below.
        registerPhone("100", 5070);
        std::string request = registerRequest("100", 5070, row.contactParams, row.extraHeaders);
        if (!row.contact.empty()) {
            // Swaps the whole line: from its start to its CRLF, plus 2 for the CRLF itself. The
            // row's text brings its own CRLF, so keeping the old one would leave a blank line and
            // end the headers early. The request must hold a "Contact: " line, or replace() throws
            // on npos.
            const size_t line = request.find("Contact: ");
            request.replace(line, request.find("\r\n", line) + 2 - line, row.contact);
        }
        const Handled handled = deliver(request, 5070);
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        const std::string& reply = handled.sent[0].text;
        EXPECT_EQ(phone(5070), handled.sent[0].to) << row.name;
        EXPECT_TRUE(startsWith(reply, "SIP/2.0 200 OK\r\n")) << row.name;
        // One Expires line, with the lifetime granted.
        EXPECT_EQ(1u, occurrences(reply, "\r\nExpires: ")) << row.name << "\n" << reply;
        // The closing CRLF makes the number match in full, since "Expires: 60" alone would also be
        // found in "Expires: 600". With the count above, this proves that the single Expires line
        // is the right one.
        EXPECT_EQ(1u, occurrences(reply, "\r\nExpires: " + std::to_string(row.granted) + "\r\n"))
            << row.name << "\n" << reply;
        EXPECT_EQ(row.granted == 0 ? "unregister client: 100\n" : "", handled.console) << row.name;
        if (row.granted > 0 && row.granted <= 31536000) {
            // The whole lifetime and not a moment less; then it lapses.
            const auto lifetime = std::chrono::seconds(row.granted);
            // No time has passed since the restart, so a lifetime in whole seconds ends exactly on
            // one of the half-second ticks. That is why the lapse can be expected on the very next
            // millisecond.
            EXPECT_EQ("", advance(lifetime - std::chrono::milliseconds(1))) << row.name;
            EXPECT_EQ("Registration expired: 100\n", advance(std::chrono::milliseconds(1))) << row.name;
        } else if (row.granted > 0) {
            // 2^32-1 seconds outlast any server.
            EXPECT_EQ("", advance(std::chrono::hours(24 * 365 * 100))) << row.name;
        }
        // Registered or not: a REGISTER from another host shows it.
        const Handled again = deliver(registerRequest("100", 5071), Peer{"127.0.0.2", 5071});
        // The condition groups as (granted == 0 || granted <= 31536000), so signed-out and lapsed
        // rows both expect a new client. The rows held at 4294967295 are still registered and
        // refuse the other host.
        EXPECT_EQ(row.granted == 0 || row.granted <= 31536000 ? "New Client: 100\n"
                                                               : "Registration refused: 100 is registered from another address\n",
                  again.console)
            << row.name;
    }
}

TEST_F(HandlerTest, RefreshFromTheRegisteredAddressStartsTheLifetimeAgainWithoutALine) {
    using std::chrono::seconds;
    const Handled first = deliver(registerRequest("100", 5070, ";expires=60"), 5070);
    EXPECT_EQ("New Client: 100\n", first.console);
    EXPECT_EQ("", advance(seconds(50)));
    // Coming at 50 s, the refresh moves the end from 60 s to 110 s. The steps below stop at 109 s,
    // well past the old end, and at 110 s.
    const Handled refresh = deliver(registerRequest("100", 5070, ";expires=60", "", 2), 5070);
    EXPECT_EQ("", refresh.console);
    ASSERT_EQ(1u, refresh.sent.size());
    EXPECT_EQ(phone(5070), refresh.sent[0].to);
    EXPECT_TRUE(startsWith(refresh.sent[0].text, "SIP/2.0 200 OK\r\n")) << refresh.sent[0].text;
    // The first lifetime's end passes ...
    EXPECT_EQ("", advance(seconds(59)));
    // ... the refresh's comes.
    EXPECT_EQ("Registration expired: 100\n", advance(seconds(1)));
    // A refresh may also shorten it.
    registerPhone("100", 5070);
    // registerPhone() registers for an hour, so a lapse after 10 s shows that a refresh replaces
    // the remaining time and does not keep the longer of the two.
    deliver(registerRequest("100", 5070, ";expires=10", "", 2), 5070);
    EXPECT_EQ("Registration expired: 100\n", advance(seconds(10)));
}

TEST_F(HandlerTest, ALapseComesWithinASecondOfTheEndAndNeverBefore) {
    using std::chrono::milliseconds;
    // Registered 0.3 s into the handler's life, for 5 s: the lifetime ends
    // at 5.3 s.
    advance(milliseconds(300));
    EXPECT_EQ("New Client: 100\n", deliver(registerRequest("100", 5070, ";expires=5"), 5070).console);
    // 0.3 s and 4.999 s make 5.299 s, a millisecond before the end. The tick at 5.0 s has passed
    // by then and must not have ended the registration early; the 201 ms below lead to exactly 5.5
    // s.
    EXPECT_EQ("", advance(milliseconds(4999)));
    // Ticks come every half second; the one at 5.5 s finds it lapsed.
    EXPECT_EQ("Registration expired: 100\n", advance(milliseconds(201)));
}

TEST_F(HandlerTest, LapsedNumberIsFreeAndItsSessionsAreLeftAlone) {
    using std::chrono::seconds;
    registerPhone("200", 5080);
    deliver(registerRequest("100", 5070, ";expires=30"), 5070);
    const korvalin_test::Call call{"lapse-call", "100", "200", 5070, 5080};
    ASSERT_EQ(1u, deliver(korvalin_test::invite(call, korvalin_test::sdpBody("100", 40000)), 5070).sent.size());
    // Makes sure that a session exists before the lapse; without it the same check after the lapse
    // would say nothing about sessions being left alone.
    ASSERT_EQ("Invited", sessionState(call.callIdLine()));

    EXPECT_EQ("Registration expired: 100\n", advance(seconds(30)));
    // The call's session stays until its end ...
    EXPECT_EQ("Invited", sessionState(call.callIdLine()));
    // ... a message for 100 now comes back as a 404 ...
    const Handled ringing =
        deliver(korvalin_test::calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE"), 5080);
    // The 180 is meant for the caller, 100. As that number is free now, the 404 goes to the sender
    // of the 180, which is 200 on port 5080.
    ASSERT_EQ(1u, ringing.sent.size());
    EXPECT_EQ(phone(5080), ringing.sent[0].to);
    EXPECT_TRUE(startsWith(ringing.sent[0].text, "SIP/2.0 404 Not Found\r\n")) << ringing.sent[0].text;
    // ... and anyone may register it.
    const Handled other = deliver(registerRequest("100", 5090), Peer{"127.0.0.2", 5090});
    EXPECT_EQ("New Client: 100\n", other.console);
    ASSERT_EQ(1u, other.sent.size());
    EXPECT_EQ((Peer{"127.0.0.2", 5090}), other.sent[0].to);
    // 200 never lapsed: it asked for an hour.
    EXPECT_EQ("", advance(seconds(3600 - 31)));
    // 30 s and 3569 s make 3599 s, so this second completes the hour of 200. The new registration
    // of 100 was made at 30 s and ends at 3630 s, so it must not show up here.
    EXPECT_EQ("Registration expired: 200\n", advance(seconds(1)));
}

TEST_F(HandlerTest, RegistrationsLapseInTheOrderOfTheirEnds) {
    using std::chrono::seconds;
    // number, lifetime: ends at 10, 20, 30, 40, 50 and 25 s, registered out
    // of order.
    const std::vector<std::pair<std::string, int>> registrations = {
        {"300", 30}, {"100", 10}, {"500", 50}, {"200", 20}, {"400", 40}, {"600", 25},
    };
    // Ports follow the order of the list: 300 gets 5100, 200 gets 5103 and 600 gets 5105. The
    // refresh and the sign-out below must use these same ports, as a REGISTER of 200 from another
    // port would count as a move and write a line. Reordering the list means changing them too.
    uint16_t port = 5100;
    for (const auto& [number, lifetime] : registrations) {
        EXPECT_EQ("New Client: " + number + "\n",
                  deliver(registerRequest(number, port, ";expires=" + std::to_string(lifetime)), port).console);
        ++port;
    }
    // 600 signs out, 200 is refreshed at 5 s for 40 s (now ends at 45).
    EXPECT_EQ("", advance(seconds(5)));
    EXPECT_EQ("unregister client: 600\n", deliver(registerRequest("600", 5105, ";expires=0"), 5105).console);
    EXPECT_EQ("", deliver(registerRequest("200", 5103, ";expires=40", "", 2), 5103).console);

    EXPECT_EQ("Registration expired: 100\n", advance(seconds(5)));
    // Runs from 10 s to 20 s, the end that 200 had before its refresh. The next step, to 35 s,
    // passes 25 s, the end of the signed-out 600. Neither may write a line, so an end that was
    // replaced or removed must have no effect.
    EXPECT_EQ("", advance(seconds(10)));
    EXPECT_EQ("Registration expired: 300\n", advance(seconds(15)));
    EXPECT_EQ("Registration expired: 400\n", advance(seconds(5)));
    // A tick that comes late ends everything due, earliest first.
    EXPECT_EQ("Registration expired: 200\nRegistration expired: 500\n", advance(seconds(60)));
    EXPECT_EQ("", advance(seconds(3600)));
}

TEST_F(HandlerTest, TheSameDeviceMovesALiveRegistrationAndAnyoneElseIsRefusedAtTheirOwnAddress) {
    // The +sip.instance parameter of a Contact names the device itself, so it can show that a
    // REGISTER from another host comes from the same phone.
    const std::string instance = ";+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\"";
    const std::string otherInstance = ";+sip.instance=\"<urn:uuid:11111111-0000-1000-8000-000A95A0E128>\"";
    const std::string refusedLine = "Registration refused: 100 is registered from another address\n";
    struct Row {
        const char* name;
        std::string firstParams;  // of the REGISTER that made the registration
        Peer from;
        std::string params;  // of the later REGISTER
        const char* startLine;
        std::string console;
        // Both flags false stand for a refusal, which leaves 100 at port 5070; no row sets both.
        bool moves;       // 100 is then registered at `from`
        bool signsOut;    // 100 is then not registered
    };
    // A later REGISTER is accepted for one of two reasons: it comes from the same IP address,
    // whatever the port, or it carries the same instance, whatever the host, with the parameter's
    // name compared without regard to case. The refused rows have neither. An instance on one side
    // alone is no match, and an equal port on another host does not help.
    const std::vector<Row> rows = {
        {"same host, other port", "", phone(5090), "", "SIP/2.0 200 OK", "Client moved: 100\n", true, false},
        {"same host, other port, signs out", "", phone(5090), ";expires=0", "SIP/2.0 200 OK",
         "unregister client: 100\n", false, true},
        {"same instance from another host", instance, Peer{"127.0.0.2", 5070}, instance, "SIP/2.0 200 OK",
         "Client moved: 100\n", true, false},
        {"same instance in capitals of the name", instance, Peer{"127.0.0.2", 5070},
         ";+SIP.INSTANCE=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\"", "SIP/2.0 200 OK",
         "Client moved: 100\n", true, false},
        {"same instance from another host signs out", instance, Peer{"127.0.0.2", 5071},
         instance + ";expires=0", "SIP/2.0 200 OK", "unregister client: 100\n", false, true},
        {"another host, same port", "", Peer{"127.0.0.2", 5070}, "", "SIP/2.0 403 Forbidden", refusedLine,
         false, false},
        {"another host signs out", "", Peer{"127.0.0.2", 5070}, ";expires=0", "SIP/2.0 403 Forbidden",
         refusedLine, false, false},
        {"another host with another instance", instance, Peer{"127.0.0.2", 5070}, otherInstance,
         "SIP/2.0 403 Forbidden", refusedLine, false, false},
        {"another host with an instance, the registration had none", "", Peer{"127.0.0.2", 5070}, instance,
         "SIP/2.0 403 Forbidden", refusedLine, false, false},
        {"another host without the registration's instance", instance, Peer{"127.0.0.2", 5070}, "",
         "SIP/2.0 403 Forbidden", refusedLine, false, false},
    };
    for (const Row& row : rows) {
        restart();
        // A bystander that must never get a reply, and outlives the test.
        ASSERT_EQ("New Client: 200\n", deliver(registerRequest("200", 5080, ";expires=100000"), 5080).console);
        const Handled first = deliver(registerRequest("100", 5070, row.firstParams + ";expires=60"), 5070);
        ASSERT_EQ("New Client: 100\n", first.console) << row.name;
        // Half of the first 60 s is gone when the later REGISTER arrives. A lifetime left alone
        // therefore ends 30 s after it and a newly granted one 3600 s after it, which the last
        // checks of the loop tell apart.
        advance(std::chrono::seconds(30));

        const Handled handled = deliver(registerRequest("100", row.from.port, row.params), row.from);
        EXPECT_EQ(row.console, handled.console) << row.name;
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        // Every answer goes to the sender, never to the registered phone.
        EXPECT_EQ(row.from, handled.sent[0].to) << row.name;
        // A sign-out's line follows its reply; the other lines come first.
        EXPECT_EQ(row.signsOut ? "" : row.console, handled.sent[0].consoleBefore) << row.name;
        const std::string tag = toTag(handled.sent[0].text);
        EXPECT_TRUE(isServerTag(tag)) << row.name << "\n" << handled.sent[0].text;
        // The REGISTER rewritten as the 200 OK would be; "received" names
        // the sender's address.
        const bool zero = row.params.find(";expires=0") != std::string::npos;
        // Expires follows the request and not the outcome: a refused sign-out carries "Expires: 0"
        // in its 403 as well, so signsOut could not be used here.
        std::string expected =
            registerReply("100", row.from.port, 5060, tag, row.startLine, zero ? "Expires: 0" : "Expires: 3600");
        const std::string received = ";received=127.0.0.1\r\n";
        expected.replace(expected.find(received), received.size(), ";received=" + row.from.ip + "\r\n");
        EXPECT_EQ(expected, handled.sent[0].text) << row.name;

        // Where 100 is now.
        const Handled later = deliver(subscribe(), phone(5099));
        // The probe comes from port 5099, which belongs to no phone of this test. The destination
        // of the answer thus shows where 100 is registered, with no chance of mixing it up with
        // the sender.
        ASSERT_EQ(1u, later.sent.size()) << row.name;
        if (row.signsOut) {
            EXPECT_TRUE(startsWith(later.sent[0].text, "SIP/2.0 404 Not Found\r\n")) << row.name;
        } else {
            EXPECT_EQ(row.moves ? row.from : phone(5070), later.sent[0].to) << row.name;
        }
        // A refused REGISTER left the lifetime as it was; a move granted a new one.
        if (!row.signsOut) {
            EXPECT_EQ(row.moves ? "" : "Registration expired: 100\n", advance(std::chrono::seconds(30)))
                << row.name;
            // Another 3569 s lead to 3599 s after the later REGISTER, so the hour of a moved
            // registration ends with the second that follows. A refused row has lapsed already and
            // has nothing more to write. The 100000 s of 200 keep it silent through all of this,
            // which the empty texts rely on.
            EXPECT_EQ("", advance(std::chrono::seconds(3600 - 31))) << row.name;
            EXPECT_EQ(row.moves ? "Registration expired: 100\n" : "", advance(std::chrono::seconds(1)))
                << row.name;
        }
    }
}

TEST_F(HandlerTest, RegistryCapRefusesNewNumbersOnly) {
    // The first limit, 2, is the one that 100 and 200 fill here.
    restart(RequestHandler::Limits{2, 10});
    registerPhone("100", 5070);
    registerPhone("200", 5080);

    // Full: a new number is refused with the REGISTER rewritten as a 503.
    const Handled refused = deliver(registerRequest("300", 5090), 5090);
    // A refusal for lack of room writes nothing, unlike one for a foreign address, which has its
    // own console line.
    EXPECT_EQ("", refused.console);
    ASSERT_EQ(1u, refused.sent.size());
    EXPECT_EQ(phone(5090), refused.sent[0].to);
    const std::string tag = toTag(refused.sent[0].text);
    EXPECT_TRUE(isServerTag(tag)) << refused.sent[0].text;
    EXPECT_EQ(registerReply("300", 5090, 5060, tag, "SIP/2.0 503 Service Unavailable"),
              refused.sent[0].text);
    // A registration that moves keeps its place.
    EXPECT_EQ("Client moved: 200\n", deliver(registerRequest("200", 5081), 5081).console);
    // The move of 200 freed no place, so 300 is still turned away. With no check of the count
    // before it, at(0) is used because it throws on an empty list where an index would read past
    // the end.
    EXPECT_TRUE(startsWith(deliver(registerRequest("300", 5090), 5090).sent.at(0).text,
                           "SIP/2.0 503 Service Unavailable\r\n"));
    // It is not registered: its unregistration is the usual 404.
    const Handled gone = deliver(registerRequest("300", 5090, ";expires=0"), 5090);
    EXPECT_EQ("unregister client: 300\n", gone.console);
    ASSERT_EQ(1u, gone.sent.size());
    EXPECT_TRUE(startsWith(gone.sent[0].text, "SIP/2.0 404 Not Found\r\n"));

    // Registered numbers re-register and unregister as before, and the room
    // an unregistration frees is taken by the next new number.
    const Handled again = deliver(registerRequest("100", 5070), 5070);
    EXPECT_EQ("", again.console);
    ASSERT_EQ(1u, again.sent.size());
    EXPECT_EQ(phone(5070), again.sent[0].to);
    EXPECT_TRUE(startsWith(again.sent[0].text, "SIP/2.0 200 OK\r\n"));
    // Sent from 5081, the address the move above gave to 200.
    const Handled off = deliver(registerRequest("200", 5081, ";expires=0"), 5081);
    EXPECT_EQ("unregister client: 200\n", off.console);
    ASSERT_EQ(1u, off.sent.size());
    EXPECT_TRUE(startsWith(off.sent[0].text, "SIP/2.0 200 OK\r\n"));
    registerPhone("300", 5090);

    // A lapsed registration frees its place too.
    EXPECT_TRUE(startsWith(deliver(registerRequest("400", 5095), 5095).sent.at(0).text,
                           "SIP/2.0 503 Service Unavailable\r\n"));
    // No time has passed since the start, so 100 and 300 end at the same moment. Both lines must
    // come from this one step, and the expected text fixes their order as well.
    EXPECT_EQ("Registration expired: 100\nRegistration expired: 300\n", advance(std::chrono::hours(1)));
    registerPhone("400", 5095);
}

TEST_F(HandlerTest, SubscribeIsAnsweredWithTenLinesByTheDeliveryRule) {
    struct Row {
        const char* name;
        bool registered;
        uint16_t fromPort;
        std::string contactLine;
        const char* startLine;
        uint16_t toPort;
    };
    // What counts is whether 100 is registered, not where the text came from. Sent from 5099, the
    // reply goes to the registered port 5070 in the second row and back to 5099 in the last. A
    // request without a Contact line gets a reply without one.
    const std::vector<Row> rows = {
        {"registered subscriber", true, 5070, PHONE_CONTACT, "SIP/2.0 200 OK", 5070},
        {"registered number from another port", true, 5099, PHONE_CONTACT, "SIP/2.0 200 OK", 5070},
        {"without a Contact line", true, 5070, "", "SIP/2.0 200 OK", 5070},
        {"unregistered subscriber", false, 5099, PHONE_CONTACT, "SIP/2.0 404 Not Found", 5099},
    };
    for (const Row& row : rows) {
        restart();
        registerPhone("200", 5080);  // a bystander that must never get the reply
        if (row.registered) {
            registerPhone("100", 5070);
        }
        const Handled handled = deliver(subscribe(row.contactLine), row.fromPort);
        EXPECT_EQ("", handled.console) << row.name;
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        EXPECT_EQ(phone(row.toPort), handled.sent[0].to) << row.name;
        const std::string tag = toTag(handled.sent[0].text);
        EXPECT_TRUE(isServerTag(tag)) << row.name << ": tag '" << tag << "'";
        EXPECT_EQ(subscribeReply(row.startLine, tag, row.contactLine), handled.sent[0].text) << row.name;
    }
}

TEST_F(HandlerTest, SubscribeReplyWhoseTagSpellsAHeaderNameKeepsThatTag) {
    registerPhone("100", 5070);

    // Find a seed whose first tag puts "Via" or "From" into the To line.
    unsigned seed = 0;
    std::string nameTag;
    // The same seed gives the same IDs, so a seed found here can be used again below. The loop
    // stops at the first hit, as nameTag is then no longer empty, and its upper limit lets the
    // test fail with a message instead of searching on.
    for (unsigned s = 1; s <= 5'000'000 && nameTag.empty(); ++s) {
        IDGen::seed(s);
        // This must be the first ID after seeding and have the length the handler uses for its To
        // tags; otherwise the tag found here would not be the one in the reply.
        const std::string tag = IDGen::GenerateID(9);
        if (tag.find("Via") != std::string::npos || tag.find("From") != std::string::npos) {
            seed = s;
            nameTag = tag;
        }
    }
    ASSERT_FALSE(nameTag.empty()) << "no seed gives a tag with Via or From";

    // A header is found by its name, so the To line stays the To line.
    IDGen::seed(seed);
    // The search has used up IDs, so the second seeding takes the generator back to the start and
    // makes nameTag the next one. Nothing that draws an ID may come between it and this call.
    // registerPhone() runs before the search for that reason, as its reply needs a tag too.
    const Handled handled = deliver(subscribe(), 5070);
    ASSERT_EQ(1u, handled.sent.size()) << "seed " << seed << " tag " << nameTag;
    EXPECT_EQ(phone(5070), handled.sent[0].to);
    EXPECT_EQ(subscribeReply("SIP/2.0 200 OK", nameTag), handled.sent[0].text);
    // The comparison above covers writing the reply. Parsing it again covers reading a To line
    // that has "Via" or "From" inside its tag.
    const auto reparsed = factory.createMessage(handled.sent[0].text, {});
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=" + nameTag, (*reparsed)->getTo());
}

// A request of 100 to the server itself or to 200, as phones send them.
std::string request(const std::string& startLine, const std::string& method,
                    const std::string& toLine = "To: <sip:200@127.0.0.1>",
                    const std::string& contactLine = "Contact: <sip:100@127.0.0.1:5070>\r\n") {
    // toLine comes without its CRLF but contactLine with it, so that an empty contactLine leaves
    // no blank line behind, which would end the headers too soon.
    return startLine + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKopt1\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:100@127.0.0.1>;tag=o100\r\n" +
           toLine + "\r\n"
           "Call-ID: keepalive@127.0.0.1\r\n"
           "CSeq: 7 " + method + "\r\n" +
           contactLine +
           "Accept: application/sdp\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// The server's own answer to request(): exactly these lines.
std::string serverAnswer(const std::string& startLine, const std::string& method,
                         const std::string& toLine) {
    // Unlike the answer to a SUBSCRIBE, this one has an Allow line and neither Contact nor Server,
    // even when the request had a Contact. PUBLISH is not in the Allow list, in keeping with the
    // 405 it gets. toLine must already hold the tag.
    return startLine + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKopt1;received=127.0.0.1\r\n"
           "From: <sip:100@127.0.0.1>;tag=o100\r\n" +
           toLine + "\r\n"
           "Call-ID: keepalive@127.0.0.1\r\n"
           "CSeq: 7 " + method + "\r\n"
           "Allow: INVITE, ACK, CANCEL, BYE, REGISTER, SUBSCRIBE, OPTIONS, UPDATE, INFO, REFER, NOTIFY, "
           "MESSAGE, PRACK\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

TEST_F(HandlerTest, OptionsToTheServerAndPublishAreAnsweredByTheServer) {
    struct Row {
        const char* name;
        bool registered;  // is the sender, 100, registered
        std::string text;
        const char* startLine;
        const char* method;
    };
    const std::string toServer = "To: <sip:127.0.0.1:5060>";
    // For OPTIONS the request line decides: its URI names no number, so the server answers even
    // where the To line names 200. PUBLISH gets its 405 whether the URI names the sender's own
    // number or another.
    const std::vector<Row> rows = {
        {"OPTIONS to the server", true, request("OPTIONS sip:127.0.0.1:5060 SIP/2.0", "OPTIONS", toServer),
         "SIP/2.0 200 OK", "OPTIONS"},
        {"OPTIONS from an unregistered phone", false,
         request("OPTIONS sip:127.0.0.1 SIP/2.0", "OPTIONS", toServer, ""), "SIP/2.0 200 OK", "OPTIONS"},
        {"OPTIONS whose To names a number", true,
         request("OPTIONS sip:127.0.0.1:5060;transport=udp SIP/2.0", "OPTIONS"), "SIP/2.0 200 OK", "OPTIONS"},
        {"PUBLISH to its own number", true, request("PUBLISH sip:100@127.0.0.1 SIP/2.0", "PUBLISH",
                                                    "To: <sip:100@127.0.0.1>"),
         "SIP/2.0 405 Method Not Allowed", "PUBLISH"},
        {"PUBLISH from an unregistered phone", false,
         request("PUBLISH sip:200@127.0.0.1 SIP/2.0", "PUBLISH"), "SIP/2.0 405 Method Not Allowed", "PUBLISH"},
    };
    for (const Row& row : rows) {
        restart();
        registerPhone("200", 5080);  // a bystander that must never get it
        if (row.registered) {
            // Registered at 5090 while the request comes from 5070, so that the two possible
            // destinations differ. A SUBSCRIBE would be answered at the registered address; these
            // must be answered at 5070.
            registerPhone("100", 5090);
        }
        const Handled handled = deliver(row.text, 5070);
        EXPECT_EQ("", handled.console) << row.name;
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        // To the sender's address, registered elsewhere or not at all.
        EXPECT_EQ(phone(5070), handled.sent[0].to) << row.name;
        const std::string tag = toTag(handled.sent[0].text);
        EXPECT_TRUE(isServerTag(tag)) << row.name << ": tag '" << tag << "'";
        const size_t to = row.text.find("\r\nTo: ") + 2;
        const std::string toLine = row.text.substr(to, row.text.find("\r\n", to) - to);
        EXPECT_EQ(serverAnswer(row.startLine, row.method, toLine + ";tag=" + tag), handled.sent[0].text)
            << row.name;
    }
}

TEST_F(HandlerTest, OptionsWithinADialogKeepsItsToTag) {
    const std::string toLine = "To: <sip:127.0.0.1:5060>;tag=abc123";
    const Handled handled = deliver(request("OPTIONS sip:127.0.0.1:5060 SIP/2.0", "OPTIONS", toLine), 5070);
    ASSERT_EQ(1u, handled.sent.size());
    // The expected To line is the one sent, with abc123 as its only tag. A phone matches an answer
    // to its dialog by that tag, so a new or second one would break the match.
    EXPECT_EQ(serverAnswer("SIP/2.0 200 OK", "OPTIONS", toLine), handled.sent[0].text);
}

TEST_F(HandlerTest, TextsThatAreNeitherRequestNorResponseAreIgnored) {
    // With both numbers registered, a text taken for a message by mistake would have somewhere to
    // go and would show up in sent. The headers are the same well-formed ones in all rows, which
    // leaves the start line as the reason for being ignored.
    registerPhone("100", 5070);
    registerPhone("200", 5080);
    const auto from100To200 = [](const std::string& startLine, const std::string& method) {
        return startLine + "\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKign1\r\n"
               "From: <sip:100@127.0.0.1>;tag=i100\r\n"
               "To: <sip:200@127.0.0.1>\r\n"
               "Call-ID: ignored@127.0.0.1\r\n"
               "CSeq: 1 " + method + "\r\n"
               "Contact: <sip:100@127.0.0.1:5070>\r\n"
               "Content-Length: 0\r\n"
               "\r\n";
    };
    struct Row {
        const char* name;
        std::string text;
    };
    // A status line needs SIP/2.0 and a code of three digits. A request line needs a method, a URI
    // and SIP/2.0 with single blanks between them: one blank more inside the URI gives a fourth
    // part, and two in a row give an empty URI. The slash in NOT/IFY is not allowed in a token.
    const std::vector<Row> rows = {
        {"four-digit code", from100To200("SIP/2.0 2000 OK", "INVITE")},
        {"two-digit code", from100To200("SIP/2.0 20 OK", "INVITE")},
        {"status line without code", from100To200("SIP/2.0", "INVITE")},
        {"other protocol version", from100To200("SIP/3.0 200 OK", "INVITE")},
        {"request line without version", from100To200("NOTIFY sip:200@127.0.0.1", "NOTIFY")},
        {"request line of another version", from100To200("NOTIFY sip:200@127.0.0.1 SIP/3.0", "NOTIFY")},
        {"request line with a blank in the URI", from100To200("NOTIFY sip:200@ 127.0.0.1 SIP/2.0", "NOTIFY")},
        {"method that is no token", from100To200("NOT/IFY sip:200@127.0.0.1 SIP/2.0", "NOTIFY")},
        {"empty URI", from100To200("NOTIFY  SIP/2.0", "NOTIFY")},
    };
    // No restart between rows, as an ignored text must leave nothing behind. The rows share one
    // Call-ID, so a session opened by any of them would be found by the check at the end of the
    // loop.
    for (const Row& row : rows) {
        const Handled handled = deliver(row.text, 5070);
        EXPECT_EQ("", handled.console) << row.name;
        EXPECT_TRUE(handled.sent.empty()) << row.name;
        EXPECT_EQ("none", sessionState("Call-ID: ignored@127.0.0.1")) << row.name;
    }
}

}  // namespace
