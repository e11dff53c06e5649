#pragma once

// Owns one bound IPv4 UDP socket and the receiver thread. The receiver takes
// the datagrams that wait, up to a batch, with one system call, and hands them
// to the callback one at a time, in the order they arrived. What the callback
// sends meanwhile goes out after the batch, in that order, with one system
// call, and the receiver thread's console lines of the batch go out in one
// write just before that. Everything the server sends leaves from the same
// socket.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace KORVALIN::VOIP::UDP {

class UdpServer {
public:
    // Datagram text (exactly the bytes received), the sender's address, and
    // the local address the datagram arrived on: the bound address, or, when
    // bound to 0.0.0.0, the address of this host that the sender sent to.
    using OnNewMessageEvent =
        std::function<void(std::string data, const sockaddr_in& src, const in_addr& local)>;
    // Called on the receiver thread about ten times a second, with or without
    // traffic, after a batch's datagrams and before its sends.
    using OnTickEvent = std::function<void()>;

    // Every UDP payload fits (at most 65,535 bytes; 65,507 over IPv4), so every
    // datagram is received whole.
    static constexpr size_t MAX_DATAGRAM = 65536;
    // The most datagrams taken with one receive, and sent with one send.
    static constexpr size_t BATCH = 32;
    // The least time between two ticks: ten times a second, fine enough for
    // the retransmissions that the tick drives (500 ms apart at first) and
    // for what it ends (a lapsed registration) to end within a second.
    static constexpr std::chrono::milliseconds TICK_INTERVAL{100};
    // How long the receiver waits for a datagram before it looks whether a
    // tick is due: the most by which a tick can come late.
    static constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{50};
    // The receive buffer asked of the system, in bytes: room for a storm of a
    // few thousand REGISTERs (a LAN's phones registering again together after
    // a power cut) while the receiver works through them. The system grants
    // at most its net.core.rmem_max.
    static constexpr int RECEIVE_BUFFER = 8 * 1024 * 1024;
    // The start of the one line written at start when the system grants less
    // than was asked.
    static constexpr std::string_view SMALL_BUFFER_LINE = "Receive buffer: ";

    // Creates and binds the socket; ends the process with status 1 when that
    // fails ("socket creation failed", or "bind failed: <reason> (<ip>:<port>)",
    // on standard error).
    // Asks for a receive buffer of receiveBuffer bytes; when the system grants
    // less, writes one line on standard output: "Receive buffer: <granted>
    // bytes, less than the <asked> asked for (net.core.rmem_max limits it): a
    // burst of datagrams beyond it is dropped".
    // Does not start receiving. A datagram longer than maxDatagram bytes is
    // dropped, never delivered cut.
    UdpServer(std::string ip, int port, OnNewMessageEvent event, OnTickEvent tick = {},
              size_t maxDatagram = MAX_DATAGRAM, int receiveBuffer = RECEIVE_BUFFER);
    ~UdpServer();

    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;
    UdpServer(UdpServer&&) = delete;
    UdpServer& operator=(UdpServer&&) = delete;

    // The receive buffer the system granted, in bytes, as asked for (the
    // system reports twice that, the room it counts its own bookkeeping in).
    int receiveBuffer() const { return _receiveBuffer; }

    // Starts the receiver thread. Called once, by the owner.
    void startReceive();

    // Sends every byte of text (NUL bytes included) as one datagram to dest.
    // When the socket is bound to 0.0.0.0, the datagram leaves from the local
    // address `from` (0.0.0.0: the system chooses); otherwise `from` is
    // ignored and it leaves from the bound address.
    // Called by the callback (or the tick), the datagram is copied and goes
    // out after the batch, behind those sent before it; the result is then
    // the text's length, and a send that fails later is ignored. Otherwise it
    // goes out at once: the result is the number of bytes sent, or -1 when
    // the send failed.
    int send(const sockaddr_in& dest, std::string_view text, const in_addr& from);
    // send for a text that the caller gives away: queued, it is kept rather
    // than copied.
    int sendOwned(const sockaddr_in& dest, std::string text, const in_addr& from);

    // Stops reception, closes the socket and joins the receiver thread: a
    // datagram being handled is handled to its end (the rest of its batch is
    // not), its lines are written and its sends made, and no other datagram
    // is received. Returns once the thread has ended; later calls do nothing.
    // Must not be called from the receiver thread.
    void closeServer();

private:
    class ReceiveBuffers;

    // A datagram waiting for the end of its batch: its text in _outText, or,
    // when it was given away, in own.
    struct Outgoing {
        size_t offset;
        size_t length;
        sockaddr_in dest;
        in_addr from;
        std::string own;
    };

    // Asks for `asked` bytes of receive buffer and notes what was granted;
    // the line of the constructor when that is less.
    void sizeReceiveBuffer(int asked);
    void receiveLoop();
    int sendNow(const sockaddr_in& dest, std::string_view text, const in_addr& from);
    // Sends what the batch queued, in order, BATCH datagrams per system call;
    // one that fails is dropped and the rest still go.
    void sendQueued();
    // The sendmmsg calls of sendQueued, for more than one datagram.
    void sendMany();

    std::string _ip;
    int _port;
    int _sockfd = -1;
    sockaddr_in _servaddr{};
    bool _anyAddress = false;  // bound to 0.0.0.0: the local address comes with each datagram
    OnNewMessageEvent _onNewMessageEvent;
    OnTickEvent _onTickEvent;
    size_t _maxDatagram;
    int _receiveBuffer = 0;
    std::unique_ptr<ReceiveBuffers> _receive;
    // Receiver thread only: the sends of the batch being handled.
    std::string _outText;
    std::vector<Outgoing> _out;
    std::atomic<bool> _keepRunning{false};
    std::thread _receiverThread;
    bool _closed = false;  // owner thread only: closeServer has run
};

}  // namespace KORVALIN::VOIP::UDP
