// Messages as real phones write them - header names in any case, compact
// forms, values that hold other headers' names, headers whose names only
// contain "To", "Via" or "Contact" - through the factory and the handler: who
// is registered and called, and what text leaves the server. The lines the
// server rewrites are written in their long form; every other line leaves as
// it came.

#include "HandlerFixture.h"

#include <string>
#include <vector>

namespace korvalin_test {
namespace {

// Checks how header lines are recognised by running tables of differently spelled messages through
// the fixture's deliver(), then comparing the text, the destination or both of what was sent with
// values built from the same input. Messages are kept as vectors of lines, which joined() turns
// into wire text, so an expected message is a copy of the input with single elements replaced, and
// an unintended change to another line shows up as a difference. Phones have to be registered
// before a request can be relayed to them, and restart() empties the handler's tables between rows
// that reuse numbers and Call-IDs.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        // The line end is added after an empty element too, so {"l: 0", ""} becomes "l:
        // 0\r\n\r\n": a trailing "" is what writes the blank line that ends the headers.
        text += line + "\r\n";
    }
    return text;
}

// A REGISTER of a phone on 127.0.0.1:5070, one header line per entry; the
// rows below spell its lines in many ways.
struct RegisterRow {
    const char* name;
    // Element 0 is the start line and the last element must be "", because the expected reply gets
    // its Expires line inserted just before the final element.
    std::vector<std::string> lines;
    std::string number;      // who is registered
    // Counted with the start line as 0, so a usual Via is 1 and To is 3. A header placed before
    // Contact moves its index: the Subject row has 7 where the others have 6.
    size_t via, to, contact;  // the indexes of the lines the reply rewrites
    // Spelled out in full for each row, because a bare rport is filled in where it stands while
    // received goes at the end.
    std::string viaValue;    // what the reply's Via line holds after "Via: "
    // Holds no tag, since the requests carry none in To and the server adds its own; a display
    // name has to survive in it unchanged.
    std::string toValue;     // and its To line before ";tag="
};

TEST_F(HandlerTest, RegisterInEveryHeaderFormIsAnsweredWithLongFormLines) {
    const std::string via = "SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKf1";
    const std::string received = via + ";received=127.0.0.1";
    // Each row sets a trap for a plain text search: "Tomas", "Tomorrow" and "a8fTo3kq" contain
    // "To", "Silvia Via Roma" contains "Via", and Accept-Contact ends in another header's name.
    // The upper-case row also varies the blanks around the colon and the value, which the
    // rewritten lines must not keep.
    const RegisterRow rows[] = {
        {"compact forms",
         {"REGISTER sip:127.0.0.1 SIP/2.0", "v: " + via, "f: <sip:100@127.0.0.1>;tag=a", "t: <sip:100@127.0.0.1>",
          "i: r1@h", "CSeq: 1 REGISTER", "m: <sip:100@127.0.0.1:5070>", "l: 0", ""},
         "100", 1, 3, 6, received, "<sip:100@127.0.0.1>"},
        {"names in upper case, blanks before the colon",
         {"REGISTER sip:127.0.0.1 SIP/2.0", "VIA : " + via, "FROM: <sip:100@127.0.0.1>;tag=a",
          "TO:<sip:100@127.0.0.1>", "CALL-ID: r1@h", "CSEQ: 1 REGISTER", "CONTACT:  <sip:100@127.0.0.1:5070> ",
          "CONTENT-LENGTH: 0", ""},
         "100", 1, 3, 6, received, "<sip:100@127.0.0.1>"},
        {"a number that is a name: Tomas",
         {"REGISTER sip:127.0.0.1 SIP/2.0", "Via: " + via, "From: <sip:Tomas@127.0.0.1>;tag=a",
          "To: <sip:Tomas@127.0.0.1>", "Call-ID: r1@h", "CSeq: 1 REGISTER", "Contact: <sip:Tomas@127.0.0.1:5070>",
          "Content-Length: 0", ""},
         "Tomas", 1, 3, 6, received, "<sip:Tomas@127.0.0.1>"},
        {"Call-ID holding To, display name holding Via",
         {"REGISTER sip:127.0.0.1 SIP/2.0", "Via: " + via, "From: \"Silvia Via Roma\" <sip:100@127.0.0.1>;tag=a",
          "To: \"Silvia Via Roma\" <sip:100@127.0.0.1>", "Call-ID: a8fTo3kq@host", "CSeq: 1 REGISTER",
          "Contact: <sip:100@127.0.0.1:5070>", "Content-Length: 0", ""},
         "100", 1, 3, 6, received, "\"Silvia Via Roma\" <sip:100@127.0.0.1>"},
        {"Subject after To, Accept-Contact after Contact",
         {"REGISTER sip:127.0.0.1 SIP/2.0", "Via: " + via, "From: <sip:100@127.0.0.1>;tag=a",
          "To: <sip:100@127.0.0.1>", "Subject: Tomorrow <sip:300@127.0.0.1>", "Call-ID: r1@h", "CSeq: 1 REGISTER",
          "Contact: <sip:100@127.0.0.1:5070>", "Accept-Contact: *;audio", "Content-Length: 0", ""},
         "100", 1, 3, 7, received, "<sip:100@127.0.0.1>"},
        {"a bare rport gets the source port",
         {"REGISTER sip:127.0.0.1 SIP/2.0", "Via: SIP/2.0/UDP 10.0.0.9:5070;rport;branch=z9hG4bKf1",
          "From: <sip:100@127.0.0.1>;tag=a", "To: <sip:100@127.0.0.1>", "Call-ID: r1@h", "CSeq: 1 REGISTER",
          "Contact: <sip:100@10.0.0.9:5070>", ""},
         "100", 1, 3, 6, "SIP/2.0/UDP 10.0.0.9:5070;rport=5070;branch=z9hG4bKf1;received=127.0.0.1",
         "<sip:100@127.0.0.1>"},
    };
    for (const RegisterRow& row : rows) {
        // Most rows register 100 from the same port. Without a fresh handler the second of them
        // would be a refresh, which writes no "New Client" line, and the console check would fail.
        restart();
        const std::string text = joined(row.lines);
        const Handled handled = deliver(text, 5070);
        EXPECT_EQ("New Client: " + row.number + "\n", handled.console) << row.name;
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        EXPECT_EQ(phone(5070), handled.sent[0].to) << row.name;
        // Starting from the request's own lines means that whatever is not replaced below, such as
        // "f:", "CSEQ" or "l: 0", must come back exactly as it was sent.
        std::vector<std::string> expected = row.lines;
        expected[0] = "SIP/2.0 200 OK";
        expected[row.via] = "Via: " + row.viaValue;
        // The tag is read out of the reply itself, so this comparison fixes its place at the end
        // of the To line but not its value.
        expected[row.to] = "To: " + row.toValue + ";tag=" + serverTag(handled.sent[0].text);
        expected[row.contact] = serverContact(row.number, SERVER_PORT);
        // The lifetime granted, the last header line.
        expected.insert(expected.end() - 1, "Expires: 3600");
        EXPECT_EQ(joined(expected), handled.sent[0].text) << row.name;
    }
}

// An INVITE from 100 (registered on 5070) to 200 (on 5080): the callee gets
// it with only the Contact line replaced, wherever and however it stood.
struct InviteRow {
    const char* name;
    std::vector<std::string> lines;  // the header lines between start line and Content-Type
    // Counted from the first header line as 0, one less than in RegisterRow, because the start
    // line is not part of lines here.
    size_t contact;                  // index of the Contact line in lines
};

TEST_F(HandlerTest, InviteInEveryHeaderFormReachesTheCalleeWithOnlyItsContactReplaced) {
    const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKi1";
    // In the Refer-To and Reply-To row the numbers 300 and 301 come before the real To line and
    // neither is registered, so taking one of them for the callee could not bring the INVITE to
    // port 5080. In the last row Contact has a display name, "Tom", which must vanish with the
    // rest of the replaced line.
    const InviteRow rows[] = {
        {"compact forms",
         {"v: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKi1", "f: <sip:100@127.0.0.1>;tag=a",
          "t: <sip:200@127.0.0.1>", "i: c1@h", "CSeq: 1 INVITE", "m: <sip:100@127.0.0.1:5070>"},
         5},
        {"names in mixed case",
         {"vIA: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKi1", "from: <sip:100@127.0.0.1>;tag=a",
          "tO: <sip:200@127.0.0.1>", "Call-Id: c1@h", "cseq: 1 INVITE", "contact: <sip:100@127.0.0.1:5070>"},
         5},
        {"Subject after the To line",
         {via, "From: <sip:100@127.0.0.1>;tag=a", "To: <sip:200@127.0.0.1>", "Subject: Tomorrow", "Call-ID: c1@h",
          "CSeq: 1 INVITE", "Contact: <sip:100@127.0.0.1:5070>"},
         6},
        {"Accept-Contact after the Contact line",
         {via, "From: <sip:100@127.0.0.1>;tag=a", "To: <sip:200@127.0.0.1>", "Call-ID: c1@h", "CSeq: 1 INVITE",
          "Contact: <sip:100@127.0.0.1:5070>", "Accept-Contact: *;audio;require"},
         5},
        {"Refer-To and Reply-To before the To line",
         {via, "From: <sip:100@127.0.0.1>;tag=a", "Refer-To: <sip:300@127.0.0.1>", "Reply-To: <sip:301@127.0.0.1>",
          "To: <sip:200@127.0.0.1>", "Call-ID: c1@h", "CSeq: 1 INVITE", "Contact: <sip:100@127.0.0.1:5070>"},
         7},
        {"Call-ID holding To, display name holding Via",
         {via, "From: \"Silvia Via Roma\" <sip:100@127.0.0.1>;tag=a", "To: <sip:200@127.0.0.1>",
          "Call-ID: a8fTo3kq@host", "CSeq: 1 INVITE", "Contact: \"Tom\" <sip:100@127.0.0.1:5070>"},
         5},
    };
    for (const InviteRow& row : rows) {
        // Several rows use the same Call-ID line, and registerPhone() expects a first registration
        // each time, so both the sessions and the registrations of the previous row have to be
        // gone.
        restart();
        registerPhone("100", 5070);
        registerPhone("200", 5080);
        const std::string body = sdpBody("100", 40000);
        const std::string text = sipMessage("INVITE sip:200@127.0.0.1 SIP/2.0",
                                            joined(row.lines) + "Content-Type: application/sdp\r\n", body);
        const Handled handled = deliver(text, 5070);
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        EXPECT_EQ(phone(5080), handled.sent[0].to) << row.name;
        // Via is left alone here, unlike in the REGISTER replies: a relayed request gets no
        // received parameter, and only the Contact element differs from what the caller sent.
        std::vector<std::string> expected = row.lines;
        expected[row.contact] = serverContact("100", SERVER_PORT);
        EXPECT_EQ(sipMessage("INVITE sip:200@127.0.0.1 SIP/2.0",
                             joined(expected) + "Content-Type: application/sdp\r\n", body),
                  handled.sent[0].text)
            << row.name;
        // The call is tracked under its Call-ID line, as the phone wrote it.
        for (const std::string& line : row.lines) {
            // The prefix "Call-I" covers both "Call-ID" and "Call-Id", and "i:" the compact form.
            // The comparison is case-sensitive, so a new row with another spelling, such as
            // "CALL-ID", needs its own prefix here or its session goes unchecked.
            if (line.rfind("i:", 0) == 0 || line.rfind("Call-I", 0) == 0) {
                EXPECT_EQ("Invited", sessionState(line)) << row.name;
            }
        }
    }
}

TEST_F(HandlerTest, ReferIsRelayedToTheToNumberNotTheReferToNumber) {
    registerPhone("100", 5070);
    registerPhone("200", 5080);
    // 300 is registered as well, so that a REFER sent to the wrong number would turn up at port
    // 5090 instead of merely failing to arrive.
    registerPhone("300", 5090);
    const std::string text = sipMessage("REFER sip:200@127.0.0.1 SIP/2.0",
                                        "v: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKr1\r\n"
                                        "f: <sip:100@127.0.0.1>;tag=a\r\n"
                                        "r: <sip:300@127.0.0.1>\r\n"
                                        "Refer-To: <sip:300@127.0.0.1>\r\n"
                                        "t: <sip:200@127.0.0.1>;tag=b\r\n"
                                        "i: c1@h\r\n"
                                        "CSeq: 2 REFER\r\n");
    const Handled handled = deliver(text, 5070);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ(phone(5080), handled.sent[0].to);
    // The request has no Contact line, so nothing in it is due for rewriting and the whole text
    // must match, both Refer-To spellings included.
    EXPECT_EQ(text, handled.sent[0].text);
}

TEST_F(HandlerTest, ContactInABodyIsNotRewritten) {
    registerPhone("100", 5070);
    registerPhone("200", 5080);
    // The headers hold no Contact line, so the one in the body is the only one that a search
    // running past the blank line could find. The body's To line names 300 in the same way, while
    // the message has to go to 200.
    const std::string text = sipMessage("MESSAGE sip:200@127.0.0.1 SIP/2.0",
                                        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKm1\r\n"
                                        "From: <sip:100@127.0.0.1>;tag=a\r\n"
                                        "To: <sip:200@127.0.0.1>\r\n"
                                        "Call-ID: m1@h\r\n"
                                        "CSeq: 1 MESSAGE\r\n"
                                        "Content-Type: text/plain\r\n",
                                        "Contact: <sip:999@198.51.100.7>\r\nTo: <sip:300@h>\r\n");
    const Handled handled = deliver(text, 5070);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ(phone(5080), handled.sent[0].to);
    EXPECT_EQ(text, handled.sent[0].text);
}

// "received" and "rport" of the replies the server writes itself carry the
// address and port the request came from (RFC 3261 §18.2.1, RFC 3581 §4).
TEST_F(HandlerTest, RepliesOfTheServerCarryTheSourceAddressInTheirVia) {
    const struct {
        const char* name;
        std::string via;       // the request's Via line
        std::string replyVia;  // the reply's
    } vias[] = {
        {"no rport", "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bK1",
         "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bK1;received=127.0.0.2"},
        {"bare rport in the middle", "Via: SIP/2.0/UDP 10.0.0.9:5070;rport;branch=z9hG4bK1",
         "Via: SIP/2.0/UDP 10.0.0.9:5070;rport=5071;branch=z9hG4bK1;received=127.0.0.2"},
        {"bare rport last, other case, compact name", "v: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bK1;RPort",
         "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bK1;RPort=5071;received=127.0.0.2"},
        {"rport with a value stays", "Via: SIP/2.0/UDP 10.0.0.9:5070;rport=9;branch=z9hG4bK1",
         "Via: SIP/2.0/UDP 10.0.0.9:5070;rport=9;branch=z9hG4bK1;received=127.0.0.2"},
        {"rport only inside a value", "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bKrport",
         "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bKrport;received=127.0.0.2"},
    };
    const Peer source{"127.0.0.2", 5071};
    for (const auto& row : vias) {
        const std::string rest = "From: <sip:100@127.0.0.1>;tag=a\r\n"
                                 "To: <sip:100@127.0.0.1>\r\n"
                                 "Call-ID: v1@h\r\n";
        // REGISTER stands first, so 100 is already registered when the SUBSCRIBE and PUBLISH
        // addressed to it arrive.
        const std::string requests[] = {
            sipMessage("REGISTER sip:127.0.0.1 SIP/2.0",
                       row.via + "\r\n" + rest + "CSeq: 1 REGISTER\r\nContact: <sip:100@10.0.0.9:5070>\r\n"),
            sipMessage("SUBSCRIBE sip:100@127.0.0.1 SIP/2.0", row.via + "\r\n" + rest + "CSeq: 2 SUBSCRIBE\r\n"),
            sipMessage("OPTIONS sip:127.0.0.1 SIP/2.0", row.via + "\r\n" + rest + "CSeq: 3 OPTIONS\r\n"),
            sipMessage("PUBLISH sip:100@127.0.0.1 SIP/2.0", row.via + "\r\n" + rest + "CSeq: 4 PUBLISH\r\n"),
        };
        // Once per row and not per request: the registration made by the first request has to last
        // through the other three.
        restart();
        for (const std::string& request : requests) {
            const Handled handled = deliver(request, source);
            ASSERT_EQ(1u, handled.sent.size()) << row.name << "\n" << request;
            // The reply goes to the real source even where Via names another port, as with rport=9
            // or no rport at all.
            EXPECT_EQ(source, handled.sent[0].to) << row.name << "\n" << request;
            // Looking for "Via: " also proves the long form for the row whose request wrote "v:".
            // The status of the reply is not looked at, only this line.
            EXPECT_EQ(row.replyVia, lineStarting(handled.sent[0].text, "Via: ")) << row.name << "\n" << request;
        }
    }
}

}  // namespace
}  // namespace korvalin_test
