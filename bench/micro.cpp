// Micro-benchmarks of the message path: parsing, the factory, a setter, the
// handling of a re-REGISTER, of a REGISTER challenged by a server with
// passwords, of a relayed INVITE, of a relayed 180 and of a busy-lamp key's
// SUBSCRIBE refresh from received text to the text handed to the send
// callback, for a desk phone's messages and for INVITEs in the form baresip
// and linphone write them; and a speed trick of the message path against the
// plain code it replaces.
//
// The message benchmarks use the public interface of the message classes
// only, so that this file also builds against an earlier version of them and
// the two can be compared in one run.

#include "korvalin/voip/handlers/RequestHandler.h"
#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/MessageFactory.h"
#include "korvalin/voip/sip/SdpMessage.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <initializer_list>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace {

using KORVALIN::VOIP::HANDLERS::RequestHandler;
using KORVALIN::VOIP::SIP::SipMessage;
using KORVALIN::VOIP::SIP::SipMessageFactory;
using KORVALIN::VOIP::SIP::SipSdpMessage;

// A desk phone's INVITE: 14 header lines and an SDP body, about 800 bytes.
const std::string INVITE =
    "INVITE sip:200@192.168.1.10 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.21:5062;rport;branch=z9hG4bK-524287-1---7a3d6c1f9e2b4d80\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Front Desk\" <sip:100@192.168.1.10>;tag=4f1c9a7e\r\n"
    "To: <sip:200@192.168.1.10>\r\n"
    "Call-ID: 9d2c41b7e8a34f05b6c1d2e3f4a5b6c7@192.168.1.21\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:100@192.168.1.21:5062;transport=udp>\r\n"
    "Content-Type: application/sdp\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS\r\n"
    "Supported: replaces, timer\r\n"
    "User-Agent: Desk Phone 4.2.1\r\n"
    "Allow-Events: talk, hold\r\n"
    "Session-Expires: 1800\r\n"
    "Content-Length: 243\r\n"
    "\r\n"
    "v=0\r\n"
    "o=100 1717171717 1717171717 IN IP4 192.168.1.21\r\n"
    "s=Talk\r\n"
    "c=IN IP4 192.168.1.21\r\n"
    "t=0 0\r\n"
    "m=audio 40012 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

// An INVITE in the form baresip writes it: Contact before To and From, Via
// with rport at its end, a short audio offer.
const std::string BARESIP_INVITE =
    "INVITE sip:200@192.168.1.10 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.21:5062;branch=z9hG4bK5e2a7c1d9f3b4a60;rport\r\n"
    "Contact: <sip:100-0x5599b1c2d3e0@192.168.1.21:5062;transport=udp>\r\n"
    "Max-Forwards: 70\r\n"
    "To: <sip:200@192.168.1.10>\r\n"
    "From: \"100\" <sip:100@192.168.1.10>;tag=3c9a1f7e2b6d4085\r\n"
    "Call-ID: 7f3e9a2c1b8d4e6f\r\n"
    "CSeq: 21843 INVITE\r\n"
    "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,SUBSCRIBE,INFO,MESSAGE,UPDATE,REFER\r\n"
    "Supported: replaces,norefersub\r\n"
    "User-Agent: baresip v3.10.1 (x86_64/linux)\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 297\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 1876419137 3142357311 IN IP4 192.168.1.21\r\n"
    "s=-\r\n"
    "c=IN IP4 192.168.1.21\r\n"
    "t=0 0\r\n"
    "m=audio 10322 RTP/AVP 0 8 101\r\n"
    "b=AS:64\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=sendrecv\r\n"
    "a=label:1\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc:2834810153 cname:7d3e1b2a-9f4c\r\n";

// An INVITE in the form linphone writes it: Contact with feature tags near
// the end, a long offer with many codecs, RTCP feedback and a video stream.
const std::string LINPHONE_INVITE =
    "INVITE sip:200@192.168.1.10 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.23:5066;branch=z9hG4bK.Q4xk2Rb8s;rport\r\n"
    "From: <sip:100@192.168.1.10>;tag=mD1tY7kPq\r\n"
    "To: sip:200@192.168.1.10\r\n"
    "CSeq: 20 INVITE\r\n"
    "Call-ID: Hc9fUe2Lw3\r\n"
    "Max-Forwards: 70\r\n"
    "Supported: replaces, outbound, gruu, path, record-aware\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO, PRACK, UPDATE\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 1024\r\n"
    "Contact: <sip:100@192.168.1.23:5066;transport=udp>;+org.linphone.specs=\"ephemeral/1.1,groupchat/1.1,lime\"\r\n"
    "User-Agent: Linphone-Desktop/5.2.6 (debian 12) bookworm/12, Qt 5.15.8 LinphoneCore/5.3.72\r\n"
    "\r\n"
    "v=0\r\n"
    "o=100 2317 3064 IN IP4 192.168.1.23\r\n"
    "s=Talk\r\n"
    "c=IN IP4 192.168.1.23\r\n"
    "t=0 0\r\n"
    "a=rtcp-xr:rcvr-rtt=all:10000 stat-summary=loss,dup,jitt,TTL voip-metrics\r\n"
    "a=record:off\r\n"
    "m=audio 7078 RTP/AVP 96 97 98 0 8 18 101 99 100\r\n"
    "a=rtpmap:96 opus/48000/2\r\n"
    "a=fmtp:96 useinbandfec=1\r\n"
    "a=rtpmap:97 speex/16000\r\n"
    "a=fmtp:97 vbr=on\r\n"
    "a=rtpmap:98 speex/8000\r\n"
    "a=fmtp:98 vbr=on\r\n"
    "a=fmtp:18 annexb=yes\r\n"
    "a=rtpmap:101 telephone-event/48000\r\n"
    "a=rtpmap:99 telephone-event/16000\r\n"
    "a=rtpmap:100 telephone-event/8000\r\n"
    "a=rtcp:7079\r\n"
    "a=rtcp-fb:* trr-int 1000\r\n"
    "a=rtcp-fb:* ccm tmmbr\r\n"
    "a=rtcp-xr:rcvr-rtt=all:10000 stat-summary=loss,dup,jitt,TTL voip-metrics\r\n"
    "m=video 9078 RTP/AVP 96 97 98\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 H264/90000\r\n"
    "a=fmtp:97 profile-level-id=42801F\r\n"
    "a=rtpmap:98 AV1/90000\r\n"
    "a=rtcp:9079\r\n"
    "a=rtcp-fb:* trr-int 1000\r\n"
    "a=rtcp-fb:* ccm tmmbr\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 nack sli\r\n"
    "a=rtcp-fb:96 ack rpsi\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:97 nack pli\r\n"
    "a=rtcp-fb:97 ccm fir\r\n"
    "a=rtcp-fb:98 nack pli\r\n"
    "a=rtcp-fb:98 ccm fir\r\n"
    "a=content:main\r\n"
    "a=label:0\r\n";

const std::string REGISTER =
    "REGISTER sip:192.168.1.10 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.21:5062;rport;branch=z9hG4bK-524287-1---0c1d2e3f4a5b6c7d\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:100@192.168.1.10>;tag=77a1b2c3\r\n"
    "To: <sip:100@192.168.1.10>\r\n"
    "Call-ID: 5f4e3d2c1b0a99887766554433221100@192.168.1.21\r\n"
    "CSeq: 12 REGISTER\r\n"
    "Contact: <sip:100@192.168.1.21:5062;transport=udp>;expires=3600\r\n"
    "User-Agent: Desk Phone 4.2.1\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, MESSAGE, OPTIONS, INFO, SUBSCRIBE\r\n"
    "Expires: 3600\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

const std::string REGISTER_200 =
    "REGISTER sip:192.168.1.10 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.22:5064;rport;branch=z9hG4bK-524287-1---1c2d3e4f5a6b7c8d\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:200@192.168.1.10>;tag=88b2c3d4\r\n"
    "To: <sip:200@192.168.1.10>\r\n"
    "Call-ID: 6a5b4c3d2e1f00112233445566778899@192.168.1.22\r\n"
    "CSeq: 3 REGISTER\r\n"
    "Contact: <sip:200@192.168.1.22:5064;transport=udp>;expires=3600\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

const std::string RINGING =
    "SIP/2.0 180 Ringing\r\n"
    "Via: SIP/2.0/UDP 192.168.1.21:5062;rport;branch=z9hG4bK-524287-1---7a3d6c1f9e2b4d80\r\n"
    "From: \"Front Desk\" <sip:100@192.168.1.10>;tag=4f1c9a7e\r\n"
    "To: <sip:200@192.168.1.10>;tag=c0ffee12\r\n"
    "Call-ID: 9d2c41b7e8a34f05b6c1d2e3f4a5b6c7@192.168.1.21\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:200@192.168.1.22:5064;transport=udp>\r\n"
    "User-Agent: Desk Phone 4.2.1\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// RINGING as relayed to the caller: its Contact line names the server, so
// that the caller's requests within the call come to us.
const std::string RINGING_RELAYED = [] {
    std::string text = RINGING;
    const std::string phone = "Contact: <sip:200@192.168.1.22:5064;transport=udp>";
    return text.replace(text.find(phone), phone.size(), "Contact: <sip:200@192.168.1.10:5060;transport=UDP>");
}();

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::inet_addr(ip);
    a.sin_port = htons(port);
    return a;
}

const sockaddr_in PHONE_100 = address("192.168.1.21", 5062);
const sockaddr_in PHONE_200 = address("192.168.1.22", 5064);

// The reference: what a copy of the received text alone costs.
void BM_CopyInviteText(benchmark::State& state) {
    for (auto _ : state) {
        std::string copy = INVITE;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyInviteText);

// Each parse starts from a fresh copy of the text, as each datagram does.
template <typename Message>
void parseInvite(benchmark::State& state) {
    for (auto _ : state) {
        Message message(INVITE, PHONE_100);
        benchmark::DoNotOptimize(&message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * INVITE.size()));
}
void BM_ParseInvite(benchmark::State& state) { parseInvite<SipMessage>(state); }
BENCHMARK(BM_ParseInvite);
void BM_ParseInviteWithSdp(benchmark::State& state) { parseInvite<SipSdpMessage>(state); }
BENCHMARK(BM_ParseInviteWithSdp);

// The factory's message for text (from 100), made again in each iteration.
void createMessage(benchmark::State& state, const std::string& text) {
    const SipMessageFactory factory;
    for (auto _ : state) {
        auto message = factory.createMessage(text, PHONE_100);
        benchmark::DoNotOptimize(message);
    }
}

void BM_FactoryInvite(benchmark::State& state) { createMessage(state, INVITE); }
BENCHMARK(BM_FactoryInvite);

void BM_FactoryRegister(benchmark::State& state) { createMessage(state, REGISTER); }
BENCHMARK(BM_FactoryRegister);

// The factory on the phones' INVITEs: 0 baresip, 1 linphone.
void BM_FactoryPhoneInvite(benchmark::State& state) {
    const std::string& text = state.range(0) == 0 ? BARESIP_INVITE : LINPHONE_INVITE;
    createMessage(state, text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FactoryPhoneInvite)->ArgName("linphone")->Arg(0)->Arg(1);

// setContact with the server Contact line, alternating between two lines of
// different lengths so that every call really replaces a line.
void BM_SetContact(benchmark::State& state) {
    SipMessage message(INVITE, PHONE_100);
    const std::string lines[2] = {"Contact: <sip:100@192.168.1.10:5060;transport=UDP>",
                                  "Contact: <sip:100@192.168.1.21:5062;transport=udp>;expires=60"};
    size_t i = 0;
    for (auto _ : state) {
        message.setContact(lines[i]);
        i ^= 1;
        benchmark::DoNotOptimize(&message);
    }
}
BENCHMARK(BM_SetContact);

// Standard output swallowed while it lives: the first REGISTER and the
// session's state changes write their lines, the measured loops must not
// (taken() is what they wrote).
class QuietCout {
public:
    QuietCout() : _old(std::cout.rdbuf(_sink.rdbuf())) {}
    ~QuietCout() { std::cout.rdbuf(_old); }
    QuietCout(const QuietCout&) = delete;
    QuietCout& operator=(const QuietCout&) = delete;
    std::string taken() const { return _sink.str(); }

private:
    std::ostringstream _sink;
    std::streambuf* _old;
};

// A received datagram: its text and the phone it came from.
struct Datagram {
    const std::string& text;
    const sockaddr_in& src;
};

// A handler whose send callback keeps the last text it was given, as the
// server's callback hands each message's text to sendto.
struct CapturingHandler {
    std::string lastText;
    sockaddr_in lastDest{};
    long sends = 0;
    RequestHandler handler{"192.168.1.10", 5060,
                           [this](const sockaddr_in& dest, std::shared_ptr<SipMessage> message, const in_addr&) {
                               lastDest = dest;
                               lastText.assign(message->text());
                               ++sends;
                           }};
    SipMessageFactory factory;

    // As the UDP endpoint hands over a datagram: a fresh string of exactly
    // the received bytes; room > 0 gives it that much spare capacity.
    void receive(const std::string& text, const sockaddr_in& src, size_t room = 0) {
        std::string received;
        if (room > 0) {
            received.reserve(text.size() + room);
        }
        received.assign(text);
        if (auto message = factory.createMessage(std::move(received), src)) {
            handler.handle(std::move(*message));
        }
    }

    // The setup of a benchmark: the datagrams received in turn, with what
    // they write swallowed.
    void receiveQuietly(std::initializer_list<Datagram> datagrams) {
        QuietCout quiet;
        for (const Datagram& d : datagrams) {
            receive(d.text, d.src);
        }
    }

    // The measured loop: text received from src once per iteration (with
    // room, see receive). True when each was answered or relayed with one
    // message and the loop wrote nothing.
    bool sendsOneEach(benchmark::State& state, const std::string& text, const sockaddr_in& src, size_t room = 0) {
        return sendsEach(state, text, src, 1, room);
    }

    // The same when each draws `messages` messages: its answer and the
    // NOTIFYs that go with it. Out of line, so that an instruction count
    // (valgrind --tool=callgrind --collect-atstart=no
    // --toggle-collect='*sendsEach*') takes the measured loop alone, without
    // the setup.
    [[gnu::noinline]] bool sendsEach(benchmark::State& state, const std::string& text, const sockaddr_in& src,
                                     long messages, size_t room = 0) {
        const long before = sends;
        QuietCout loop;
        for (auto _ : state) {
            receive(text, src, room);
        }
        return loop.taken().empty() && sends - before == messages * static_cast<long>(state.iterations());
    }
};

// Received text to the text handed to the callback: parse, dispatch, the
// rewrite into a 200 OK, and the lookup of the registered address. The
// argument is the spare capacity of the received text (the endpoint used to
// give 128 bytes "for the rewrites"; it now gives none).
void BM_HandleReRegister(benchmark::State& state) {
    CapturingHandler h;
    h.receiveQuietly({{REGISTER, PHONE_100}});
    if (!h.sendsOneEach(state, REGISTER, PHONE_100, static_cast<size_t>(state.range(0))) ||
        h.lastText.rfind("SIP/2.0 200 OK\r\n", 0) != 0) {
        state.SkipWithError("re-REGISTER was not answered as expected");
    }
}
BENCHMARK(BM_HandleReRegister)->ArgName("room")->Arg(0)->Arg(128);

// Number 100's password in the realm of a new registry file, as the server
// keeps it: MD5 of "100:KorvalinVoIP:front-desk-4271", in hex.
const std::string REALM = "KorvalinVoIP";
const std::string HA1_100 = "3285f820b68311ae1aa0f425c32b9fdc";

// The desk phone's REGISTER, without credentials, to a server where 100 has
// a password: the request rewritten into a 401 with a fresh challenge as
// its last line; the server keeps nothing of it. (Each phone's first
// REGISTER, and every REGISTER of a phone that does not know its password.)
void BM_HandleChallengedRegister(benchmark::State& state) {
    CapturingHandler h;
    {
        QuietCout quiet;
        h.handler.usePasswords(REALM, {{"100", HA1_100}});
    }
    if (!h.sendsOneEach(state, REGISTER, PHONE_100) ||
        h.lastText.rfind("SIP/2.0 401 Unauthorized\r\n", 0) != 0 ||
        h.lastText.find("\r\nWWW-Authenticate: Digest realm=\"KorvalinVoIP\", nonce=\"") == std::string::npos ||
        h.lastDest.sin_port != PHONE_100.sin_port) {
        state.SkipWithError("REGISTER was not challenged as expected");
    }
}
BENCHMARK(BM_HandleChallengedRegister);

// A repeated INVITE (text, from 100) of a call whose session exists: the
// server Contact line goes in, and the INVITE is relayed to the callee.
void relayRepeatedInvite(benchmark::State& state, const std::string& text) {
    CapturingHandler h;
    h.receiveQuietly({{REGISTER, PHONE_100}, {REGISTER_200, PHONE_200}, {text, PHONE_100}});
    if (!h.sendsOneEach(state, text, PHONE_100) || h.lastDest.sin_port != PHONE_200.sin_port ||
        h.lastText.find("Contact: <sip:100@192.168.1.10:5060;transport=UDP>\r\n") == std::string::npos) {
        state.SkipWithError("INVITE was not relayed as expected");
    }
}

void BM_HandleInvite(benchmark::State& state) { relayRepeatedInvite(state, INVITE); }
BENCHMARK(BM_HandleInvite);

// The same for the phones' INVITEs: 0 baresip, 1 linphone.
void BM_HandlePhoneInvite(benchmark::State& state) {
    relayRepeatedInvite(state, state.range(0) == 0 ? BARESIP_INVITE : LINPHONE_INVITE);
}
BENCHMARK(BM_HandlePhoneInvite)->ArgName("linphone")->Arg(0)->Arg(1);

// A 180 for a session already Ringing (after setup): relayed to the caller
// with the server's Contact line, and nothing is written.
void relayRepeated180(benchmark::State& state, std::initializer_list<Datagram> setup) {
    CapturingHandler h;
    h.receiveQuietly(setup);
    if (!h.sendsOneEach(state, RINGING, PHONE_200) || h.lastText != RINGING_RELAYED ||
        h.lastDest.sin_port != PHONE_100.sin_port) {
        state.SkipWithError("180 was not relayed as expected");
    }
}

void BM_HandleRelayed180(benchmark::State& state) {
    relayRepeated180(state,
                     {{REGISTER, PHONE_100}, {REGISTER_200, PHONE_200}, {INVITE, PHONE_100}, {RINGING, PHONE_200}});
}
BENCHMARK(BM_HandleRelayed180);

// A desk phone's busy-lamp key for 200: its SUBSCRIBE, and the 100 Trying of
// the call, which takes the watched call back to "proceeding".
const std::string BLF_SUBSCRIBE =
    "SUBSCRIBE sip:200@192.168.1.10 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.23:5066;branch=z9hG4bK-blf-1\r\n"
    "From: <sip:300@192.168.1.10>;tag=blf300\r\n"
    "To: <sip:200@192.168.1.10>\r\n"
    "Call-ID: blf-300-200@192.168.1.23\r\n"
    "CSeq: 1 SUBSCRIBE\r\n"
    "Contact: <sip:300@192.168.1.23:5066>\r\n"
    "Event: dialog\r\n"
    "Expires: 3600\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

const std::string TRYING =
    "SIP/2.0 100 Trying\r\n"
    "Via: SIP/2.0/UDP 192.168.1.21:5062;rport;branch=z9hG4bK-524287-1---7a3d6c1f9e2b4d80\r\n"
    "From: \"Front Desk\" <sip:100@192.168.1.10>;tag=4f1c9a7e\r\n"
    "To: <sip:200@192.168.1.10>\r\n"
    "Call-ID: 9d2c41b7e8a34f05b6c1d2e3f4a5b6c7@192.168.1.21\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

const sockaddr_in PHONE_300 = address("192.168.1.23", 5066);

// BM_HandleRelayed180 with 200 watched by a busy-lamp key: the repeated 180
// changes nothing, so no NOTIFY goes out; the cost is the look at the
// watched call.
void BM_HandleRelayed180Watched(benchmark::State& state) {
    relayRepeated180(state, {{REGISTER, PHONE_100}, {REGISTER_200, PHONE_200}, {BLF_SUBSCRIBE, PHONE_300},
                             {INVITE, PHONE_100}, {RINGING, PHONE_200}});
}
BENCHMARK(BM_HandleRelayed180Watched);

// 100 Trying and 180 Ringing in turn for a watched call: each is relayed and
// changes the call's state, so each also sends the key a NOTIFY with its
// dialog-info document (two datagrams per response).
// The key answers the first NOTIFY from its address, as a desk phone does:
// until it has, the server sends it one NOTIFY at a time.
std::string answerTo(const std::string& notify) {
    std::string answer = "SIP/2.0 200 OK\r\n";
    for (const char* name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
        const size_t at = notify.find(std::string("\r\n") + name);
        answer.append(notify, at + 2, notify.find("\r\n", at + 2) - at);
    }
    return answer.append("Content-Length: 0\r\n\r\n");
}

void BM_HandleWatchedCallStep(benchmark::State& state) {
    CapturingHandler h;
    h.receiveQuietly({{REGISTER, PHONE_100}, {REGISTER_200, PHONE_200}, {BLF_SUBSCRIBE, PHONE_300}});
    h.receiveQuietly({{answerTo(h.lastText), PHONE_300}, {INVITE, PHONE_100}});
    const long before = h.sends;
    bool ringing = false;
    {
        // The session's state lines are written on every step.
        QuietCout loop;
        for (auto _ : state) {
            ringing = !ringing;
            h.receive(ringing ? RINGING : TRYING, PHONE_200);
        }
    }
    if (h.sends - before != 2 * static_cast<long>(state.iterations()) || h.lastDest.sin_port != PHONE_100.sin_port) {
        state.SkipWithError("the steps were not relayed and notified as expected");
    }
}
BENCHMARK(BM_HandleWatchedCallStep);

// The value of the tag parameter on the line of text that starts with name
// ("\r\nFrom: ").
std::string tagOn(const std::string& text, const std::string& name) {
    const size_t line = text.find(name);
    const size_t end = text.find("\r\n", line + 2);
    const size_t at = text.find(";tag=", line);
    return at < end ? text.substr(at + 5, end - at - 5) : std::string();
}

// The busy-lamp key refreshes its subscription (it answered its first
// NOTIFY from its address, with that NOTIFY's branch, as a desk phone does):
// a SUBSCRIBE within the subscription, the To tag the server gave it,
// answered 200 and followed by a NOTIFY with the watched number's whole
// state (two datagrams per SUBSCRIBE).
void BM_HandleSubscribeRefresh(benchmark::State& state) {
    CapturingHandler h;
    h.receiveQuietly({{REGISTER, PHONE_100}, {REGISTER_200, PHONE_200}, {BLF_SUBSCRIBE, PHONE_300}});
    const std::string notify = h.lastText;
    h.receiveQuietly({{answerTo(notify), PHONE_300}});
    std::string refresh = BLF_SUBSCRIBE;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"branch=z9hG4bK-blf-1", "branch=z9hG4bK-blf-2"},
                                   {"To: <sip:200@192.168.1.10>", "To: <sip:200@192.168.1.10>;tag=" +
                                                                      tagOn(notify, "\r\nFrom: ")},
                                   {"CSeq: 1 SUBSCRIBE", "CSeq: 2 SUBSCRIBE"}}) {
        refresh.replace(refresh.find(from), from.size(), to);
    }
    if (!h.sendsEach(state, refresh, PHONE_300, 2) || h.lastText.rfind("NOTIFY sip:300@192.168.1.23:5066 ", 0) != 0 ||
        h.lastDest.sin_port != PHONE_300.sin_port) {
        state.SkipWithError("the refresh was not answered and notified as expected");
    }
}
BENCHMARK(BM_HandleSubscribeRefresh);

// ---------------------------------------------------------------------------
// Speed tricks against the plain code.

// The Contact line added to a 200 OK that has none: the line and its CRLF
// inserted in two steps, or appended to the value, inserted in one, and the
// value cut back (the former setContact). Both start from a fresh copy.
const std::string OK_WITHOUT_CONTACT =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.168.1.21:5062;rport;branch=z9hG4bK-524287-1---7a3d6c1f9e2b4d80\r\n"
    "From: \"Front Desk\" <sip:100@192.168.1.10>;tag=4f1c9a7e\r\n"
    "To: <sip:200@192.168.1.10>;tag=c0ffee12\r\n"
    "Call-ID: 9d2c41b7e8a34f05b6c1d2e3f4a5b6c7@192.168.1.21\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
const std::string SERVER_CONTACT = "Contact: <sip:200@192.168.1.10:5060;transport=UDP>";

template <bool AppendThenResize>
void insertContact(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = OK_WITHOUT_CONTACT;
        std::string value = SERVER_CONTACT;
        const size_t at = text.find("\r\n\r\n") + 2;
        if (AppendThenResize) {
            text.insert(at, value.append("\r\n"));
            value.resize(value.size() - 2);
        } else {
            text.insert(at, "\r\n");
            text.insert(at, value);
        }
        std::string field = std::move(value);
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(field);
    }
}
void BM_InsertContactTwoSteps(benchmark::State& state) { insertContact<false>(state); }
void BM_InsertContactAppendResize(benchmark::State& state) { insertContact<true>(state); }
BENCHMARK(BM_InsertContactTwoSteps);
BENCHMARK(BM_InsertContactAppendResize);

}  // namespace

BENCHMARK_MAIN();
