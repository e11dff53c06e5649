/*
 * Plays SIP calls between two phones, 100 and 200, against a request handler and checks the
 * datagrams, console lines and session state that result. Builder functions produce the message
 * texts; calling the same builder with the server's Contact line gives the text that must be
 * relayed. A Step pairs a received message with its expected outcome, and play() delivers a list
 * of Steps in order, so the state left by one message is the starting point of the next. Phones
 * have to be registered first, so cases about unregistered numbers use the bare HandlerTest
 * fixture, or call restart() or an unregistering request.
 */
#include "HandlerFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvalin_test::Handled;
using korvalin_test::HandlerTest;
using korvalin_test::notFound;
using korvalin_test::phone;
using korvalin_test::registerRequest;

// Caller 100 at 127.0.0.1:5070 calls callee 200 at 127.0.0.1:5080.
constexpr uint16_t CALLER = 5070;
constexpr uint16_t CALLEE = 5080;

// The whole header line without its CRLF, because it serves two purposes: the builders paste it
// into messages, and sessionState() and getSession() take the same full line to look up the
// session.
const std::string CALL_ID = "Call-ID: 3848276298220188511@127.0.0.1";
const std::string CALLER_CONTACT = "Contact: <sip:100@127.0.0.1:5070>";
const std::string CALLEE_CONTACT = "Contact: <sip:200@127.0.0.1:5080>";
// What the server puts in place of a phone's own Contact. The number stays that of the party, but
// the port becomes the server's 5060 instead of 5070 or 5080, so later requests that the other
// phone aims at this Contact come back through the server.
const std::string SERVER_CONTACT_100 = "Contact: <sip:100@127.0.0.1:5060;transport=UDP>";
const std::string SERVER_CONTACT_200 = "Contact: <sip:200@127.0.0.1:5060;transport=UDP>";

// This body is 133 bytes long with its CRLFs, the number written out as Content-Length in
// invite(). Changing a line here means changing that number too.
const std::string CALLER_SDP =
    "v=0\r\n"
    "o=100 2890844526 2890844526 IN IP4 127.0.0.1\r\n"
    "s=call\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

// One byte shorter than the caller's body, 132 against 133, because port 3456 has four digits
// where 49170 has five. answer() states the 132 literally.
const std::string CALLEE_SDP =
    "v=0\r\n"
    "o=200 2890844527 2890844527 IN IP4 127.0.0.1\r\n"
    "s=call\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 3456 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

std::string invite(const std::string& contact = CALLER_CONTACT) {
    // With the default argument this is what the caller sends; with SERVER_CONTACT_100 it is what
    // the callee must get. The two differ in the Contact line alone, so an exact comparison also
    // shows that the rest passed through unchanged. The To line has no tag yet, as the callee has
    // not answered.
    return "INVITE sip:200@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bf9\r\n"
           "Max-Forwards: 70\r\n"
           "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
           "To: <sip:200@127.0.0.1>\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 2 INVITE\r\n" +
           contact + "\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: 133\r\n"
           "\r\n" +
           CALLER_SDP;
}

// A response of the callee to the INVITE, without body or Contact line.
std::string response(const std::string& startLine) {
    // Via, From, Call-ID and CSeq repeat those of the INVITE, as SIP asks of a response, so From
    // still names the caller although the callee sends this. The To line now carries the callee's
    // tag. withContact() relies on the Content-Length line being present.
    return startLine + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bf9\r\n"
           "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
           "To: <sip:200@127.0.0.1>;tag=8321234356\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 2 INVITE\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// The callee's 200 OK that answers the INVITE.
std::string answer(const std::string& contact = CALLEE_CONTACT,
                   const std::string& startLine = "SIP/2.0 200 OK") {
    // The start line is a parameter so that the status code can be tested apart from the reason
    // phrase. The contact parameter works as in invite(): CALLEE_CONTACT for the text received,
    // SERVER_CONTACT_200 for the text relayed.
    return startLine + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bf9\r\n"
           "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
           "To: <sip:200@127.0.0.1>;tag=8321234356\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 2 INVITE\r\n" +
           contact + "\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: 132\r\n"
           "\r\n" +
           CALLEE_SDP;
}

std::string ack() {
    // Uses CSeq number 2 again, since an ACK takes the number of the INVITE it acknowledges. There
    // is no Contact line to rewrite, so the tests expect this text to be relayed unchanged.
    return "ACK sip:200@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bd5\r\n"
           "Max-Forwards: 70\r\n"
           "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
           "To: <sip:200@127.0.0.1>;tag=8321234356\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 2 ACK\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

std::string cancel() {
    // Branch, CSeq number and the untagged To line are those of the INVITE, because SIP matches a
    // CANCEL to the request it cancels by these values.
    return "CANCEL sip:200@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bf9\r\n"
           "Max-Forwards: 70\r\n"
           "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
           "To: <sip:200@127.0.0.1>\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 2 CANCEL\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// The callee's 200 OK for the CANCEL; its Contact line must pass untouched.
std::string cancelOk() {
    // Start line and CSeq number are the same as in answer(); the method in the CSeq line, CANCEL
    // against INVITE, is what tells this reply from the one that connects a call.
    return "SIP/2.0 200 OK\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bf9\r\n"
           "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
           "To: <sip:200@127.0.0.1>;tag=8321234356\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 2 CANCEL\r\n" +
           CALLEE_CONTACT + "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

std::string byeFromCaller() {
    // A new transaction in the same dialog: the branch is new and CSeq goes from 2 to 3, while
    // Call-ID and both tags stay those of the answered INVITE.
    return "BYE sip:200@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bfa\r\n"
           "Max-Forwards: 70\r\n"
           "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
           "To: <sip:200@127.0.0.1>;tag=8321234356\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 3 BYE\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// The callee's 200 OK for the caller's BYE; its Contact line must pass
// untouched.
std::string byeOkFromCallee() {
    return "SIP/2.0 200 OK\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bfa\r\n"
           "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
           "To: <sip:200@127.0.0.1>;tag=8321234356\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 3 BYE\r\n" +
           CALLEE_CONTACT + "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

std::string byeFromCallee() {
    // From and To are swapped against the caller's requests, and the tags move along with their
    // owners. CSeq 231 has no relation to the caller's 2 and 3, since either side of a dialog
    // numbers its own requests.
    return "BYE sip:100@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK4b43c2ff8.1\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:200@127.0.0.1>;tag=8321234356\r\n"
           "To: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 231 BYE\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

std::string byeOkFromCaller() {
    // From and To are copied from the BYE, so the To line names 100 although 100 is the sender.
    // The reply therefore has to go to the From number, 200.
    return "SIP/2.0 200 OK\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK4b43c2ff8.1\r\n"
           "From: <sip:200@127.0.0.1>;tag=8321234356\r\n"
           "To: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 231 BYE\r\n" +
           CALLER_CONTACT + "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// Two lines written by a single event, the 200 OK to the INVITE that connects an existing session.
// The same reply without a session must write neither.
const std::string CONNECTED = "New Session state: 3\nSession Created between 100 and 200\n";

// One received message of a call and what the server must do with it.
struct Step {
    const char* name;
    std::string text;
    // Port of the sending phone, CALLER or CALLEE.
    uint16_t from;
    uint16_t to;           // where the one relayed datagram goes
    std::string relayed;   // its exact text
    // An empty string means that the message must write nothing at all, not that the output is
    // left unchecked.
    std::string console;   // lines written, all of them before the relay
    // The value "none" stands for no session under this Call-ID, either because none was created
    // or because it has ended.
    const char* session;   // the call's session afterwards
};

// Lets a test append its own ending to a shared opening. The left list is taken by value, so the
// additions go into a copy. The right operand has to be spelled std::vector<Step>{...} at the
// call, as a bare brace list cannot be an operand of +.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These constants call the builders while the program starts, and the builders read the strings
// above. Within one source file such objects are initialised from top to bottom, so moving them
// above CALL_ID, the Contact lines or the SDP bodies would read strings that do not exist yet.
const Step INVITE = {"INVITE", invite(), CALLER, CALLEE, invite(SERVER_CONTACT_100), "", "Invited"};
const Step TRYING = {"100 Trying", response("SIP/2.0 100 Trying"), CALLEE, CALLER,
                     response("SIP/2.0 100 Trying"), "New Session state: 1\n", "Trying"};
const Step RINGING = {"180 Ringing", response("SIP/2.0 180 Ringing"), CALLEE, CALLER,
                      response("SIP/2.0 180 Ringing"), "New Session state: 2\n", "Ringing"};
// Received with the callee's own Contact and relayed with the server's, unlike TRYING and RINGING,
// whose received and relayed texts are identical.
const Step ANSWER = {"200 OK for the INVITE", answer(), CALLEE, CALLER, answer(SERVER_CONTACT_200),
                     CONNECTED, "Connected"};

// The common opening for tests of a call in progress. It ends in the state Connected, and the ACK
// as last step neither writes a line nor changes that state.
std::vector<Step> answeredCall() {
    return {INVITE, TRYING, RINGING, ANSWER,
            {"ACK", ack(), CALLER, CALLEE, ack(), "", "Connected"}};
}

class CallTest : public HandlerTest {
protected:
    // Runs before each CallTest case. A case that needs one phone missing must call restart() and
    // register again, or derive from HandlerTest instead.
    void SetUp() override { registerBoth(); }

    // Kept apart from SetUp() because restart() discards the registrations, so tests that start
    // again inside a loop have to repeat this step.
    void registerBoth() {
        registerPhone("100", CALLER);
        registerPhone("200", CALLEE);
    }

    // Delivers the steps one after another to the same handler and stops at the first one that
    // does not send exactly one datagram. The messages are labelled with the step's name, since
    // the line number of a failure is the same for all steps. Messages that must be dropped cannot
    // be played and are checked with deliver() directly.
    void play(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            const Handled handled = deliver(step.text, step.from);
            EXPECT_EQ(step.console, handled.console) << step.name;
            // Fatal because the next checks index sent[0]. In a helper like this it returns from
            // play() and not from the test, so the statements after play() still run.
            ASSERT_EQ(1u, handled.sent.size()) << step.name;
            EXPECT_EQ(phone(step.to), handled.sent[0].to) << step.name;
            EXPECT_EQ(step.relayed, handled.sent[0].text) << step.name;
            // consoleBefore must equal the complete output of the step, which fixes the order: a
            // line written after the datagram had gone would be missing here although
            // handled.console has it.
            EXPECT_EQ(step.console, handled.sent[0].consoleBefore) << step.name;
            EXPECT_EQ(step.session, sessionState(CALL_ID)) << step.name;
        }
    }
};

// The BYE removes the session at once, so the 200 OK that follows finds none and must still be
// relayed. The console line names the called party of the BYE first: 200 and 100 here, 100 and 200
// when the callee hangs up.
TEST_F(CallTest, AnsweredCallHungUpByTheCaller) {
    play(answeredCall() + std::vector<Step>{
        {"BYE from the caller", byeFromCaller(), CALLER, CALLEE, byeFromCaller(),
         "Session has been disconnected between 200 and 100\n", "none"},
        {"200 OK for the BYE", byeOkFromCallee(), CALLEE, CALLER, byeOkFromCallee(), "", "none"},
    });
}

TEST_F(CallTest, AnsweredCallHungUpByTheCallee) {
    play(answeredCall() + std::vector<Step>{
        {"BYE from the callee", byeFromCallee(), CALLEE, CALLER, byeFromCallee(),
         "Session has been disconnected between 100 and 200\n", "none"},
        {"200 OK for the BYE", byeOkFromCaller(), CALLER, CALLEE, byeOkFromCaller(), "", "none"},
    });
}

// The session ends with the CANCEL itself. The three messages after it, two replies from the
// callee and the caller's ACK, are therefore relayed without a session and without a further
// console line.
TEST_F(CallTest, CallCancelledByTheCaller) {
    play(std::vector<Step>{INVITE, TRYING, RINGING} + std::vector<Step>{
        {"CANCEL", cancel(), CALLER, CALLEE, cancel(),
         "Session has been disconnected between 100 and 200 because 100 canceled the session.\n", "none"},
        {"200 OK for the CANCEL", cancelOk(), CALLEE, CALLER, cancelOk(), "", "none"},
        {"487 Request Terminated", response("SIP/2.0 487 Request Terminated"), CALLEE, CALLER,
         response("SIP/2.0 487 Request Terminated"), "", "none"},
        {"ACK", ack(), CALLER, CALLEE, ack(), "", "none"},
    });
}

// The refusal ends the session straight from Trying, without Ringing in between, and the caller's
// ACK is relayed although the session is gone.
TEST_F(CallTest, CalleeBusy) {
    play(std::vector<Step>{INVITE, TRYING} + std::vector<Step>{
        {"486 Busy Here", response("SIP/2.0 486 Busy Here"), CALLEE, CALLER,
         response("SIP/2.0 486 Busy Here"),
         "Session has been disconnected between 100 and 200 because 200 is busy\n", "none"},
        {"ACK", ack(), CALLER, CALLEE, ack(), "", "none"},
    });
}

TEST_F(CallTest, CalleeUnavailable) {
    play(std::vector<Step>{INVITE, TRYING, RINGING} + std::vector<Step>{
        {"480 Temporarily Unavailable", response("SIP/2.0 480 Temporarily Unavailable"), CALLEE, CALLER,
         response("SIP/2.0 480 Temporarily Unavailable"),
         "Session has been disconnected between 100 and 200 because 200 is unavailable\n", "none"},
        {"ACK", ack(), CALLER, CALLEE, ack(), "", "none"},
    });
}

// The state Connected does not protect the session: a CANCEL that arrives after the ACK ends it
// with the same line as one during ringing.
TEST_F(CallTest, CancelOfAnAnsweredCallStillEndsIt) {
    play(answeredCall() + std::vector<Step>{
        {"CANCEL", cancel(), CALLER, CALLEE, cancel(),
         "Session has been disconnected between 100 and 200 because 100 canceled the session.\n", "none"},
    });
}

TEST_F(CallTest, RetransmittedInviteLeavesTheSessionAndIsRelayedAgain) {
    // RINGING is played first so that the session differs from a new one. If the second INVITE
    // created the session again, its state would fall back to Invited and the comparison below
    // would fail.
    play({INVITE, RINGING});
    const auto session = handler->getSession(CALL_ID);
    ASSERT_TRUE(session.has_value());
    play({{"INVITE again", invite(), CALLER, CALLEE, invite(SERVER_CONTACT_100), "", "Ringing"}});
    const auto after = handler->getSession(CALL_ID);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*session, *after);
}

TEST_F(CallTest, ProvisionalResponsesMoveTheStateBackAndForth) {
    // A console line goes with a change of state, not with a message. The second 180 finds the
    // state at Ringing already and writes nothing, while the 100 that follows moves it back to
    // Trying and writes state 1 again.
    play({INVITE, TRYING, RINGING,
          {"180 Ringing again", response("SIP/2.0 180 Ringing"), CALLEE, CALLER,
           response("SIP/2.0 180 Ringing"), "", "Ringing"},
          {"100 Trying after 180", response("SIP/2.0 100 Trying"), CALLEE, CALLER,
           response("SIP/2.0 100 Trying"), "New Session state: 1\n", "Trying"}});
}

// The second BYE finds no session, so the disconnect line appears once, but the retransmission
// must still reach the callee, whose first reply may have been lost.
TEST_F(CallTest, RepeatedByeWritesNothingAndIsStillRelayed) {
    play(answeredCall() + std::vector<Step>{
        {"BYE", byeFromCaller(), CALLER, CALLEE, byeFromCaller(),
         "Session has been disconnected between 200 and 100\n", "none"},
        {"BYE again", byeFromCaller(), CALLER, CALLEE, byeFromCaller(), "", "none"},
    });
}

// A 487 does not end a session, unlike 486 or 480. In the usual cancelled call the CANCEL has
// already done so by the time the 487 arrives.
TEST_F(CallTest, RequestTerminatedLeavesALiveSession) {
    play({INVITE, RINGING,
          {"487 Request Terminated", response("SIP/2.0 487 Request Terminated"), CALLEE, CALLER,
           response("SIP/2.0 487 Request Terminated"), "", "Ringing"}});
}

TEST_F(CallTest, BusyWithoutASessionIsRelayedSilently) {
    // The same reply as in CalleeBusy, but with no INVITE before it. The disconnect line depends
    // on a session being there, the relay does not.
    play({{"486 Busy Here", response("SIP/2.0 486 Busy Here"), CALLEE, CALLER,
           response("SIP/2.0 486 Busy Here"), "", "none"}});
}

TEST_F(CallTest, ProvisionalResponsesWithoutASessionAreRelayedUnchanged) {
    play({{"100 Trying", response("SIP/2.0 100 Trying"), CALLEE, CALLER, response("SIP/2.0 100 Trying"), "", "none"},
          {"180 Ringing", response("SIP/2.0 180 Ringing"), CALLEE, CALLER, response("SIP/2.0 180 Ringing"), "",
           "none"}});
}

TEST_F(CallTest, OkWithoutASessionStillGetsTheContactRewrite) {
    // The Contact rewrite depends on the message, not on a session: the reply leaves with
    // SERVER_CONTACT_200, but neither line of CONNECTED is written.
    play({{"200 OK for the INVITE", answer(), CALLEE, CALLER, answer(SERVER_CONTACT_200), "", "none"}});
}

TEST_F(CallTest, OkForASessionWhoseCalleeUnregisteredIsDropped) {
    play({INVITE, RINGING});
    // The unregistering request has to come after the INVITE, so that a session exists whose
    // callee is no longer known. Its console line confirms that the registration was really
    // removed.
    EXPECT_EQ("unregister client: 200\n", deliver(registerRequest("200", CALLEE, ";expires=0"), CALLEE).console);

    // Dropped means no relay to the caller and no 404 to the sender either. The session stays in
    // Ringing, as an answer that is not passed on must not connect the call.
    const Handled handled = deliver(answer(), CALLEE);
    EXPECT_EQ("", handled.console);
    EXPECT_TRUE(handled.sent.empty());
    EXPECT_EQ("Ringing", sessionState(CALL_ID));
}

// For the 200 OK to an INVITE a missing Contact line is supplied, where other responses without
// one stay as they are. The new line goes after Content-Length, directly before the blank line,
// and the body and its length of 132 do not change.
TEST_F(CallTest, AnswerWithoutContactGetsTheServerContactAsLastHeaderLine) {
    const std::string noContact =
        "SIP/2.0 200 OK\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bf9\r\n"
        "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
        "To: <sip:200@127.0.0.1>;tag=8321234356\r\n" +
        CALL_ID + "\r\n"
        "CSeq: 2 INVITE\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: 132\r\n"
        "\r\n" +
        CALLEE_SDP;
    const std::string relayed =
        "SIP/2.0 200 OK\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bf9\r\n"
        "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
        "To: <sip:200@127.0.0.1>;tag=8321234356\r\n" +
        CALL_ID + "\r\n"
        "CSeq: 2 INVITE\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: 132\r\n"
        "Contact: <sip:200@127.0.0.1:5060;transport=UDP>\r\n"
        "\r\n" +
        CALLEE_SDP;
    play({INVITE, {"200 OK without Contact", noContact, CALLEE, CALLER, relayed, CONNECTED, "Connected"}});
}

TEST_F(CallTest, CallWithoutSdpBodiesStillConnects) {
    const std::string bareInvite =
        "INVITE sip:200@127.0.0.1:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bf9\r\n"
        "From: <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
        "To: <sip:200@127.0.0.1>\r\n" +
        CALL_ID + "\r\n"
        "CSeq: 2 INVITE\r\n" +
        CALLER_CONTACT + "\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    const std::string bareAnswer =
        "SIP/2.0 200 OK\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK74bf9\r\n"
        "From: <sip:100@127.0.0.1>;tag=9fxced76sl\r\n"
        "To: <sip:200@127.0.0.1>;tag=8321234356\r\n" +
        CALL_ID + "\r\n"
        "CSeq: 2 INVITE\r\n" +
        CALLEE_CONTACT + "\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    // Expects the old line to be present: with no match find() returns npos and replace() throws.
    // The text is taken by value, so bareInvite and bareAnswer keep the form in which they are
    // delivered.
    const auto rewritten = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    // The bodies are empty in both directions, yet the Contact rewrite, the states and the console
    // lines match those of a call with SDP.
    play({{"INVITE without SDP", bareInvite, CALLER, CALLEE,
           rewritten(bareInvite, CALLER_CONTACT, SERVER_CONTACT_100), "", "Invited"},
          {"200 OK without SDP", bareAnswer, CALLEE, CALLER,
           rewritten(bareAnswer, CALLEE_CONTACT, SERVER_CONTACT_200), CONNECTED, "Connected"}});
}

TEST_F(CallTest, ResponsesAreDispatchedByStatusCode) {
    struct Row {
        const char* name;
        std::string text;
        std::string relayed;  // "" when nothing may be sent
        std::string console;
        const char* session;
    };
    // Reason phrases are varied on purpose, down to none at all, to show that the number decides.
    // The last row is the counterpart: 1800 begins with the digits 180 but is another code, so it
    // is not relayed and the session stays at Invited.
    const std::vector<Row> rows = {
        {"200 Answering", answer(CALLEE_CONTACT, "SIP/2.0 200 Answering"),
         answer(SERVER_CONTACT_200, "SIP/2.0 200 Answering"), CONNECTED, "Connected"},
        {"200 without reason phrase", answer(CALLEE_CONTACT, "SIP/2.0 200"),
         answer(SERVER_CONTACT_200, "SIP/2.0 200"), CONNECTED, "Connected"},
        {"100 Giving a try", response("SIP/2.0 100 Giving a try"), response("SIP/2.0 100 Giving a try"),
         "New Session state: 1\n", "Trying"},
        {"180 Alerting", response("SIP/2.0 180 Alerting"), response("SIP/2.0 180 Alerting"),
         "New Session state: 2\n", "Ringing"},
        {"486 Busy", response("SIP/2.0 486 Busy"), response("SIP/2.0 486 Busy"),
         "Session has been disconnected between 100 and 200 because 200 is busy\n", "none"},
        {"480 Away", response("SIP/2.0 480 Away"), response("SIP/2.0 480 Away"),
         "Session has been disconnected between 100 and 200 because 200 is unavailable\n", "none"},
        {"487 Terminated", response("SIP/2.0 487 Terminated"), response("SIP/2.0 487 Terminated"), "",
         "Invited"},
        {"183 Session Progress", response("SIP/2.0 183 Session Progress"),
         response("SIP/2.0 183 Session Progress"), "", "Invited"},
        {"603 Decline", response("SIP/2.0 603 Decline"), response("SIP/2.0 603 Decline"),
         "Session has been disconnected between 100 and 200 because 200 answered 603 Decline\n", "none"},
        {"1800 Ringing", response("SIP/2.0 1800 Ringing"), "", "", "Invited"},
    };
    for (const Row& row : rows) {
        // A fresh handler for each row, because rows leave different states behind: 486 removes
        // the session and 200 connects it, which would change the outcome of the row after it.
        restart();
        registerBoth();
        // Brings the session to Invited, which is why that is the state expected of the rows that
        // change nothing, such as 183 and 487.
        play({INVITE});
        const Handled handled = deliver(row.text, CALLEE);
        EXPECT_EQ(row.console, handled.console) << row.name;
        EXPECT_EQ(row.session, sessionState(CALL_ID)) << row.name;
        if (row.relayed.empty()) {
            EXPECT_TRUE(handled.sent.empty()) << row.name;
            continue;
        }
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        EXPECT_EQ(phone(CALLER), handled.sent[0].to) << row.name;
        EXPECT_EQ(row.relayed, handled.sent[0].text) << row.name;
    }
}

TEST_F(HandlerTest, InviteFromAnUnregisteredNumberIsDropped) {
    registerPhone("200", CALLEE);
    // The callee is registered here, so the missing registration of the sender is what stops the
    // INVITE. The sender gets no 404 either, unlike in the opposite case where the callee is
    // missing.
    const Handled handled = deliver(invite(), CALLER);
    EXPECT_EQ("", handled.console);
    EXPECT_TRUE(handled.sent.empty());
    EXPECT_EQ("none", sessionState(CALL_ID));
}

TEST_F(HandlerTest, InviteToAnUnregisteredNumberComesBackRewrittenAndLeavesNoSession) {
    registerPhone("100", CALLER);
    // Sent twice because a session left over from the first attempt could make the second one look
    // like a retransmission in a known call. Both must have the same result.
    for (const char* attempt : {"first", "retransmitted"}) {
        const Handled handled = deliver(invite(), CALLER);
        EXPECT_EQ("", handled.console) << attempt;
        ASSERT_EQ(1u, handled.sent.size()) << attempt;
        EXPECT_EQ(phone(CALLER), handled.sent[0].to) << attempt;
        // notFound() is given the INVITE as it would have been relayed, with the server's Contact,
        // and not the text the caller sent.
        EXPECT_EQ(notFound(invite(SERVER_CONTACT_100), handled.sent[0].text), handled.sent[0].text) << attempt;
        EXPECT_EQ("none", sessionState(CALL_ID)) << attempt;
    }
}

// Ending the session and delivering the CANCEL are separate matters: the session ends and its line
// is written, and after that the CANCEL, which has nowhere to go, returns to the caller as a 404.
TEST_F(HandlerTest, CancelToANumberThatUnregisteredEndsTheSessionAndComesBack) {
    registerPhone("100", CALLER);
    registerPhone("200", CALLEE);
    deliver(invite(), CALLER);
    ASSERT_EQ("Invited", sessionState(CALL_ID));
    deliver(registerRequest("200", CALLEE, ";expires=0"), CALLEE);
    const Handled handled = deliver(cancel(), CALLER);
    EXPECT_EQ("Session has been disconnected between 100 and 200 because 100 canceled the session.\n",
              handled.console);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ(handled.console, handled.sent[0].consoleBefore);
    EXPECT_EQ(phone(CALLER), handled.sent[0].to);
    EXPECT_EQ(notFound(cancel(), handled.sent[0].text), handled.sent[0].text);
    EXPECT_EQ("none", sessionState(CALL_ID));
}

TEST_F(HandlerTest, EveryRelayToAnUnregisteredNumberComesBackAsNotFound) {
    struct Row {
        const char* name;
        const char* registered;  // the only registered number, at its sender's port
        uint16_t from;
        std::string text;
        std::string back;  // as relayed, before the 404 rule
    };
    // With only one party registered, whatever goes to the other one returns
    // to its sender and never reaches a registered phone.
    const std::vector<Row> rows = {
        {"INVITE", "100", CALLER, invite(), invite(SERVER_CONTACT_100)},
        {"CANCEL", "100", CALLER, cancel(), cancel()},
        {"BYE from the caller", "100", CALLER, byeFromCaller(), byeFromCaller()},
        {"200 OK for the callee's BYE", "100", CALLER, byeOkFromCaller(), byeOkFromCaller()},
        {"100 Trying", "200", CALLEE, response("SIP/2.0 100 Trying"), response("SIP/2.0 100 Trying")},
        {"180 Ringing", "200", CALLEE, response("SIP/2.0 180 Ringing"), response("SIP/2.0 180 Ringing")},
        {"200 OK for the INVITE", "200", CALLEE, answer(), answer(SERVER_CONTACT_200)},
        {"200 OK for the CANCEL", "200", CALLEE, cancelOk(), cancelOk()},
        {"200 OK for the caller's BYE", "200", CALLEE, byeOkFromCallee(), byeOkFromCallee()},
        {"486 Busy Here", "200", CALLEE, response("SIP/2.0 486 Busy Here"),
         response("SIP/2.0 486 Busy Here")},
        {"480 Temporarily Unavailable", "200", CALLEE, response("SIP/2.0 480 Temporarily Unavailable"),
         response("SIP/2.0 480 Temporarily Unavailable")},
        {"487 Request Terminated", "200", CALLEE, response("SIP/2.0 487 Request Terminated"),
         response("SIP/2.0 487 Request Terminated")},
        {"BYE from the callee", "200", CALLEE, byeFromCallee(), byeFromCallee()},
    };
    for (const Row& row : rows) {
        restart();
        // The registered number is that of the sender, so the number missing is that of the other
        // party, and the 404 has to go to row.from.
        registerPhone(row.registered, row.from);
        registerPhone("300", 5090);  // a bystander that must never get the 404
        const Handled handled = deliver(row.text, row.from);
        EXPECT_EQ("", handled.console) << row.name;
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        EXPECT_EQ(phone(row.from), handled.sent[0].to) << row.name;
        EXPECT_EQ(notFound(row.back, handled.sent[0].text), handled.sent[0].text) << row.name;
    }
}

TEST_F(HandlerTest, AnAckToAnUnregisteredNumberDrawsNothing) {
    // Not even the 404 of the delivery rule: an ACK is never answered, so a
    // phone that ACKs every 404 cannot start a ping-pong with us.
    registerPhone("100", CALLER);
    const Handled handled = deliver(ack(), CALLER);
    EXPECT_EQ("", handled.console);
    EXPECT_TRUE(handled.sent.empty());
}

TEST_F(HandlerTest, TheNotFoundOfARequestCarriesATagOfTheServersAndItsAckIsDropped) {
    registerPhone("100", CALLER);
    const Handled refused = deliver(invite(), CALLER);
    ASSERT_EQ(1u, refused.sent.size());
    const std::string& reply = refused.sent[0].text;
    ASSERT_EQ(0u, reply.find("SIP/2.0 404 Not Found\r\n")) << reply;
    // The search starts at the To line because the From line carries a tag as well. Without this
    // start it could find the caller's tag in a From line further up.
    const size_t tagAt = reply.find(";tag=", reply.find("\r\nTo: "));
    ASSERT_NE(std::string::npos, tagAt) << reply;
    // The 5 is the length of ";tag=", skipped at the front and taken off the length, so the result
    // runs from behind the equals sign up to the end of the line.
    const std::string tag = reply.substr(tagAt + 5, reply.find("\r\n", tagAt) - tagAt - 5);
    // Both phones' tags, 9fxced76sl and 8321234356, have ten characters, so a length of nine also
    // rules out that one of them was copied.
    EXPECT_EQ(9u, tag.size()) << reply;
    // The caller's ACK of the 404, with its tag, goes nowhere.
    const std::string ackOfRefusal = korvalin_test::withLine(ack(), "To: ", "To: <sip:200@127.0.0.1>;tag=" + tag);
    EXPECT_TRUE(deliver(ackOfRefusal, CALLER).sent.empty());
}

// text with contactLine (no CRLF) added as the header line before
// Content-Length.
std::string withContact(std::string text, const std::string& contactLine) {
    // Needs a Content-Length line in the text, since insert() throws when find() returns npos. For
    // response() the new line ends up between CSeq and Content-Length.
    return text.insert(text.find("Content-Length:"), contactLine + "\r\n");
}

// Replaces the line from "CSeq: " up to its CRLF, which stays, so cSeqLine is passed without one.
// "CSeq: 2 INVITE", 14 characters, can thus become the shorter "CSeq: 5 INFO".
std::string withCSeq(std::string text, const std::string& cSeqLine) {
    const size_t at = text.find("CSeq: ");
    return text.replace(at, text.find("\r\n", at) - at, cSeqLine);
}

TEST_F(CallTest, ResponsesWithoutARowGoToTheCallerAndAFinalRefusalEndsTheCall) {
    struct Row {
        const char* startLine;
        bool ends;  // ends a call that was not answered yet
    };
    // The provisional codes and 202 leave the call in its state, so a 2xx other than 200 does not
    // connect it. The codes from 302 upwards are final refusals and end a call that is still
    // unanswered.
    const std::vector<Row> rows = {
        {"SIP/2.0 183 Session Progress", false}, {"SIP/2.0 181 Call Is Being Forwarded", false},
        {"SIP/2.0 202 Accepted", false},         {"SIP/2.0 302 Moved Temporarily", true},
        {"SIP/2.0 404 Not Found", true},         {"SIP/2.0 408 Request Timeout", true},
        {"SIP/2.0 488 Not Acceptable Here", true}, {"SIP/2.0 500 Server Internal Error", true},
        {"SIP/2.0 503 Service Unavailable", true}, {"SIP/2.0 600 Busy Everywhere", true},
        {"SIP/2.0 603 Decline", true},
    };
    for (const Row& row : rows) {
        const std::string line = row.startLine;
        // "SIP/2.0 " has eight characters, so "SIP/2.0 404 Not Found" gives "404 Not Found", which
        // the console line must repeat word for word.
        const std::string codeAndReason = line.substr(8);
        // Before the answer, with the callee's Contact line: it becomes ours,
        // but a redirection's, which says where to go and stays the phone's.
        restart();
        registerBoth();
        play({INVITE, TRYING});
        const Handled early = deliver(withContact(response(line), CALLEE_CONTACT), CALLEE);
        const std::string ended =
            "Session has been disconnected between 100 and 200 because 200 answered " + codeAndReason + "\n";
        EXPECT_EQ(row.ends ? ended : "", early.console) << line;
        EXPECT_EQ(row.ends ? "none" : "Trying", sessionState(CALL_ID)) << line;
        ASSERT_EQ(1u, early.sent.size()) << line;
        EXPECT_EQ(phone(CALLER), early.sent[0].to) << line;
        EXPECT_EQ(early.console, early.sent[0].consoleBefore) << line;
        // Index 8 is the first digit of the status code, so '3' picks out the redirections: the
        // 302 row keeps CALLEE_CONTACT, while 404 or 183 must arrive with SERVER_CONTACT_200.
        EXPECT_EQ(withContact(response(line), line[8] == '3' ? CALLEE_CONTACT : SERVER_CONTACT_200),
                  early.sent[0].text)
            << line;
        if (row.ends) {
            // The caller's ACK for the refusal still reaches the callee.
            const Handled acked = deliver(ack(), CALLER);
            ASSERT_EQ(1u, acked.sent.size()) << line;
            EXPECT_EQ(phone(CALLEE), acked.sent[0].to) << line;
        }

        // During an answered call (a refused re-INVITE, RFC 3261 §14.1) and
        // for requests other than INVITE the call goes on; without a Contact
        // line nothing is added.
        restart();
        registerBoth();
        play(answeredCall());
        // The first text refuses a request with the CSeq method INVITE, the second is the same
        // response for a BYE. Both are delivered into one call, so the second also shows that the
        // first left it connected.
        for (const std::string& text : {response(line), withCSeq(response(line), "CSeq: 2 BYE")}) {
            const Handled late = deliver(text, CALLEE);
            EXPECT_EQ("", late.console) << line;
            EXPECT_EQ("Connected", sessionState(CALL_ID)) << line;
            ASSERT_EQ(1u, late.sent.size()) << line;
            EXPECT_EQ(phone(CALLER), late.sent[0].to) << line;
            EXPECT_EQ(text, late.sent[0].text) << line;
        }
    }
}

TEST_F(CallTest, RefusalOfAnotherRequestLeavesAnUnansweredCall) {
    // The call stays unanswered, so a 481 for the INVITE would end it. The CSeq method INFO is
    // what must keep the session alive here.
    play({INVITE});
    const std::string refusal = withCSeq(response("SIP/2.0 481 Call/Transaction Does Not Exist"), "CSeq: 5 INFO");
    const Handled handled = deliver(refusal, CALLEE);
    EXPECT_EQ("", handled.console);
    EXPECT_EQ("Invited", sessionState(CALL_ID));
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ(refusal, handled.sent[0].text);
}

TEST_F(CallTest, ResponseWithoutARowToAnUnregisteredCallerComesBack) {
    // Discards the two registrations made by SetUp(), so that the caller, to whom the response
    // would go, is unknown.
    restart();
    registerPhone("200", CALLEE);
    const std::string decline = withContact(response("SIP/2.0 603 Decline"), CALLEE_CONTACT);
    const Handled handled = deliver(decline, CALLEE);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ(phone(CALLEE), handled.sent[0].to);
    // The rewrite also applies to a response that cannot be delivered: the expected 404 is built
    // from the form with the server's Contact, although the text goes back to the phone that sent
    // it.
    EXPECT_EQ(notFound(withContact(response("SIP/2.0 603 Decline"), SERVER_CONTACT_200), handled.sent[0].text),
              handled.sent[0].text);
}

// A request of 100 to 200 within the call; toLine and extra lines (with CRLF)
// may differ.
std::string inCall(const std::string& method, const std::string& contactLine = CALLER_CONTACT,
                   const std::string& extra = "", const std::string& toLine = "To: <sip:200@127.0.0.1>;tag=8321234356",
                   const std::string& body = "") {
    // The method appears in the start line, the branch and the CSeq line, so inCall("UPDATE") has
    // the branch z9hG4bKinUPDATE and "CSeq: 9 UPDATE". An empty contactLine leaves the line out
    // altogether. toLine and contactLine come without CRLF, extra with its own, and the length is
    // computed from the body.
    return method + " sip:200@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKin" + method + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: \"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl\r\n" +
           toLine + "\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 9 " + method + "\r\n" +
           (contactLine.empty() ? "" : contactLine + "\r\n") + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n"
           "\r\n" + body;
}

TEST_F(CallTest, RequestsWithoutARowGoToTheToNumberWithTheServerContact) {
    registerPhone("300", 5090);  // the transfer target and a bystander
    play(answeredCall());
    struct Row {
        const char* name;
        std::string text;
        std::string relayed;
    };
    // "Refer-To:" contains "To:" and names 300, a registered phone. A search that did not match
    // whole header names could send the REFER there instead of to 200.
    const std::string referTo = "Refer-To: <sip:300@127.0.0.1>\r\nReferred-By: <sip:100@127.0.0.1>\r\n";
    // Body lines that begin with the words To and Contact. They lie behind the blank line, so they
    // must affect neither the routing nor the rewrite, and the text has to arrive unchanged.
    const std::string note = "To whom it may concern:\r\nContact me at 5.\r\n";
    // Rows with a Contact line expect it rewritten; rows without one, such as INFO and PRACK,
    // expect that none is added. FROBNICATE stands for a method the server has no knowledge of.
    const std::vector<Row> rows = {
        {"UPDATE", inCall("UPDATE"), inCall("UPDATE", SERVER_CONTACT_100)},
        {"INFO", inCall("INFO", "", "Content-Type: application/dtmf-relay\r\n"),
         inCall("INFO", "", "Content-Type: application/dtmf-relay\r\n")},
        {"REFER with Refer-To after To", inCall("REFER", CALLER_CONTACT, referTo),
         inCall("REFER", SERVER_CONTACT_100, referTo)},
        {"NOTIFY", inCall("NOTIFY", CALLER_CONTACT, "Event: refer\r\n"),
         inCall("NOTIFY", SERVER_CONTACT_100, "Event: refer\r\n")},
        {"PRACK", inCall("PRACK", "", "RAck: 1 2 INVITE\r\n"), inCall("PRACK", "", "RAck: 1 2 INVITE\r\n")},
        {"OPTIONS to a phone", inCall("OPTIONS"), inCall("OPTIONS", SERVER_CONTACT_100)},
        {"an extension method", inCall("FROBNICATE"), inCall("FROBNICATE", SERVER_CONTACT_100)},
        {"MESSAGE whose text mentions To and Contact",
         inCall("MESSAGE", "", "Content-Type: text/plain\r\n", "To: <sip:200@127.0.0.1>", note),
         inCall("MESSAGE", "", "Content-Type: text/plain\r\n", "To: <sip:200@127.0.0.1>", note)},
    };
    // The rows share one call without a restart, so the check for Connected at the end of a row is
    // also the precondition of the next.
    for (const Row& row : rows) {
        const Handled handled = deliver(row.text, CALLER);
        EXPECT_EQ("", handled.console) << row.name;
        ASSERT_EQ(1u, handled.sent.size()) << row.name;
        EXPECT_EQ(phone(CALLEE), handled.sent[0].to) << row.name;
        EXPECT_EQ(row.relayed, handled.sent[0].text) << row.name;
        EXPECT_EQ("Connected", sessionState(CALL_ID)) << row.name;
    }
}

TEST_F(CallTest, RequestWithoutARowToAnUnregisteredNumberComesBack) {
    // No phone is registered as 400, while the sender and 200 are. The To line therefore decides
    // where the request goes, since the start line from inCall() still names 200.
    const std::string toLine = "To: <sip:400@127.0.0.1>";
    const Handled handled = deliver(inCall("MESSAGE", CALLER_CONTACT, "", toLine), CALLER);
    EXPECT_EQ("", handled.console);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ(phone(CALLER), handled.sent[0].to);
    EXPECT_EQ(notFound(inCall("MESSAGE", SERVER_CONTACT_100, "", toLine), handled.sent[0].text), handled.sent[0].text);
}

TEST_F(CallTest, AnswerToAnUpdateKeepsTheServerInThePath) {
    play(answeredCall());
    // A 200 OK with the method UPDATE is treated like an answer as far as the Contact is
    // concerned, unlike the replies to CANCEL and BYE. It must not write the lines of CONNECTED a
    // second time.
    const std::string updateOk = withCSeq(answer(), "CSeq: 9 UPDATE");
    const Handled handled = deliver(updateOk, CALLEE);
    EXPECT_EQ("", handled.console);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ(phone(CALLER), handled.sent[0].to);
    EXPECT_EQ(withCSeq(answer(SERVER_CONTACT_200), "CSeq: 9 UPDATE"), handled.sent[0].text);
}

// The re-INVITE of hold (a=sendonly) and resume, from either party.
std::string reInvite(bool fromCaller, const std::string& direction, const std::string& contact) {
    // The extra line makes the body longer than the literal lengths used elsewhere: "a=sendonly"
    // and its CRLF add 12 bytes, 145 in all for the caller and 144 for the callee. Content-Length
    // is therefore computed below.
    const std::string sdp = (fromCaller ? CALLER_SDP : CALLEE_SDP) + "a=" + direction + "\r\n";
    const std::string from = fromCaller ? "\"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl"
                                        : "<sip:200@127.0.0.1>;tag=8321234356";
    const std::string to = fromCaller ? "<sip:200@127.0.0.1>;tag=8321234356"
                                      : "\"Alice\" <sip:100@127.0.0.1>;tag=9fxced76sl";
    // The explicit std::string is needed because the next operand is a char pointer, and two
    // pointers cannot be added.
    return std::string("INVITE sip:") + (fromCaller ? "200" : "100") + "@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + (fromCaller ? "5070" : "5080") + ";branch=z9hG4bKre" + direction + "\r\n"
           "From: " + from + "\r\n"
           "To: " + to + "\r\n" +
           CALL_ID + "\r\n"
           "CSeq: 20 INVITE\r\n" +
           contact + "\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n"
           "\r\n" + sdp;
}

TEST_F(CallTest, HoldAndResumeByEitherPartyKeepTheCall) {
    play(answeredCall());
    // Four re-INVITEs in a single call. An INVITE from 200 has From and To exchanged, so the
    // handler must recognise the call by its Call-ID and not by who is calling, and leave the
    // state at Connected.
    for (const bool fromCaller : {true, false}) {
        for (const char* direction : {"sendonly", "sendrecv"}) {
            const uint16_t sender = fromCaller ? CALLER : CALLEE;
            const uint16_t other = fromCaller ? CALLEE : CALLER;
            const std::string& contact = fromCaller ? CALLER_CONTACT : CALLEE_CONTACT;
            const std::string& ours = fromCaller ? SERVER_CONTACT_100 : SERVER_CONTACT_200;
            const Handled handled = deliver(reInvite(fromCaller, direction, contact), sender);
            EXPECT_EQ("", handled.console) << direction;
            ASSERT_EQ(1u, handled.sent.size()) << direction;
            EXPECT_EQ(phone(other), handled.sent[0].to) << direction;
            EXPECT_EQ(reInvite(fromCaller, direction, ours), handled.sent[0].text) << direction;
            EXPECT_EQ("Connected", sessionState(CALL_ID)) << direction;
        }
    }
    // The disconnect line is written when a session ends, so this shows that the session outlived
    // the four re-INVITEs.
    const Handled bye = deliver(byeFromCallee(), CALLEE);
    EXPECT_EQ("Session has been disconnected between 100 and 200\n", bye.console);
}

// The INVITE of call n (its own Call-ID) and that Call-ID line.
std::string callID(int n) { return "Call-ID: call-" + std::to_string(n) + "@127.0.0.1"; }
std::string inviteOf(int n) {
    std::string text = invite();
    return text.replace(text.find(CALL_ID), CALL_ID.size(), callID(n));
}
// Moves a message into call n by replacing the first occurrence of CALL_ID, which must be present
// or replace() throws. The other header lines, branch and tags included, stay the same, so the
// calls differ in their Call-ID alone.
std::string ofCall(int n, std::string text) { return text.replace(text.find(CALL_ID), CALL_ID.size(), callID(n)); }

TEST_F(CallTest, AtTheSessionCapTheOldestSessionIsDroppedAndItsCallGoesOn) {
    // The second limit is the number of sessions that may be open at once, so the third call is
    // the first to push one out.
    restart(RequestHandler::Limits{10, 2});
    registerBoth();
    const std::string dropped = "Session dropped between 100 and 200: too many open sessions\n";
    // Returns the console output so that the caller can tell whether a session was dropped. It
    // uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    const auto invited = [&](int n) {
        const Handled handled = deliver(inviteOf(n), CALLER);
        EXPECT_EQ(1u, handled.sent.size()) << n;
        EXPECT_EQ("Invited", sessionState(callID(n))) << n;
        return handled.console;
    };
    EXPECT_EQ("", invited(1));
    EXPECT_EQ("", invited(2));
    // A retransmission at the cap is no new call.
    EXPECT_EQ("", invited(2));
    // Calls 1 and 2 fill the cap, so the new call is accepted and the oldest session, that of call
    // 1, gives way. The repeated INVITE of call 2 just before must not have pushed it out.
    EXPECT_EQ(dropped, invited(3));
    EXPECT_EQ("none", sessionState(callID(1)));
    EXPECT_EQ("Invited", sessionState(callID(2)));

    // Call 1 is still relayed, without its session's lines.
    for (const std::string& text : {response("SIP/2.0 180 Ringing"), answer()}) {
        const Handled handled = deliver(ofCall(1, text), CALLEE);
        EXPECT_EQ("", handled.console);
        ASSERT_EQ(1u, handled.sent.size());
        EXPECT_EQ(phone(CALLER), handled.sent[0].to);
    }
    for (const std::string& text : {ack(), byeFromCaller()}) {
        const Handled handled = deliver(ofCall(1, text), CALLER);
        EXPECT_EQ("", handled.console);
        ASSERT_EQ(1u, handled.sent.size());
        EXPECT_EQ(phone(CALLEE), handled.sent[0].to);
    }

    // Order of creation, whatever ended in between: 2 ends, 4 fits, 5 drops 3.
    EXPECT_EQ("Session has been disconnected between 100 and 200 because 100 canceled the session.\n",
              deliver(ofCall(2, cancel()), CALLER).console);
    EXPECT_EQ("", invited(4));
    EXPECT_EQ(dropped, invited(5));
    EXPECT_EQ("none", sessionState(callID(3)));
    EXPECT_EQ("Invited", sessionState(callID(4)));
    EXPECT_EQ(dropped, invited(6));
    EXPECT_EQ("none", sessionState(callID(4)));
    EXPECT_EQ("Invited", sessionState(callID(5)));
}

}  // namespace
