#pragma once

// Test helpers for running the built KorvalinVoIP binary as a child process on
// a free loopback port, and for phones: UDP sockets on 127.0.0.1 that send to
// it and await its datagrams with generous time-outs.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace korvalin_test {

// One running server. Its standard output and error are drained by two
// threads into strings, so that a chatty server never blocks on a full pipe.
// The server stops when its standard input is closed; a server that overruns
// the stop bound is killed by its PID.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the binary on 127.0.0.1 and a free port and waits until it says
    // it is listening. False (with the reason in error()) when it did not.
    bool start();

    struct Exit {
        bool exited = false;  // ended by itself within the bound
        int status = -1;      // exit status when it exited
        std::chrono::milliseconds took{0};
    };
    // Closes the server's standard input and waits up to bound for it to end;
    // kills it by its PID when it has not ended by then.
    Exit stop(std::chrono::milliseconds bound);

    uint16_t port() const { return _port; }
    const std::string& error() const { return _error; }
    std::string out() const;
    std::string err() const;
    // Waits until the standard output contains text at least times times.
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout, int times = 1) const;

private:
    bool launch(uint16_t port);
    void drain(int fd, std::string& into);
    void kill();

    pid_t _pid = -1;
    int _stdin = -1;
    uint16_t _port = 0;
    std::string _error;
    mutable std::mutex _mutex;
    std::string _out;
    std::string _err;
    std::thread _outReader;
    std::thread _errReader;
};

// A phone: a UDP socket bound to 127.0.0.1 on a port of its own.
class Phone {
public:
    explicit Phone(uint16_t serverPort);
    ~Phone();
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    uint16_t port() const { return _port; }
    bool send(const std::string& text) const;
    // The next datagram for this phone, or nothing after timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void close();

private:
    int _fd = -1;
    uint16_t _port = 0;
    sockaddr_in _server{};
};

// A REGISTER from 127.0.0.1:port for number (Contact parameters appended).
std::string registerText(const std::string& number, uint16_t port, const std::string& contactParams = "");
// A SUBSCRIBE from number with the given CSeq number.
std::string subscribeText(const std::string& number, uint16_t port, int cseq);
// An INVITE with an SDP body from caller to callee.
std::string inviteText(const std::string& caller, const std::string& callee, uint16_t port,
                       const std::string& callID);
// A response of the call, as the callee sends it ("SIP/2.0 200 OK" ...).
std::string responseText(const std::string& status, const std::string& caller, const std::string& callee,
                         uint16_t port, const std::string& callID, const std::string& cseq);
// An in-call request (ACK, BYE, CANCEL) from caller to callee.
std::string requestText(const std::string& method, const std::string& caller, const std::string& callee,
                        uint16_t port, const std::string& callID, int cseq);

}  // namespace korvalin_test
