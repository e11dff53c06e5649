// REGISTERs at the edges of the registrar's rules, through the handler: a
// phone that comes back from the same address as a new device (a factory
// reset gives it a new +sip.instance), one device's instance sent from
// another device's address, and Contact lists of more than one contact
// (RFC 3261 §10.3 step 6): "*" beside anything else is refused, and each
// contact changes only the registration it names.

#include "DigestTexts.h"
#include "HandlerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvalin_test {
namespace {

// Number 100's devices, each on its own address, and the caller, 200.
const Peer DESK{"127.0.0.1", 5071};
const Peer LAPTOP{"127.0.0.2", 5072};
const Peer TABLET{"127.0.0.3", 5073};
const Peer CALLER{"127.0.0.1", 5080};

const std::string RESET = ";+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-00000000f001>\"";
const std::string DESK_ID = ";+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-00000000de5c>\"";
const std::string LAPTOP_ID = ";+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-0000000001a9>\"";

std::string startLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// Every Contact line of text's header, in order.
std::vector<std::string> contactLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t begin = text.find("\r\n") + 2; begin < text.size();) {
        const size_t end = text.find("\r\n", begin);
        if (end == std::string::npos || end == begin) {
            break;
        }
        const std::string line = text.substr(begin, end - begin);
        if (startsWith(line, "Contact:")) {
            lines.push_back(line);
        }
        begin = end + 2;
    }
    return lines;
}

// The Contact line the server's 200 OK lists a device of 100 with, after a
// registration of 3600 seconds made at the test's start.
std::string listed(const Peer& device, const std::string& instance = "", int expires = 3600) {
    return "Contact: <sip:100@" + device.ip + ":" + std::to_string(device.port) + ">;expires=" +
           std::to_string(expires) + instance;
}

// One REGISTER of 100: from where, with which Contact parameters (after
// the sender's own URI) or, when contacts is not empty, with these Contact
// lines instead; further header lines (with CRLF).
struct Register {
    Peer from;
    std::string params;
    std::string contacts;
    std::string headers;
};

class RegisterEdgeTest : public HandlerTest {
protected:
    // A handler without registrations; with passwords, 100 and 200 have one.
    void fresh(bool passwords) {
        restart();
        if (passwords) {
            testing::internal::CaptureStdout();
            handler->usePasswords(TEST_REALM, {{"100", md5Hex("100:" + TEST_REALM + ":pw100")},
                                               {"200", md5Hex("200:" + TEST_REALM + ":pw200")}});
            testing::internal::GetCapturedStdout();
        }
    }

    // A REGISTER of number, through its challenge when one comes: what the
    // last REGISTER drew.
    Handled registerFrom(const std::string& number, const Register& request) {
        const auto text = [&](const std::string& credentials, long cseq) {
            const std::string plain =
                registerRequest(number, request.from.port, request.params, credentials + request.headers, cseq);
            return request.contacts.empty() ? plain : withLine(plain, "Contact:", request.contacts);
        };
        const Handled first = deliver(text("", 1), request.from);
        if (first.sent.size() != 1 || startLine(first.sent[0].text) != "SIP/2.0 401 Unauthorized") {
            return first;
        }
        const std::string credentials =
            "Authorization: " +
            digestValue(DigestAnswer{number, "pw" + number, "REGISTER", "sip:127.0.0.1",
                                     challengeNonce(first.sent[0].text), TEST_REALM, "00000001"}) +
            "\r\n";
        return deliver(text(credentials, 2), request.from);
    }

    // The addresses 200's call to 100 rings, in the order rung (the call
    // through its challenge when one comes); none when the call is refused.
    std::vector<Peer> rung() {
        Handled handled = deliver(invite(CALL, ""), CALLER);
        if (handled.sent.size() == 1 &&
            startLine(handled.sent[0].text) == "SIP/2.0 407 Proxy Authentication Required") {
            const std::string credentials =
                "Proxy-Authorization: " +
                digestValue(DigestAnswer{"200", "pw200", "INVITE", "sip:100@127.0.0.1",
                                         challengeNonce(handled.sent[0].text), TEST_REALM, "00000001"}) +
                "\r\n";
            handled = deliver(invite(CALL, "", credentials), CALLER);
        }
        std::vector<Peer> devices;
        for (const Sent& sent : handled.sent) {
            if (startLine(sent.text) == "INVITE sip:100@127.0.0.1 SIP/2.0") {
                devices.push_back(sent.to);
            }
        }
        return devices;
    }

    // 100's devices as listed, each registered in turn (the first as the
    // number's first registration), and 200 on its phone.
    void registerAll(const std::vector<Register>& devices, const std::string& name) {
        for (const Register& device : devices) {
            const Handled handled = registerFrom("100", device);
            ASSERT_EQ(1u, handled.sent.size()) << name << ": " << device.from;
            ASSERT_EQ("SIP/2.0 200 OK", startLine(handled.sent[0].text)) << name << ": " << device.from;
        }
        ASSERT_EQ("New Client: 200\n", registerFrom("200", Register{CALLER, "", "", ""}).console) << name;
    }

    static inline const Call CALL{"edge", "200", "100", 5080, 5071};
};

// A device is known by its +sip.instance, else by its address. A new
// instance from a device's address is a new device in that one's place (a
// desk phone reset to its factory settings); another device's instance from
// it moves that device there, and the one that was there goes. Either way
// every REGISTER has its 200 OK, each address holds one device, and the
// lines count the devices as they are.
TEST_F(RegisterEdgeTest, ANewInstanceFromAKnownAddressTakesThatAddresssPlace) {
    const struct {
        const char* name;
        std::vector<Register> before;
        Register request;
        std::string console;
        // The reply's Contact lines: the devices with two or more, else the
        // server's.
        std::vector<std::string> contacts;
        std::vector<Peer> rung;
        // A REGISTER from elsewhere with the instance now at the desk's
        // address, and the line it draws: that device is known by it.
        Register elsewhere;
        std::string elsewhereLine;
    } cases[] = {
        {"the only device, without an instance, reset",
         {{DESK, "", "", ""}},
         {DESK, RESET, "", ""},
         "New device: 100 at 127.0.0.1:5071 (1 device)\n",
         {serverContact("100", SERVER_PORT)},
         {DESK},
         {Peer{"127.0.0.9", 5090}, RESET, "", ""},
         "Client moved: 100\n"},
        {"the only device, with an instance, reset",
         {{DESK, DESK_ID, "", ""}},
         {DESK, RESET, "", ""},
         "New device: 100 at 127.0.0.1:5071 (1 device)\n",
         {serverContact("100", SERVER_PORT)},
         {DESK},
         {Peer{"127.0.0.9", 5090}, RESET, "", ""},
         "Client moved: 100\n"},
        {"one of two devices reset",
         {{DESK, "", "", ""}, {LAPTOP, "", "", ""}},
         {DESK, RESET, "", ""},
         "Device removed: 100 at 127.0.0.1:5071 (1 device)\n"
         "New device: 100 at 127.0.0.1:5071 (2 devices)\n",
         {listed(DESK, RESET), listed(LAPTOP)},
         {DESK, LAPTOP},
         {Peer{"127.0.0.9", 5090}, RESET, "", ""},
         "Client moved: 100\n"},
        {"the laptop's instance from the desk's address",
         {{DESK, DESK_ID, "", ""}, {LAPTOP, LAPTOP_ID, "", ""}},
         {DESK, LAPTOP_ID, "", ""},
         "Device removed: 100 at 127.0.0.1:5071 (1 device)\n"
         "Client moved: 100\n",
         {serverContact("100", SERVER_PORT)},
         {DESK},
         // The desk phone's own instance is no device of 100's any more.
         {Peer{"127.0.0.9", 5090}, DESK_ID, "", ""},
         "New device: 100 at 127.0.0.9:5090 (2 devices)\n"},
        {"the laptop's instance from the address of a desk phone without one, a tablet beside",
         {{DESK, "", "", ""}, {LAPTOP, LAPTOP_ID, "", ""}, {TABLET, "", "", ""}},
         {DESK, LAPTOP_ID, "", ""},
         "Device removed: 100 at 127.0.0.1:5071 (2 devices)\n"
         "Client moved: 100\n",
         // The laptop's entry, where it was among the devices.
         {listed(DESK, LAPTOP_ID), listed(TABLET)},
         {DESK, TABLET},
         {Peer{"127.0.0.9", 5090}, LAPTOP_ID, "", ""},
         "Client moved: 100\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(true);
        registerAll(c.before, c.name);
        const Handled handled = registerFrom("100", c.request);
        EXPECT_EQ(c.console, handled.console);
        ASSERT_EQ(1u, handled.sent.size());
        EXPECT_EQ(c.request.from, handled.sent[0].to);
        EXPECT_EQ("SIP/2.0 200 OK", startLine(handled.sent[0].text));
        EXPECT_EQ(c.contacts, contactLines(handled.sent[0].text)) << handled.sent[0].text;
        EXPECT_EQ(c.rung, rung());
        // A refresh of the new device is a refresh, and nothing else.
        EXPECT_EQ("", registerFrom("100", c.request).console);
        EXPECT_EQ(c.elsewhereLine, registerFrom("100", c.elsewhere).console);
    }
}

// "*" is all of a REGISTER's Contact list and asks for a lifetime of 0, or
// the REGISTER is refused with 400 and changes nothing; every other contact
// of a list changes the registration it names alone: the sender's own, or
// one of the number's devices at another address.
TEST_F(RegisterEdgeTest, EachContactOfAListChangesOnlyWhatItNames) {
    const std::string refused = "Registration refused: 100 sent Contact * with a lifetime or another contact\n";
    const std::vector<Register> three = {{DESK, "", "", ""}, {LAPTOP, "", "", ""}, {TABLET, "", "", ""}};
    const struct {
        const char* name;
        bool passwords;
        std::vector<Register> before;
        Register request;
        std::string statusLine;
        std::string console;
        // The reply's Contact lines (for a 400 none) and Expires line.
        std::vector<std::string> contacts;
        std::string expires;
        std::vector<Peer> rung;
    } cases[] = {
        {"* with a lifetime",
         true, three,
         {DESK, "", "Contact: *", "Expires: 3600\r\n"},
         "SIP/2.0 400 Bad Request", refused, {}, "", {DESK, LAPTOP, TABLET}},
        {"* with no lifetime at all",
         true, three,
         {DESK, "", "Contact: *", ""},
         "SIP/2.0 400 Bad Request", refused, {}, "", {DESK, LAPTOP, TABLET}},
        {"* beside a contact on its line",
         true, three,
         {DESK, "", "Contact: *, <sip:100@127.0.0.1:5071>", "Expires: 0\r\n"},
         "SIP/2.0 400 Bad Request", refused, {}, "", {DESK, LAPTOP, TABLET}},
        {"* on a line after another contact",
         true, three,
         {DESK, "", "Contact: <sip:100@127.0.0.1:5071>\r\nContact: *", "Expires: 0\r\n"},
         "SIP/2.0 400 Bad Request", refused, {}, "", {DESK, LAPTOP, TABLET}},
        {"* with a lifetime, to a number without a password",
         false, {{DESK, "", "", ""}},
         {DESK, "", "Contact: *", "Expires: 60\r\n"},
         "SIP/2.0 400 Bad Request", refused, {}, "", {DESK}},
        {"* alone with Expires 0",
         true, three,
         {DESK, "", "Contact: *", "Expires: 0\r\n"},
         "SIP/2.0 200 OK", "unregister client: 100\n", {serverContact("100", SERVER_PORT)}, "Expires: 0", {}},
        {"another device with expires=0 and the sender's own in one line",
         true, three,
         {DESK, "", "Contact: <sip:100@127.0.0.2:5072>;expires=0, <sip:100@127.0.0.1:5071>;expires=3600", ""},
         "SIP/2.0 200 OK", "Device removed: 100 at 127.0.0.2:5072 (2 devices)\n",
         {listed(DESK), listed(TABLET)}, "Expires: 3600", {DESK, TABLET}},
        {"the sender's own first, another device with expires=0 after it",
         true, three,
         {DESK, "", "Contact: <sip:100@127.0.0.1:5071>;expires=600, <sip:100@127.0.0.3:5073>;expires=0", ""},
         "SIP/2.0 200 OK", "Device removed: 100 at 127.0.0.3:5073 (2 devices)\n",
         {listed(DESK, "", 600), listed(LAPTOP)}, "Expires: 600", {DESK, LAPTOP}},
        {"two Contact lines",
         true, three,
         {DESK, "", "Contact: <sip:100@127.0.0.2:5072>;expires=0\r\nm: <sip:100@127.0.0.1:5071>;expires=600", ""},
         "SIP/2.0 200 OK", "Device removed: 100 at 127.0.0.2:5072 (2 devices)\n",
         {listed(DESK, "", 600), listed(TABLET)}, "Expires: 600", {DESK, TABLET}},
        {"a new device that names another to go",
         true, {{DESK, "", "", ""}, {LAPTOP, "", "", ""}},
         {TABLET, "", "Contact: <sip:100@127.0.0.1:5071>;expires=0, <sip:100@127.0.0.3:5073>", ""},
         "SIP/2.0 200 OK",
         "New device: 100 at 127.0.0.3:5073 (3 devices)\n"
         "Device removed: 100 at 127.0.0.1:5071 (2 devices)\n",
         {listed(LAPTOP), listed(TABLET)}, "Expires: 3600", {LAPTOP, TABLET}},
        {"the sender's own sign-out beside another device's",
         true, three,
         {DESK, "", "Contact: <sip:100@127.0.0.1:5071>;expires=0, <sip:100@127.0.0.2:5072>;expires=0", ""},
         "SIP/2.0 200 OK",
         "Device removed: 100 at 127.0.0.1:5071 (2 devices)\n"
         "Device removed: 100 at 127.0.0.2:5072 (1 device)\n",
         {serverContact("100", SERVER_PORT)}, "Expires: 0", {TABLET}},
        {"a first registration beside a contact that names nothing registered",
         true, {},
         {DESK, "", "Contact: <sip:100@127.0.0.9:5999>;expires=0, <sip:100@127.0.0.1:5071>;expires=3600", ""},
         "SIP/2.0 200 OK", "New Client: 100\n", {serverContact("100", SERVER_PORT)}, "Expires: 3600", {DESK}},
        {"the same without a password",
         false, {},
         {DESK, "", "Contact: <sip:100@127.0.0.9:5999>;expires=0\r\nContact: <sip:100@127.0.0.1:5071>", ""},
         "SIP/2.0 200 OK", "New Client: 100\n", {serverContact("100", SERVER_PORT)}, "Expires: 3600", {DESK}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(c.passwords);
        registerAll(c.before, c.name);
        const Handled handled = registerFrom("100", c.request);
        EXPECT_EQ(c.console, handled.console);
        ASSERT_EQ(1u, handled.sent.size());
        const std::string& reply = handled.sent[0].text;
        EXPECT_EQ(c.request.from, handled.sent[0].to);
        EXPECT_EQ(c.statusLine, startLine(reply));
        EXPECT_EQ(c.contacts, contactLines(reply)) << reply;
        EXPECT_EQ("", lineStarting(reply, "m:")) << reply;
        EXPECT_EQ(c.expires, lineStarting(reply, "Expires:")) << reply;
        // The reply is the request's: its Call-ID and CSeq, and a tag of ours.
        EXPECT_EQ(lineStarting(reply, "Call-ID:"), "Call-ID: reg-100-" + std::to_string(c.request.from.port) +
                                                       "@127.0.0.1");
        EXPECT_TRUE(isServerTag(toTag(reply))) << reply;
        EXPECT_EQ(c.rung, rung());
    }
}

}  // namespace
}  // namespace korvalin_test
