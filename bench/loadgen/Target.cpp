// The program under test as a child process: started on a free port with
// the test support library's launcher, its console lines counted, stopped by
// the end of its standard input.

#include "Target.h"

#include "Sockets.h"

#include <sched.h>

#include <chrono>
#include <iostream>

namespace loadgen {

Target::Target(std::string name, std::string path, std::string startLine, int cpu)
    : _name(std::move(name)), _path(std::move(path)), _startLines{std::move(startLine)}, _cpu(cpu) {}

Target::Target(std::string name, std::string path, std::vector<std::string> startLines, std::vector<std::string> args,
               int cpu)
    : _name(std::move(name)),
      _path(std::move(path)),
      _startLines(std::move(startLines)),
      _args(std::move(args)),
      _cpu(cpu) {}

bool Target::start(const std::string& ip) {
    // The child takes the CPUs of the thread that starts it: this thread's
    // are set for the start and put back after it.
    cpu_set_t own;
    const bool pinned = _cpu >= 0 && ::sched_getaffinity(0, sizeof(own), &own) == 0;
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(_cpu, &one);
        ::sched_setaffinity(0, sizeof(one), &one);
    }
    korvalin_test::LaunchedServer launched = korvalin_test::launchServer(
        _path,
        [&](uint16_t port) {
            std::vector<std::string> args{"-i", ip, "-p", std::to_string(port)};
            args.insert(args.end(), _args.begin(), _args.end());
            return args;
        },
        _startLines, std::chrono::seconds(10));
    if (pinned) {
        ::sched_setaffinity(0, sizeof(own), &own);
    }
    if (!launched.process) {
        std::cerr << "loadgen: could not start " << _path << ": " << launched.error << std::endl;
        return false;
    }
    _process = std::move(launched.process);
    _process->setOutputPipeSize(1 << 20);
    _address = korvalin_test::udpAddress(launched.port, ip.c_str());
    _ip = ip;
    _drops = -1;
    _newClients = 0;
    _created = 0;
    _disconnected = 0;
    _draining = true;
    _drain = std::thread([this] { drain(); });
    return true;
}

void Target::stop() {
    if (!_process) {
        return;
    }
    // The socket's counter goes with the socket: read it while it is there.
    const auto drops = korvalin_test::udpDrops(ntohs(_address.sin_port), _ip.c_str());
    _drops = drops ? static_cast<long>(*drops) : -1;
    _draining = false;
    if (_drain.joinable()) {
        _drain.join();
    }
    const korvalin_test::ServerProcess::Exit exit = _process->stop(std::chrono::seconds(10));
    countLines(exit.out);
    _process.reset();
}

void Target::countLines(std::string_view text) {
    _pending.append(text);
    size_t pos = 0;
    for (size_t end; (end = _pending.find('\n', pos)) != std::string::npos; pos = end + 1) {
        const std::string_view line(_pending.data() + pos, end - pos);
        if (line.rfind("New Client: ", 0) == 0) ++_newClients;
        else if (line.rfind("Session Created between ", 0) == 0) ++_created;
        else if (line.rfind("Session has been disconnected between ", 0) == 0) ++_disconnected;
    }
    _pending.erase(0, pos);
}

void Target::drain() {
    while (_draining) {
        countLines(_process->takeOut());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace loadgen
