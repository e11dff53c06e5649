#pragma once

// The program under test (the server, a reflector, the baseline server) as a
// child process of loadgen, for every scenario: started through the test
// support library on a free port of loopback, its console read all along so
// that it never blocks on a full pipe, and stopped by the end of its
// standard input.

#include "ServerProcess.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loadgen {

class Target {
public:
    // startLine: the first line the program writes once it listens.
    // cpu: the one CPU the program may run on; -1 for any.
    Target(std::string name, std::string path, std::string startLine, int cpu = -1);
    // The same with the lines the program writes first (startLines, the
    // last the one once it listens) and more options after "-i IP -p PORT"
    // (a server's "-r FILE").
    Target(std::string name, std::string path, std::vector<std::string> startLines, std::vector<std::string> args,
           int cpu = -1);
    ~Target() { stop(); }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    const std::string& name() const { return _name; }
    pid_t pid() const { return _process ? _process->pid() : -1; }
    const sockaddr_in& address() const { return _address; }

    // Log lines the child wrote since start(), by their fixed beginning;
    // complete once stop() has returned.
    long newClients() const { return _newClients; }
    long sessionsCreated() const { return _created; }
    long disconnected() const { return _disconnected; }
    // The datagrams the system dropped at the program's socket (its receive
    // buffer full), as read just before stop(); -1 when unknown.
    long drops() const { return _drops; }

    // Starts the program on a free port of ip and waits for its start line.
    bool start(const std::string& ip);

    // Closes its standard input (the program's stop) and waits for its end;
    // after 10 s it is killed, by its PID.
    void stop();

private:
    // Counts the complete lines of text that the runs check; a line cut at
    // the end of text is kept for the next call.
    void countLines(std::string_view text);

    // Takes the child's console output every 2 ms until stop() and counts its
    // lines. It reads what has come at intervals rather than waiting on the
    // pipe: a reader asleep on the pipe would have the child's every write
    // wake it, a cost that the child pays and that a console on a terminal or
    // in a file does not have. The pipe is made large enough for far more
    // than 2 ms of output.
    void drain();

    std::string _name;
    std::string _path;
    std::vector<std::string> _startLines;
    std::vector<std::string> _args;
    int _cpu = -1;
    std::unique_ptr<korvalin_test::ServerProcess> _process;
    sockaddr_in _address{};
    std::string _ip;
    std::string _pending;  // a console line not complete yet
    std::thread _drain;
    std::atomic<bool> _draining{false};
    std::atomic<long> _newClients{0};
    std::atomic<long> _created{0};
    std::atomic<long> _disconnected{0};
    long _drops = -1;
};

}  // namespace loadgen
