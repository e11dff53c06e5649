#include "korvalin/voip/udp/Server.h"

#include "korvalin/utils/Console.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

namespace KORVALIN::VOIP::UDP {

namespace {

// Room for the one control message a datagram carries: its local address.
constexpr size_t PKTINFO_SPACE = CMSG_SPACE(sizeof(in_pktinfo));

struct alignas(cmsghdr) Control {
    char bytes[PKTINFO_SPACE];
};

// The endpoint whose batch the calling thread is handling, if any: its sends
// wait for the end of the batch.
thread_local const UdpServer* tBatchOf = nullptr;

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// The local address of a datagram received with IP_PKTINFO on, or 0.0.0.0
// when the system gave none.
in_addr localAddressOf(const msghdr& header) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            // ipi_spec_dst is the address of ours the datagram was meant
            // for, and the one to answer from.
            return info.ipi_spec_dst;
        }
    }
    return in_addr{INADDR_ANY};
}

// Fills `control` with the control message that makes a datagram leave from
// `from`, and points the header at it.
void leaveFrom(msghdr& header, Control& control, const in_addr& from) {
    std::memset(control.bytes, 0, sizeof(control.bytes));
    header.msg_control = control.bytes;
    header.msg_controllen = sizeof(control.bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = from;
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
}

}  // namespace

// The receive side of a batch: BATCH slots, each with room for a whole
// datagram, its sender and its local address. The slots' room is mapped once
// and reserved only as datagrams reach into it: a slot whose datagrams stay
// within a page holds one page. Pages that large datagrams reached are given
// back once they add up to RELEASE_AT, so that a burst of large datagrams
// does not hold on to its memory.
class UdpServer::ReceiveBuffers {
public:
    static constexpr size_t RELEASE_AT = 256 * 1024;

    ReceiveBuffers(size_t slotSize, bool withLocal) : _slotSize(slotSize), _withLocal(withLocal) {
        _page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        _stride = roundUp(std::max<size_t>(slotSize, 1), _page);
        _size = _stride * BATCH;
        void* room = ::mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (room == MAP_FAILED) {
            throw std::bad_alloc();
        }
        _base = static_cast<char*>(room);
        for (size_t i = 0; i < BATCH; ++i) {
            _parts[i] = iovec{data(i), _slotSize};
        }
        rearm(BATCH);
    }
    ~ReceiveBuffers() { ::munmap(_base, _size); }

    ReceiveBuffers(const ReceiveBuffers&) = delete;
    ReceiveBuffers& operator=(const ReceiveBuffers&) = delete;

    // Makes the first `count` slots (those the last receive filled) ready
    // for the next receive.
    void rearm(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            msghdr& h = _headers[i].msg_hdr;
            h.msg_name = &_sources[i];
            h.msg_namelen = sizeof(_sources[i]);
            h.msg_iov = &_parts[i];
            h.msg_iovlen = 1;
            h.msg_control = _withLocal ? _controls[i].bytes : nullptr;
            h.msg_controllen = _withLocal ? sizeof(_controls[i].bytes) : 0;
            h.msg_flags = 0;
            _headers[i].msg_len = 0;
        }
    }

    mmsghdr* headers() { return _headers.data(); }
    char* data(size_t i) const { return _base + i * _stride; }
    const sockaddr_in& source(size_t i) const { return _sources[i]; }

    // Notes how far slot i's datagram reached.
    void reached(size_t i, size_t length) {
        const size_t pages = roundUp(std::max<size_t>(length, 1), _page);
        if (pages > _reach[i]) {
            _beyondFirstPage += pages - std::max(_reach[i], _page);
            _reach[i] = pages;
        }
    }

    // Gives the slots' pages back to the system once those beyond the first
    // of each slot add up to RELEASE_AT; they read as zeros afterwards.
    void trim() {
        if (_beyondFirstPage <= RELEASE_AT) {
            return;
        }
        ::madvise(_base, _size, MADV_DONTNEED);
        _reach.fill(0);
        _beyondFirstPage = 0;
    }

private:
    size_t _slotSize;
    bool _withLocal;
    size_t _page = 0;
    size_t _stride = 0;
    size_t _size = 0;
    char* _base = nullptr;
    std::array<mmsghdr, BATCH> _headers{};
    std::array<iovec, BATCH> _parts{};
    std::array<sockaddr_in, BATCH> _sources{};
    std::array<Control, BATCH> _controls{};
    std::array<size_t, BATCH> _reach{};  // page-rounded bytes a slot's datagrams reached
    size_t _beyondFirstPage = 0;
};

UdpServer::UdpServer(std::string ip, int port, OnNewMessageEvent event, OnTickEvent tick,
                     size_t maxDatagram, int receiveBuffer)
    : _ip(std::move(ip)),
      _port(port),
      _onNewMessageEvent(std::move(event)),
      _onTickEvent(std::move(tick)),
      _maxDatagram(maxDatagram) {
    _sockfd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (_sockfd < 0) {
        std::cerr << "socket creation failed" << std::endl;
        std::exit(1);
    }

    std::memset(&_servaddr, 0, sizeof(_servaddr));
    _servaddr.sin_family = AF_INET;
    _servaddr.sin_addr.s_addr = ::inet_addr(_ip.c_str());
    _servaddr.sin_port = htons(static_cast<uint16_t>(_port & 0xFFFF));

    if (::bind(_sockfd, reinterpret_cast<const sockaddr*>(&_servaddr), sizeof(_servaddr)) < 0) {
        // The reason tells a port in use from an address this machine does not have.
        const int error = errno;
        std::cerr << "bind failed: " << std::strerror(error) << " (" << _ip << ":" << _port << ")" << std::endl;
        std::exit(1);
    }

    // On every address, each datagram tells which one it came to, so that
    // the answer names and leaves from that one.
    _anyAddress = _servaddr.sin_addr.s_addr == htonl(INADDR_ANY);
    if (_anyAddress) {
        const int on = 1;
        ::setsockopt(_sockfd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    }
    // The receive returns empty-handed now and then, so that the tick comes
    // while no datagram does.
    timeval timeout{};
    timeout.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(RECEIVE_TIMEOUT).count());
    ::setsockopt(_sockfd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sizeReceiveBuffer(receiveBuffer);

    _receive = std::make_unique<ReceiveBuffers>(_maxDatagram, _anyAddress);
}

UdpServer::~UdpServer() { closeServer(); }

void UdpServer::sizeReceiveBuffer(int asked) {
    // What does not fit in the buffer when it arrives is dropped by the
    // system before the receiver sees it: the sender learns nothing and sends
    // again only after its retransmission timer (half a second for a phone).
    ::setsockopt(_sockfd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof(asked));
    int reported = 0;
    socklen_t length = sizeof(reported);
    if (::getsockopt(_sockfd, SOL_SOCKET, SO_RCVBUF, &reported, &length) != 0) {
        return;
    }
    // Linux grants min(asked, net.core.rmem_max) and reports twice that.
    _receiveBuffer = reported / 2;
    if (_receiveBuffer < asked) {
        UTILS::writeLine({SMALL_BUFFER_LINE, std::to_string(_receiveBuffer), " bytes, less than the ",
                          std::to_string(asked),
                          " asked for (net.core.rmem_max limits it): a burst of datagrams beyond it is dropped"});
    }
}

void UdpServer::startReceive() {
    // Set before the thread exists, so that its first test finds it true.
    _keepRunning = true;
    _receiverThread = std::thread(&UdpServer::receiveLoop, this);
}

void UdpServer::receiveLoop() {
    ReceiveBuffers& in = *_receive;
    // The thread's console lines wait for the end of their batch, and so do
    // its sends.
    UTILS::ConsoleBatch console;
    tBatchOf = this;

    using Clock = std::chrono::steady_clock;
    Clock::time_point lastTick = Clock::now();
    while (_keepRunning) {
        // Waits for the first datagram only, then takes what else is there.
        const int received = ::recvmmsg(_sockfd, in.headers(), BATCH, MSG_WAITFORONE, nullptr);
        // A shutdown wakes the receive; whatever it returned is discarded.
        if (!_keepRunning) {
            break;
        }
        // One at a time, in the order they came; a stop that begins meanwhile
        // leaves the rest of the batch unhandled.
        for (int i = 0; i < received && _keepRunning; ++i) {
            const mmsghdr& m = in.headers()[i];
            // A datagram longer than its slot is dropped rather than
            // delivered cut.
            if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                continue;
            }
            in.reached(static_cast<size_t>(i), m.msg_len);
            const in_addr local = _anyAddress ? localAddressOf(m.msg_hdr) : _servaddr.sin_addr;
            // The text is exactly the bytes received.
            _onNewMessageEvent(std::string(in.data(static_cast<size_t>(i)), m.msg_len), in.source(static_cast<size_t>(i)),
                               local);
        }
        // Reading the clock costs no system call.
        const Clock::time_point now = Clock::now();
        if (now - lastTick >= TICK_INTERVAL) {
            lastTick = now;
            if (_onTickEvent) {
                _onTickEvent();
            }
        }
        // The batch's lines, then its datagrams.
        console.flush();
        sendQueued();
        // A failed receive may have touched the first slot.
        in.rearm(received > 0 ? static_cast<size_t>(received) : 1);
        in.trim();
    }
    // A batch cut short by the stop still writes its lines and makes its sends.
    console.flush();
    sendQueued();
    tBatchOf = nullptr;
}

int UdpServer::send(const sockaddr_in& dest, std::string_view text, const in_addr& from) {
    if (tBatchOf != this) {
        return sendNow(dest, text, from);
    }
    _out.push_back(Outgoing{_outText.size(), text.size(), dest, from, {}});
    _outText.append(text);
    return static_cast<int>(text.size());
}

int UdpServer::sendOwned(const sockaddr_in& dest, std::string text, const in_addr& from) {
    if (tBatchOf != this) {
        return sendNow(dest, text, from);
    }
    const size_t length = text.size();
    _out.push_back(Outgoing{0, length, dest, from, std::move(text)});
    return static_cast<int>(length);
}

int UdpServer::sendNow(const sockaddr_in& dest, std::string_view text, const in_addr& from) {
    if (!_anyAddress || from.s_addr == htonl(INADDR_ANY)) {
        return static_cast<int>(::sendto(_sockfd, text.data(), text.size(), 0,
                                         reinterpret_cast<const sockaddr*>(&dest), sizeof(dest)));
    }
    // Bound to every address: the control message names the one to send from.
    Control control;
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr header{};
    header.msg_name = const_cast<sockaddr_in*>(&dest);
    header.msg_namelen = sizeof(dest);
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    leaveFrom(header, control, from);
    return static_cast<int>(::sendmsg(_sockfd, &header, 0));
}

void UdpServer::sendQueued() {
    // Kept for the next batch unless a burst of large datagrams made it big.
    constexpr size_t KEEP_TEXT = 256 * 1024;
    if (_out.empty()) {
        return;
    }
    if (_out.size() == 1) {
        // A lone datagram, as most are at low load: a plain send costs the
        // system less than a sendmmsg of one.
        const Outgoing& o = _out.front();
        sendNow(o.dest, o.own.empty() ? std::string_view(_outText).substr(o.offset, o.length) : o.own, o.from);
    } else {
        sendMany();
    }
    _out.clear();
    _outText.clear();
    if (_outText.capacity() > KEEP_TEXT) {
        _outText.shrink_to_fit();
    }
}

void UdpServer::sendMany() {
    std::array<mmsghdr, BATCH> headers;
    std::array<iovec, BATCH> parts;
    std::array<Control, BATCH> controls;
    size_t next = 0;
    while (next < _out.size()) {
        const size_t count = std::min(BATCH, _out.size() - next);
        for (size_t j = 0; j < count; ++j) {
            Outgoing& o = _out[next + j];
            char* const text = o.own.empty() ? _outText.data() + o.offset : o.own.data();
            parts[j] = iovec{text, o.length};
            msghdr& h = headers[j].msg_hdr;
            h = msghdr{};
            h.msg_name = &o.dest;
            h.msg_namelen = sizeof(o.dest);
            h.msg_iov = &parts[j];
            h.msg_iovlen = 1;
            if (_anyAddress && o.from.s_addr != htonl(INADDR_ANY)) {
                leaveFrom(h, controls[j], o.from);
            }
            headers[j].msg_len = 0;
        }
        const int sent = ::sendmmsg(_sockfd, headers.data(), static_cast<unsigned>(count), 0);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // sendmmsg stops at the first datagram that fails: that one is
        // dropped, as a failed send, and the next ones go in the next call.
        next += sent > 0 ? static_cast<size_t>(sent) : 0;
        if (sent < static_cast<int>(count)) {
            ++next;
        }
    }
}

void UdpServer::closeServer() {
    if (_closed) {
        return;
    }
    _closed = true;
    // Clear the flag first: the receiver, woken by the shutdown, must find it
    // false and end without delivering what the interrupted receive returned.
    _keepRunning = false;
    ::shutdown(_sockfd, SHUT_RDWR);
    // Close only once the receiver has left its receive: closing a
    // descriptor that another thread is still using races with that use, and
    // the number could be reused meanwhile.
    if (_receiverThread.joinable()) {
        _receiverThread.join();
    }
    ::close(_sockfd);
}

}  // namespace KORVALIN::VOIP::UDP
