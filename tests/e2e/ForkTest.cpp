// A number with two devices in the running server: 100 registers from a
// phone on 127.0.0.2 and one on 127.0.0.3 with its password, 200 calls it
// from 127.0.0.1. Both devices are in the registry file and come back after
// a restart, listed and rung without registering again; a call to them is
// forked over UDP, the device that answers first takes the call and the
// other is cancelled as completed elsewhere, its 487 ACKed each time it
// comes. Each device's INVITE goes again on the server's own timer until the
// device answers (500 ms after the first, then twice as long each time), the
// caller's copies of its INVITE draw its last provisional answer and reach
// no device, and a CANCEL reaches a device only once it has answered
// something.

#include "DigestTexts.h"
#include "Phone.h"
#include "ServerProcess.h"
#include "SipTexts.h"
#include "Sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvalin_e2e {
namespace {

using namespace korvalin_test;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds TIMEOUT{20000};
constexpr std::chrono::milliseconds RECEIVE{5000};
constexpr std::chrono::milliseconds QUIET{300};
// RFC 3261 T1: a phone sends its failure answer again when no ACK came
// within it (Timer G).
constexpr std::chrono::milliseconds T1{500};
// Long enough for a device's datagrams to arrive; short next to the gaps of
// the server's copies of the INVITE.
constexpr std::chrono::milliseconds POLL{50};

using Clock = std::chrono::steady_clock;

std::string startLineOf(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// Every line of text that starts with prefix, each with its CRLF.
std::string linesStarting(const std::string& text, const std::string& prefix) {
    std::string lines;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find("\r\n", begin);
        if (end == std::string::npos || end == begin) {
            break;  // the end of the header
        }
        if (startsWith(text.substr(begin, end - begin), prefix)) {
            lines += text.substr(begin, end - begin + 2);
        }
        begin = end + 2;
    }
    return lines;
}

// A device of number 100: a phone on a loopback address of its own, and the
// tag of its dialogs.
struct Device {
    explicit Device(const char* at, std::string dialogTag) : ip(at), phone(at), tag(std::move(dialogTag)) {}

    std::string address() const { return ip + ":" + std::to_string(phone.port()); }
    std::string contact() const { return "Contact: <sip:100@" + address() + ">\r\n"; }

    // The device's answer to request as it reached the device: its Via,
    // From, To (with the device's tag), Call-ID and CSeq lines.
    std::string answer(const std::string& request, const std::string& statusLine, const std::string& body = "") const {
        const std::string to = lineStarting(request, "To:");
        return sipMessage(statusLine, linesStarting(request, "Via:") + lineStarting(request, "From:") + "\r\n" + to +
                                          (to.find(";tag=") == std::string::npos ? ";tag=" + tag : "") + "\r\n" +
                                          lineStarting(request, "Call-ID:") + "\r\n" +
                                          lineStarting(request, "CSeq:") + "\r\n" + contact() +
                                          (body.empty() ? "" : "Content-Type: application/sdp\r\n"),
                          body);
    }

    std::string ip;
    Phone phone;
    std::string tag;
};

class ForkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/korvalin-fork-XXXXXX");
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        folder = pattern;
        for (const char* number : {"100", "200"}) {
            const auto added = run({"--add-user", number}, std::string("pw") + number + "\n");
            ASSERT_EQ(0, added.status) << added.err;
        }
    }

    void TearDown() override {
        if (server) {
            stop();
        }
        std::filesystem::remove_all(folder);
    }

    std::string file() const { return folder + "/registry.db"; }

    // KorvalinVoIP -r file <args>, with input on its standard input.
    ServerProcess::Exit run(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> shell = {"-c", "printf '%s' \"$0\" | \"$@\"", input, KORVALIN_BINARY, "-r", file()};
        shell.insert(shell.end(), args.begin(), args.end());
        ServerProcess process("/bin/sh", shell);
        return process.wait(TIMEOUT);
    }

    // What --list-users writes on the file.
    std::string listUsers() {
        const auto listed = run({"--list-users"});
        EXPECT_EQ(0, listed.status) << listed.err;
        EXPECT_EQ("", listed.err);
        return listed.out;
    }

    // Starts the server on the file (100 and 200 have passwords); it must
    // restore `restored` devices.
    void start(int restored) {
        const std::vector<std::string> lines = {"Registrations restored: " + std::to_string(restored),
                                                "Authentication: on (2 numbers with a password)", STARTED_LINE,
                                                PRESS_KEY_LINE, ""};
        LaunchedServer launched = launchServer(
            KORVALIN_BINARY,
            [this](uint16_t p) {
                return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(p), "-r", file()};
            },
            lines, TIMEOUT);
        ASSERT_NE(nullptr, launched.process) << launched.error;
        server = std::move(launched.process);
        port = launched.port;
    }

    // A clean stop: the console holds nothing after the lines the test read
    // but the shutdown lines.
    void stop() {
        const auto exit = server->stop(TIMEOUT);
        server.reset();
        EXPECT_FALSE(exit.overran);
        EXPECT_EQ(0, exit.status);
        EXPECT_EQ("", exit.err);
        EXPECT_EQ((std::vector<std::string>{SHUTTING_DOWN_LINE, DONE_LINE}), exit.lines());
    }

    void expectLine(const std::string& line) { EXPECT_EQ(line, server->nextLine(RECEIVE).value_or("<no line>")); }

    // The next datagram at phone, which must come from the server's port;
    // "" (and a failure) when none comes.
    std::string awaitAt(const Phone& phone, const std::string& what) {
        const auto got = phone.receive(RECEIVE);
        if (!got) {
            ADD_FAILURE() << "no " << what << " reached the phone on port " << phone.port();
            return {};
        }
        EXPECT_EQ("127.0.0.1:" + std::to_string(port), describe(got->source)) << got->text;
        return got->text;
    }

    void expectQuiet(const Phone& phone, const std::string& who) {
        const auto got = phone.receive(QUIET);
        EXPECT_FALSE(got.has_value()) << who << " got:\n" << (got ? got->text : std::string());
    }

    // The next datagram at phone that is not a copy of the INVITE relayed
    // (the server sends it again while the device has not answered, so a
    // copy may cross the device's first answer); "" (and a failure) when
    // none comes. copies counts the copies passed over.
    std::string awaitPastCopies(const Phone& phone, const std::string& relayed, const std::string& what,
                                int& copies) {
        for (int i = 0; i < 16; ++i) {  // the server sends at most 7
            const std::string text = awaitAt(phone, what);
            if (text != relayed) {
                return text;
            }
            ++copies;
        }
        ADD_FAILURE() << "copies of the INVITE and no " << what << " at the phone on port " << phone.port();
        return {};
    }

    // How many copies of the INVITE relayed reach each device until `until`;
    // anything else that reaches one is a failure.
    std::vector<int> copiesUntil(const std::vector<const Device*>& devices, const std::string& relayed,
                                 Clock::time_point until) {
        std::vector<int> copies(devices.size(), 0);
        for (int round = 0; round < 2000 && Clock::now() < until; ++round) {
            for (size_t i = 0; i < devices.size(); ++i) {
                const auto got = devices[i]->phone.receive(POLL);
                if (!got) {
                    continue;
                }
                EXPECT_EQ("127.0.0.1:" + std::to_string(port), describe(got->source));
                EXPECT_EQ(relayed, got->text) << devices[i]->ip;
                ++copies[i];
            }
        }
        return copies;
    }

    // Registers number from phone through the 401; the reply's start line.
    std::string registerWith(const std::string& number, const Phone& phone) {
        phone.send(port, registerRequest(number, phone.port()));
        const std::string challenge = awaitAt(phone, "401");
        EXPECT_EQ("SIP/2.0 401 Unauthorized", startLineOf(challenge));
        const std::string credentials =
            "Authorization: " +
            digestValue(DigestAnswer{number, "pw" + number, "REGISTER", "sip:127.0.0.1", challengeNonce(challenge)}) +
            "\r\n";
        phone.send(port, registerRequest(number, phone.port(), "", credentials, 2));
        return startLineOf(awaitAt(phone, "200 OK"));
    }

    // The INVITE of call with 200's credentials, after the 407 of the one
    // without them (whose 407 the caller ACKs): the text the caller sent.
    std::string inviteWith(const Phone& caller, const Call& call, const std::string& body) {
        caller.send(port, invite(call, body));
        const std::string challenge = awaitAt(caller, "407");
        EXPECT_EQ("SIP/2.0 407 Proxy Authentication Required", startLineOf(challenge));
        caller.send(port, withLine(callerRequest(call, "ACK", "1 ACK", false), "To:",
                                   "To: <sip:100@127.0.0.1>;tag=" + toTag(challenge)));
        const std::string credentials =
            "Proxy-Authorization: " +
            digestValue(DigestAnswer{"200", "pw200", "INVITE", "sip:100@127.0.0.1", challengeNonce(challenge)}) + "\r\n";
        const std::string text = invite(call, body, credentials);
        caller.send(port, text);
        return text;
    }

    // The INVITE of call as it reaches each device: without the caller's
    // credentials, with the server in its Contact line.
    std::string relayedInvite(const Call& call, const std::string& body) const {
        return withLine(invite(call, body), "Contact: ", serverContact("200", port));
    }

    // A request of the caller within the dialog of device.
    static std::string inDialog(const Call& call, const std::string& method, const std::string& cseq,
                                const Device& device) {
        return withLine(callerRequest(call, method, cseq), "To:", "To: <sip:100@127.0.0.1>;tag=" + device.tag);
    }

    // The server's CANCEL of call's INVITE at a device.
    void expectCancel(const std::string& text, const Call& call, const std::string& reason) {
        EXPECT_EQ("CANCEL sip:100@127.0.0.1 SIP/2.0", startLineOf(text)) << text;
        EXPECT_EQ(lineStarting(invite(call, ""), "Via:"), lineStarting(text, "Via:")) << text;
        EXPECT_EQ(call.callIdLine(), lineStarting(text, "Call-ID:")) << text;
        EXPECT_EQ("CSeq: 1 CANCEL", lineStarting(text, "CSeq:")) << text;
        EXPECT_EQ("To: <sip:100@127.0.0.1>", lineStarting(text, "To:")) << text;
        EXPECT_EQ(reason, lineStarting(text, "Reason:")) << text;
    }

    // The server's ACK of a device's failure of call's INVITE.
    void expectAck(const std::string& text, const Call& call, const Device& device) {
        EXPECT_EQ("ACK sip:100@127.0.0.1 SIP/2.0", startLineOf(text)) << text;
        EXPECT_EQ(lineStarting(invite(call, ""), "Via:"), lineStarting(text, "Via:")) << text;
        EXPECT_EQ(call.callIdLine(), lineStarting(text, "Call-ID:")) << text;
        EXPECT_EQ("CSeq: 1 ACK", lineStarting(text, "CSeq:")) << text;
        EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=" + device.tag, lineStarting(text, "To:")) << text;
    }

    std::string folder;
    std::unique_ptr<ServerProcess> server;
    uint16_t port = 0;
};

TEST_F(ForkTest, BothDevicesComeBackAfterARestartAndAreRungWithoutRegisteringAgain) {
    Device desk("127.0.0.2", "desk");
    Device soft("127.0.0.3", "soft");
    Phone caller;
    start(0);
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", desk.phone));
    expectLine("New Client: 100");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", soft.phone));
    expectLine("New device: 100 at " + soft.address() + " (2 devices)");
    stop();

    // A line for each device, the file's order (by address).
    const std::string both = "100 registered from " + desk.address() + "\n100 registered from " + soft.address() + "\n";
    EXPECT_EQ(both + "200 not registered\n", listUsers());

    // One number, two devices restored.
    start(2);
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("200", caller));
    expectLine("New Client: 200");
    const Call call{"fork-restart", "200", "100", caller.port(), 0};
    const std::string body = sdpBody("200", 40000);
    const std::string relayed = relayedInvite(call, body);
    inviteWith(caller, call, body);
    for (const Device* device : {&desk, &soft}) {
        EXPECT_EQ(relayed, awaitAt(device->phone, "INVITE")) << device->ip;
    }
    // The desk phone rings; the soft phone says nothing yet.
    desk.phone.send(port, desk.answer(relayed, "SIP/2.0 180 Ringing"));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=desk", lineStarting(awaitAt(caller, "180 of the desk phone"), "To:"));
    expectLine("New Session state: 2");
    expectQuiet(caller, "the caller");

    // The caller gives up: both stop ringing, and it hears one 487. The desk
    // phone gets the CANCEL at once; the soft phone, which has not answered
    // anything, only with its first answer (at most the server's copies of
    // the INVITE that went before the CANCEL reach it until then).
    caller.send(port, callerRequest(call, "CANCEL", "1 CANCEL", false));
    const std::string cancelled = awaitAt(caller, "200 OK of the CANCEL");
    EXPECT_EQ("SIP/2.0 200 OK", startLineOf(cancelled));
    EXPECT_EQ("CSeq: 1 CANCEL", lineStarting(cancelled, "CSeq:"));
    expectLine("Session has been disconnected between 200 and 100 because 200 canceled the session.");
    // Each answers its CANCEL 200 and the INVITE 487, and gets the server's
    // ACK of the 487.
    const auto stopRinging = [&](const Device& device, const std::string& cancel) {
        SCOPED_TRACE(device.ip);
        expectCancel(cancel, call, "");
        device.phone.send(port, device.answer(cancel, "SIP/2.0 200 OK"));
        device.phone.send(port, device.answer(relayed, "SIP/2.0 487 Request Terminated"));
        expectAck(awaitAt(device.phone, "ACK of the 487"), call, device);
    };
    int deskCopies = 0;
    stopRinging(desk, awaitPastCopies(desk.phone, relayed, "CANCEL", deskCopies));
    EXPECT_LE(deskCopies, 1) << "the desk phone got the INVITE again after its 180";
    // The soft phone gets no CANCEL while it says nothing, and the caller
    // hears nothing while the soft phone may still answer.
    copiesUntil({&soft}, relayed, Clock::now() + 2 * QUIET);
    expectQuiet(caller, "the caller");
    soft.phone.send(port, withLine(soft.answer(relayed, "SIP/2.0 100 Trying"), "To:", "To: <sip:100@127.0.0.1>"));
    int softCopies = 0;
    stopRinging(soft, awaitPastCopies(soft.phone, relayed, "CANCEL", softCopies));
    EXPECT_EQ(0, softCopies) << "the INVITE went again after the caller's CANCEL";
    const std::string terminated = awaitAt(caller, "487");
    EXPECT_EQ("SIP/2.0 487 Request Terminated", startLineOf(terminated));
    EXPECT_EQ("CSeq: 1 INVITE", lineStarting(terminated, "CSeq:"));
    caller.send(port, withLine(callerRequest(call, "ACK", "1 ACK"), "To:", lineStarting(terminated, "To:")));
    expectQuiet(caller, "the caller");
    expectQuiet(desk.phone, "the desk phone");
    expectQuiet(soft.phone, "the soft phone");
    stop();

    EXPECT_EQ(both + "200 registered from 127.0.0.1:" + std::to_string(caller.port()) + "\n", listUsers());
    // Both devices, and 200 now.
    start(3);
}

// Both devices ring; B answers first and takes the call, and A is told the
// call was completed elsewhere. A loses the server's ACK of its 487 and
// sends the 487 again after T1 (RFC 3261 Timer G), which is ACKed again.
// The caller hears one 200 OK, and nothing of A's answers.
TEST_F(ForkTest, TheFirstAnswerTakesTheCallAndTheOtherDeviceIsCancelledAsCompletedElsewhere) {
    Device a("127.0.0.2", "devA");
    Device b("127.0.0.3", "devB");
    Phone caller;
    start(0);
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", a.phone));
    expectLine("New Client: 100");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", b.phone));
    expectLine("New device: 100 at " + b.address() + " (2 devices)");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("200", caller));
    expectLine("New Client: 200");

    const Call call{"fork-elsewhere", "200", "100", caller.port(), 0};
    const std::string body = sdpBody("200", 40000);
    const std::string relayed = relayedInvite(call, body);
    inviteWith(caller, call, body);
    EXPECT_EQ(relayed, awaitAt(a.phone, "INVITE"));
    EXPECT_EQ(relayed, awaitAt(b.phone, "INVITE"));

    // Each rings: an early dialog of its own for the caller.
    a.phone.send(port, a.answer(relayed, "SIP/2.0 180 Ringing"));
    const std::string ringingA = awaitAt(caller, "180 of A");
    EXPECT_EQ("SIP/2.0 180 Ringing", startLineOf(ringingA));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devA", lineStarting(ringingA, "To:"));
    expectLine("New Session state: 2");
    b.phone.send(port, b.answer(relayed, "SIP/2.0 180 Ringing"));
    const std::string ringingB = awaitAt(caller, "180 of B");
    EXPECT_EQ("SIP/2.0 180 Ringing", startLineOf(ringingB));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devB", lineStarting(ringingB, "To:"));

    // B answers: the caller hears it, A is told the call was taken elsewhere.
    b.phone.send(port, b.answer(relayed, "SIP/2.0 200 OK", sdpBody("100", 40002)));
    const std::string ok = awaitAt(caller, "200 OK");
    EXPECT_EQ("SIP/2.0 200 OK", startLineOf(ok));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devB", lineStarting(ok, "To:"));
    EXPECT_EQ("CSeq: 1 INVITE", lineStarting(ok, "CSeq:"));
    EXPECT_EQ(serverContact("100", port), lineStarting(ok, "Contact:"));
    expectLine("New Session state: 3");
    expectLine("Session Created between 200 and 100");
    const std::string cancel = awaitAt(a.phone, "CANCEL");
    expectCancel(cancel, call, "Reason: SIP;cause=200;text=\"Call completed elsewhere\"");
    expectQuiet(b.phone, "B");

    // A's answers to the CANCEL and its 487 go no further; the 487 is ACKed,
    // and ACKed again when A sends it again.
    a.phone.send(port, a.answer(cancel, "SIP/2.0 200 OK"));
    const std::string terminated = a.answer(relayed, "SIP/2.0 487 Request Terminated");
    a.phone.send(port, terminated);
    const std::string lostAck = awaitAt(a.phone, "ACK of the 487");
    expectAck(lostAck, call, a);
    const auto early = a.phone.receive(T1);
    EXPECT_FALSE(early.has_value()) << early->text;
    a.phone.send(port, terminated);
    EXPECT_EQ(lostAck, awaitAt(a.phone, "ACK of the 487 sent again"));
    expectQuiet(a.phone, "A");
    // The caller heard one 200 OK of its INVITE, and nothing of A's.
    expectQuiet(caller, "the caller");

    // The call is the caller's and B's: the ACK and the BYE reach B only.
    const std::string ack = inDialog(call, "ACK", "1 ACK", b);
    caller.send(port, ack);
    EXPECT_EQ(ack, awaitAt(b.phone, "ACK"));
    const std::string bye = inDialog(call, "BYE", "2 BYE", b);
    caller.send(port, bye);
    EXPECT_EQ(bye, awaitAt(b.phone, "BYE"));
    expectLine("Session has been disconnected between 100 and 200");
    b.phone.send(port, b.answer(bye, "SIP/2.0 200 OK"));
    const std::string byeOk = awaitAt(caller, "200 OK of the BYE");
    EXPECT_EQ("SIP/2.0 200 OK", startLineOf(byeOk));
    EXPECT_EQ("CSeq: 2 BYE", lineStarting(byeOk, "CSeq:"));
    expectQuiet(a.phone, "A");
    expectQuiet(b.phone, "B");
    expectQuiet(caller, "the caller");
}

// A device that lost the INVITE rings on its retransmission, and the other
// device takes the call. The caller sends its INVITE again (whole,
// credentials and all) after T1; that copy goes to no device, and draws
// nothing as none has answered yet: the copy that both devices get is the
// server's own, at 500 ms.
TEST_F(ForkTest, ADeviceThatLostTheInviteRingsOnItsRetransmissionAndTheOtherTakesTheCall) {
    Device a("127.0.0.2", "devA");
    Device b("127.0.0.3", "devB");
    Phone caller;
    start(0);
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", a.phone));
    expectLine("New Client: 100");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", b.phone));
    expectLine("New device: 100 at " + b.address() + " (2 devices)");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("200", caller));
    expectLine("New Client: 200");
    const Call call{"fork-lossy", "200", "100", caller.port(), 0};
    const std::string body = sdpBody("200", 40000);
    const std::string relayed = relayedInvite(call, body);
    const std::string sent = inviteWith(caller, call, body);
    EXPECT_EQ(relayed, awaitAt(a.phone, "INVITE"));   // A drops it
    EXPECT_EQ(relayed, awaitAt(b.phone, "INVITE"));   // B takes its time
    const auto early = caller.receive(T1);
    ASSERT_FALSE(early.has_value()) << early->text;
    caller.send(port, sent);                           // Timer A
    ASSERT_EQ(relayed, awaitAt(a.phone, "retransmitted INVITE"));
    ASSERT_EQ(relayed, awaitAt(b.phone, "retransmitted INVITE"));
    expectQuiet(caller, "the caller");
    a.phone.send(port, a.answer(relayed, "SIP/2.0 180 Ringing"));
    const std::string ringingA = awaitAt(caller, "180 of A");
    EXPECT_EQ("SIP/2.0 180 Ringing", startLineOf(ringingA));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devA", lineStarting(ringingA, "To:"));
    expectLine("New Session state: 2");
    b.phone.send(port, b.answer(relayed, "SIP/2.0 180 Ringing"));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devB", lineStarting(awaitAt(caller, "180 of B"), "To:"));
    b.phone.send(port, b.answer(relayed, "SIP/2.0 200 OK", sdpBody("100", 40002)));
    const std::string ok = awaitAt(caller, "200 OK");
    EXPECT_EQ("SIP/2.0 200 OK", startLineOf(ok));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devB", lineStarting(ok, "To:"));
    EXPECT_EQ(serverContact("100", port), lineStarting(ok, "Contact:"));
    expectLine("New Session state: 3");
    expectLine("Session Created between 200 and 100");
    const std::string cancel = awaitAt(a.phone, "CANCEL");
    expectCancel(cancel, call, "Reason: SIP;cause=200;text=\"Call completed elsewhere\"");
    a.phone.send(port, a.answer(cancel, "SIP/2.0 200 OK"));
    a.phone.send(port, a.answer(relayed, "SIP/2.0 487 Request Terminated"));
    expectAck(awaitAt(a.phone, "ACK of the 487"), call, a);
    expectQuiet(a.phone, "A");
    expectQuiet(caller, "the caller");
    const std::string ack = inDialog(call, "ACK", "1 ACK", b);
    caller.send(port, ack);
    EXPECT_EQ(ack, awaitAt(b.phone, "ACK"));
    const std::string bye = inDialog(call, "BYE", "2 BYE", b);
    caller.send(port, bye);
    EXPECT_EQ(bye, awaitAt(b.phone, "BYE"));
    expectLine("Session has been disconnected between 100 and 200");
    b.phone.send(port, b.answer(bye, "SIP/2.0 200 OK"));
    const std::string byeOk = awaitAt(caller, "200 OK of the BYE");
    EXPECT_EQ("CSeq: 2 BYE", lineStarting(byeOk, "CSeq:"));
    expectQuiet(a.phone, "A");
    expectQuiet(b.phone, "B");
    expectQuiet(caller, "the caller");
}

// A's INVITE is lost, and the caller sends nothing more: the server sends it
// again on its own, and A rings, answers and takes the call. B, which rang
// at once, is told the call was completed elsewhere; the caller hears one
// 200 OK.
TEST_F(ForkTest, TheServersOwnCopyReachesADeviceThatLostTheInviteAndItTakesTheCall) {
    Device a("127.0.0.2", "devA");
    Device b("127.0.0.3", "devB");
    Phone caller;
    start(0);
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", a.phone));
    expectLine("New Client: 100");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", b.phone));
    expectLine("New device: 100 at " + b.address() + " (2 devices)");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("200", caller));
    expectLine("New Client: 200");
    const Call call{"fork-server-copy", "200", "100", caller.port(), 0};
    const std::string body = sdpBody("200", 40000);
    const std::string relayed = relayedInvite(call, body);
    inviteWith(caller, call, body);
    EXPECT_EQ(relayed, awaitAt(a.phone, "INVITE"));  // A drops it
    EXPECT_EQ(relayed, awaitAt(b.phone, "INVITE"));
    b.phone.send(port, b.answer(relayed, "SIP/2.0 180 Ringing"));
    const std::string ringingB = awaitAt(caller, "180 of B");
    EXPECT_EQ("SIP/2.0 180 Ringing", startLineOf(ringingB));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devB", lineStarting(ringingB, "To:"));
    expectLine("New Session state: 2");

    // The server's copy, the same INVITE (its Via, its Contact, no
    // credentials), due 500 ms after the first.
    ASSERT_EQ(relayed, awaitAt(a.phone, "the server's copy of the INVITE"));
    a.phone.send(port, a.answer(relayed, "SIP/2.0 180 Ringing"));
    const std::string ringingA = awaitAt(caller, "180 of A");
    EXPECT_EQ("SIP/2.0 180 Ringing", startLineOf(ringingA));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devA", lineStarting(ringingA, "To:"));
    a.phone.send(port, a.answer(relayed, "SIP/2.0 200 OK", sdpBody("100", 40002)));
    const std::string ok = awaitAt(caller, "200 OK");
    EXPECT_EQ("SIP/2.0 200 OK", startLineOf(ok));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devA", lineStarting(ok, "To:"));
    EXPECT_EQ("CSeq: 1 INVITE", lineStarting(ok, "CSeq:"));
    EXPECT_EQ(serverContact("100", port), lineStarting(ok, "Contact:"));
    expectLine("New Session state: 3");
    expectLine("Session Created between 200 and 100");

    // B rang before the copy was due, so the next thing it gets is the
    // CANCEL (a copy could only have crossed its 180 on a very slow run).
    int copiesAtB = 0;
    const std::string cancel = awaitPastCopies(b.phone, relayed, "CANCEL", copiesAtB);
    EXPECT_LE(copiesAtB, 1);
    expectCancel(cancel, call, "Reason: SIP;cause=200;text=\"Call completed elsewhere\"");
    b.phone.send(port, b.answer(cancel, "SIP/2.0 200 OK"));
    b.phone.send(port, b.answer(relayed, "SIP/2.0 487 Request Terminated"));
    expectAck(awaitAt(b.phone, "ACK of the 487"), call, b);
    expectQuiet(b.phone, "B");
    // One 200 OK for the caller, and nothing of B's CANCEL nor its 487.
    expectQuiet(caller, "the caller");

    // The call is the caller's and A's.
    const std::string ack = inDialog(call, "ACK", "1 ACK", a);
    caller.send(port, ack);
    int copiesAtA = 0;
    EXPECT_EQ(ack, awaitPastCopies(a.phone, relayed, "ACK", copiesAtA));
    EXPECT_LE(copiesAtA, 1);
    const std::string bye = inDialog(call, "BYE", "2 BYE", a);
    caller.send(port, bye);
    EXPECT_EQ(bye, awaitAt(a.phone, "BYE"));
    expectLine("Session has been disconnected between 100 and 200");
    a.phone.send(port, a.answer(bye, "SIP/2.0 200 OK"));
    const std::string byeOk = awaitAt(caller, "200 OK of the BYE");
    EXPECT_EQ("SIP/2.0 200 OK", startLineOf(byeOk));
    EXPECT_EQ("CSeq: 2 BYE", lineStarting(byeOk, "CSeq:"));
    expectQuiet(a.phone, "A");
    expectQuiet(b.phone, "B");
    expectQuiet(caller, "the caller");
}

// The caller sends its INVITE 20 times in about three seconds while neither
// device answers: no copy of the caller's reaches a device, and none draws
// an answer. Each device gets the INVITE and the server's own copies, at
// 0.5, 1.5, 3.5 and 7.5 s: 5 within 10 s, far fewer than the caller's 20.
// Once A rings, each copy of the caller's draws A's 180 again, and A gets no
// more copies (its next would have been due at 15.5 s); B, still silent,
// gets at most that copy of its own.
TEST_F(ForkTest, TheCallersCopiesOfTheInviteReachNoDeviceAndDrawTheLastRinging) {
    Device a("127.0.0.2", "devA");
    Device b("127.0.0.3", "devB");
    Phone caller;
    start(0);
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", a.phone));
    expectLine("New Client: 100");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", b.phone));
    expectLine("New device: 100 at " + b.address() + " (2 devices)");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("200", caller));
    expectLine("New Client: 200");
    const Call call{"fork-absorbed", "200", "100", caller.port(), 0};
    const std::string body = sdpBody("200", 40000);
    const std::string relayed = relayedInvite(call, body);
    const std::string sent = inviteWith(caller, call, body);
    const Clock::time_point first = Clock::now();
    for (int copy = 2; copy <= 20; ++copy) {
        const auto answered = caller.receive(std::chrono::milliseconds(150));
        EXPECT_FALSE(answered.has_value()) << "before copy " << copy << ":\n" << answered->text;
        caller.send(port, sent);
    }
    const std::vector<int> early = copiesUntil({&a, &b}, relayed, first + std::chrono::seconds(10));
    for (size_t i = 0; i < early.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "A" : "B");
        EXPECT_GE(early[i], 3);  // the first, and the copies at 0.5 and 1.5 s at least
        EXPECT_LE(early[i], 5);
    }
    expectQuiet(caller, "the caller");

    // A rings: the caller hears it, and each copy of its INVITE now draws
    // that 180 again, word for word.
    a.phone.send(port, a.answer(relayed, "SIP/2.0 180 Ringing"));
    const std::string ringing = awaitAt(caller, "180 of A");
    EXPECT_EQ("SIP/2.0 180 Ringing", startLineOf(ringing));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devA", lineStarting(ringing, "To:"));
    expectLine("New Session state: 2");
    for (int copy = 1; copy <= 3; ++copy) {
        caller.send(port, sent);
        EXPECT_EQ(ringing, awaitAt(caller, "the 180 again")) << copy;
    }
    const std::vector<int> late = copiesUntil({&a, &b}, relayed, first + std::chrono::seconds(18));
    EXPECT_EQ(0, late[0]) << "A got the INVITE again after its 180";
    EXPECT_LE(late[1], 1) << "B got more than its own copy at 15.5 s";
    expectQuiet(caller, "the caller");

    // The caller gives up once B rings too: both are cancelled, the caller
    // hears one 487.
    b.phone.send(port, b.answer(relayed, "SIP/2.0 180 Ringing"));
    EXPECT_EQ("To: <sip:100@127.0.0.1>;tag=devB", lineStarting(awaitAt(caller, "180 of B"), "To:"));
    caller.send(port, callerRequest(call, "CANCEL", "1 CANCEL", false));
    const std::string cancelled = awaitAt(caller, "200 OK of the CANCEL");
    EXPECT_EQ("SIP/2.0 200 OK", startLineOf(cancelled));
    EXPECT_EQ("CSeq: 1 CANCEL", lineStarting(cancelled, "CSeq:"));
    expectLine("Session has been disconnected between 200 and 100 because 200 canceled the session.");
    for (const Device* device : {&a, &b}) {
        SCOPED_TRACE(device->ip);
        const std::string cancel = awaitAt(device->phone, "CANCEL");
        expectCancel(cancel, call, "");
        device->phone.send(port, device->answer(cancel, "SIP/2.0 200 OK"));
        device->phone.send(port, device->answer(relayed, "SIP/2.0 487 Request Terminated"));
        expectAck(awaitAt(device->phone, "ACK of the 487"), call, *device);
    }
    const std::string terminated = awaitAt(caller, "487");
    EXPECT_EQ("SIP/2.0 487 Request Terminated", startLineOf(terminated));
    EXPECT_EQ("CSeq: 1 INVITE", lineStarting(terminated, "CSeq:"));
    caller.send(port, withLine(callerRequest(call, "ACK", "1 ACK"), "To:", lineStarting(terminated, "To:")));
    expectQuiet(caller, "the caller");
    expectQuiet(a.phone, "A");
    expectQuiet(b.phone, "B");
}

}  // namespace
}  // namespace korvalin_e2e
