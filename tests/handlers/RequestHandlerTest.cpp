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

const std::string PHONE_CONTACT = "Contact: <sip:100@127.0.0.1:5070>\r\n";

// A SUBSCRIBE of 100 for its message summary; contactLine is a whole line
// with CRLF, or "" for none.
std::string subscribe(const std::string& contactLine = PHONE_CONTACT) {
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
    return startLine + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKsub1;received=127.0.0.1\r\n"
           "From: <sip:100@127.0.0.1>;tag=s100\r\n"
           "To: <sip:100@127.0.0.1>;tag=" + tag + "\r\n"
           "Call-ID: sub-100@127.0.0.1\r\n"
           "CSeq: 20 SUBSCRIBE\r\n" +
           (contactLine.empty() ? "\r\n" : contactLine) +
           "Server: Sip server\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

TEST_F(HandlerTest, FirstRegisterIsAnsweredWithTheRequestRewrittenAsOk) {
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
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ("New Client: 100\n", handled.sent[0].consoleBefore);
    EXPECT_EQ((Peer{"127.0.0.2", 5070}), handled.sent[0].to);
    const std::string tag = toTag(handled.sent[0].text);
    EXPECT_TRUE(isServerTag(tag)) << "tag '" << tag << "'";
    // "received" names the server, not the phone.
    EXPECT_EQ("SIP/2.0 200 OK\r\n"
              "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK3f9a1;received=127.0.0.1\r\n"
              "Max-Forwards: 70\r\n"
              "From: \"Desk\" <sip:100@127.0.0.1>;tag=8a7c1\r\n"
              "To: \"Desk\" <sip:100@127.0.0.1>;tag=" + tag + "\r\n"
              "Call-ID: 5b2f8e01@127.0.0.2\r\n"
              "CSeq: 1 REGISTER\r\n"
              "Contact: <sip:100@127.0.0.1:5060;transport=UDP>\r\n"
              "User-Agent: Desk phone 1.0\r\n"
              "Allow: INVITE, ACK, CANCEL, BYE\r\n"
              "Content-Length: 0\r\n"
              "\r\n",
              handled.sent[0].text);
}

TEST_F(HandlerTest, SecondRegisterFromAnotherAddressIsAnsweredAtTheFirst) {
    registerPhone("100", 5070);
    const Handled handled = deliver(registerRequest("100", 5090), 5090);
    EXPECT_EQ("", handled.console);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ(phone(5070), handled.sent[0].to);
    EXPECT_TRUE(startsWith(handled.sent[0].text, "SIP/2.0 200 OK\r\n")) << handled.sent[0].text;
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
    ASSERT_EQ(1u, later.sent.size());
    EXPECT_TRUE(startsWith(later.sent[0].text, "SIP/2.0 404 Not Found\r\n")) << later.sent[0].text;
    // ... and it can register again from elsewhere.
    registerPhone("100", 5090);
}

TEST_F(HandlerTest, UnregistrationFromAnotherAddressLeavesTheRegistration) {
    struct Row {
        const char* name;
        Peer from;
    };
    const std::vector<Row> rows = {
        {"same host, other port", phone(5090)},
        {"other host, same port", Peer{"127.0.0.2", 5070}},
    };
    for (const Row& row : rows) {
        restart();
        registerPhone("100", 5070);
        const Handled handled = deliver(registerRequest("100", row.from.port, ";expires=0"), row.from);
        EXPECT_EQ("", handled.console) << row.name;
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        EXPECT_EQ(phone(5070), handled.sent[0].to) << row.name;
        EXPECT_TRUE(startsWith(handled.sent[0].text, "SIP/2.0 200 OK\r\n")) << row.name;

        // Still registered at the first address.
        const Handled later = deliver(subscribe(), row.from);
        ASSERT_EQ(1u, later.sent.size()) << row.name;
        EXPECT_EQ(phone(5070), later.sent[0].to) << row.name;
        EXPECT_TRUE(startsWith(later.sent[0].text, "SIP/2.0 200 OK\r\n")) << row.name;
        // The phone itself can still leave.
        EXPECT_EQ("unregister client: 100\n",
                  deliver(registerRequest("100", 5070, ";expires=0"), 5070).console)
            << row.name;
    }
}

TEST_F(HandlerTest, UnregistrationOfAnUnknownNumberComesBackAsNotFound) {
    const Handled handled = deliver(registerRequest("300", 5090, ";expires=0"), 5090);
    EXPECT_EQ("unregister client: 300\n", handled.console);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ("", handled.sent[0].consoleBefore);
    EXPECT_EQ(phone(5090), handled.sent[0].to);
    const std::string tag = toTag(handled.sent[0].text);
    EXPECT_TRUE(isServerTag(tag)) << "tag '" << tag << "'";
    EXPECT_EQ(registerReply("300", 5090, 5060, tag, "SIP/2.0 404 Not Found"),
              handled.sent[0].text);
}

TEST_F(HandlerTest, UnregistrationInEveryFormOfTheRfc) {
    // contact is the whole Contact line with CRLF, or "" for the usual one
    // with contactParams.
    struct Row {
        const char* name;
        const char* contactParams;
        const char* extraHeaders;
        bool unregisters;
        std::string contact;
    };
    const std::vector<Row> rows = {
        {"expires=0", ";expires=0", "", true, ""},
        {"expires=05", ";expires=05", "", true, ""},
        {"expires=0 after other parameters", ";q=0.8;expires=0", "", true, ""},
        {"Expires header 0, no expires parameter", "", "Expires: 0\r\n", true, ""},
        {"Expires header 0 with blanks", "", "Expires :  0 \r\n", true, ""},
        {"Expires header 00", ";q=0.5", "Expires: 00\r\n", true, ""},
        {"Contact * with Expires 0", "", "Expires: 0\r\n", true, "Contact: *\r\n"},
        {"Contact expires=3600 wins over Expires header 0", ";expires=3600", "Expires: 0\r\n", false, ""},
        {"Contact expires=0 wins over Expires header 3600", ";expires=0", "Expires: 3600\r\n", true, ""},
        {"Expires header 3600", "", "Expires: 3600\r\n", false, ""},
        {"Expires header 0 in another header's name", "", "Min-Expires: 0\r\n", false, ""},
        {"Expires header without a value", "", "Expires:\r\n", false, ""},
        {"upper-case EXPIRES=0", ";EXPIRES=0", "", false, ""},
        {"expires=10", ";expires=10", "", false, ""},
    };
    for (const Row& row : rows) {
        restart();
        registerPhone("100", 5070);
        std::string request = registerRequest("100", 5070, row.contactParams, row.extraHeaders);
        if (!row.contact.empty()) {
            const size_t line = request.find("Contact: ");
            request.replace(line, request.find("\r\n", line) + 2 - line, row.contact);
        }
        const Handled handled = deliver(request, 5070);
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        EXPECT_EQ(phone(5070), handled.sent[0].to) << row.name;
        EXPECT_TRUE(startsWith(handled.sent[0].text, "SIP/2.0 200 OK\r\n")) << row.name;
        EXPECT_EQ(row.unregisters ? "unregister client: 100\n" : "", handled.console) << row.name;
        // Registered or not: a REGISTER of another phone shows it.
        const Handled again = deliver(registerRequest("100", 5071), 5071);
        EXPECT_EQ(row.unregisters ? "New Client: 100\n" : "", again.console) << row.name;
    }
}

TEST_F(HandlerTest, UnregistrationByHeaderOnlyFromTheRegisteredAddress) {
    registerPhone("100", 5070);
    for (const char* contact : {"Contact: <sip:100@127.0.0.1:5071>\r\n", "Contact: *\r\n"}) {
        std::string request = registerRequest("100", 5071, "", "Expires: 0\r\n");
        const size_t line = request.find("Contact: ");
        request.replace(line, request.find("\r\n", line) + 2 - line, contact);
        const Handled handled = deliver(request, 5071);
        EXPECT_EQ("", handled.console) << contact;
        ASSERT_EQ(1u, handled.sent.size()) << contact;
        // The reply goes to the registered phone, which stays registered.
        EXPECT_EQ(phone(5070), handled.sent[0].to) << contact;
    }
    const Handled same = deliver(registerRequest("100", 5070, "", "Expires: 0\r\n"), 5070);
    EXPECT_EQ("unregister client: 100\n", same.console);
}

TEST_F(HandlerTest, RegistryCapRefusesNewNumbersOnly) {
    restart(RequestHandler::Limits{2, 10});
    registerPhone("100", 5070);
    registerPhone("200", 5080);

    // Full: a new number is refused with the REGISTER rewritten as a 503.
    const Handled refused = deliver(registerRequest("300", 5090), 5090);
    EXPECT_EQ("", refused.console);
    ASSERT_EQ(1u, refused.sent.size());
    EXPECT_EQ(phone(5090), refused.sent[0].to);
    const std::string tag = toTag(refused.sent[0].text);
    EXPECT_TRUE(isServerTag(tag)) << refused.sent[0].text;
    EXPECT_EQ(registerReply("300", 5090, 5060, tag, "SIP/2.0 503 Service Unavailable"),
              refused.sent[0].text);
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
    const Handled off = deliver(registerRequest("200", 5080, ";expires=0"), 5080);
    EXPECT_EQ("unregister client: 200\n", off.console);
    ASSERT_EQ(1u, off.sent.size());
    EXPECT_TRUE(startsWith(off.sent[0].text, "SIP/2.0 200 OK\r\n"));
    registerPhone("300", 5090);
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

TEST_F(HandlerTest, SubscribeReplyWhoseTagWouldNotParseGetsAnotherTag) {
    registerPhone("100", 5070);

    // Find a seed whose first tag puts "Via" or "From" into the To line.
    unsigned seed = 0;
    std::string badTag;
    for (unsigned s = 1; s <= 5'000'000 && badTag.empty(); ++s) {
        std::srand(s);
        const std::string tag = IDGen::GenerateID(9);
        if (tag.find("Via") != std::string::npos || tag.find("From") != std::string::npos) {
            seed = s;
            badTag = tag;
        }
    }
    ASSERT_FALSE(badTag.empty()) << "no seed gives a tag with Via or From";
    // With that tag the reply would be refused by the parser.
    EXPECT_FALSE(factory.createMessage(subscribeReply("SIP/2.0 200 OK", badTag), {}).has_value()) << badTag;

    std::srand(seed);
    const Handled handled = deliver(subscribe(), 5070);
    EXPECT_EQ("", handled.console);
    ASSERT_EQ(1u, handled.sent.size()) << "seed " << seed << " tag " << badTag;
    EXPECT_EQ(phone(5070), handled.sent[0].to);
    const std::string tag = toTag(handled.sent[0].text);
    EXPECT_TRUE(isServerTag(tag)) << "tag '" << tag << "'";
    EXPECT_EQ(std::string::npos, tag.find("Via")) << tag;
    EXPECT_EQ(std::string::npos, tag.find("From")) << tag;
    EXPECT_EQ(subscribeReply("SIP/2.0 200 OK", tag), handled.sent[0].text);
    EXPECT_TRUE(factory.createMessage(handled.sent[0].text, {}).has_value());
}

// A request of 100 to the server itself or to 200, as phones send them.
std::string request(const std::string& startLine, const std::string& method,
                    const std::string& toLine = "To: <sip:200@127.0.0.1>",
                    const std::string& contactLine = "Contact: <sip:100@127.0.0.1:5070>\r\n") {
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
    EXPECT_EQ(serverAnswer("SIP/2.0 200 OK", "OPTIONS", toLine), handled.sent[0].text);
}

TEST_F(HandlerTest, TextsThatAreNeitherRequestNorResponseAreIgnored) {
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
    for (const Row& row : rows) {
        const Handled handled = deliver(row.text, 5070);
        EXPECT_EQ("", handled.console) << row.name;
        EXPECT_TRUE(handled.sent.empty()) << row.name;
        EXPECT_EQ("none", sessionState("Call-ID: ignored@127.0.0.1")) << row.name;
    }
}

}  // namespace
