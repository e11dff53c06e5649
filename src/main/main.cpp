// KorvalinVoIP: a SIP registrar and call relay for phones on a local network.
// Runs until a character (or the end of input) arrives on standard input, or
// until SIGINT or SIGTERM; with --service it reads no input and runs until
// one of those signals.

#include "korvalin/utils/Console.h"
#include "korvalin/voip/sip/Server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cxxopts.hpp>
#include <iostream>
#include <string>

namespace {

#if CXXOPTS__VERSION_MAJOR > 3 || (CXXOPTS__VERSION_MAJOR == 3 && CXXOPTS__VERSION_MINOR >= 1)
using OptionError = cxxopts::exceptions::exception;
#else
using OptionError = cxxopts::OptionException;
#endif

// The port the socket binds is the port the Contact lines advertise, so it
// must be one a phone can reach.
bool validPort(int port) { return port >= 1 && port <= 65535; }

// inet_addr answers INADDR_NONE for text that is no IPv4 address; binding that
// would succeed and never receive a phone's datagram.
bool validIp(const std::string& ip) {
    return ::inet_addr(ip.c_str()) != INADDR_NONE || ip == "255.255.255.255";
}

// SIGINT and SIGTERM, taken synchronously on the main thread: they are blocked
// before the receiver thread exists (so every thread inherits the block and
// none is ended by them) and read from a signalfd. No signal handler runs, so
// the stop goes through the same lines and destructors as a key.
class StopSignals {
public:
    StopSignals() {
        ::sigemptyset(&_set);
        ::sigaddset(&_set, SIGINT);
        ::sigaddset(&_set, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &_set, nullptr);
        _fd = ::signalfd(-1, &_set, SFD_CLOEXEC);
    }
    ~StopSignals() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Returns once a stop signal arrives or, with `console`, once standard
    // input has a character or has ended (that character is read and ignored).
    void wait(bool console) const {
        pollfd fds[2] = {{_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        while (_fd >= 0) {
            const int ready = ::poll(fds, console ? 2 : 1, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                break;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                [[maybe_unused]] const ssize_t n = ::read(_fd, &info, sizeof(info));
                return;
            }
            if (console && fds[1].revents != 0) {
                // POLLNVAL: no standard input at all, which is its end too.
                if ((fds[1].revents & POLLNVAL) == 0) {
                    std::getchar();
                }
                return;
            }
        }
        waitWithoutDescriptor(console);
    }

private:
    // Only when no signalfd could be made or polled: sigwait as a service, and
    // the key alone on a console, where the signals then end the process by
    // their default action.
    void waitWithoutDescriptor(bool console) const {
        if (!console) {
            int signal = 0;
            while (::sigwait(&_set, &signal) != 0) {
            }
            return;
        }
        ::pthread_sigmask(SIG_UNBLOCK, &_set, nullptr);
        std::getchar();
    }

    sigset_t _set{};
    int _fd = -1;
};

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("KorvalinVoIP", "Server for handling VoIP calls based on sip.\n");
    options.add_options()
        ("h,help", "Print usage")
        ("i,ip", "Sip server ip", cxxopts::value<std::string>())
        ("p,port", "UDP port to listen on for SIP", cxxopts::value<int>()->default_value("5060"))
        ("s,service", "run without a console; stop on SIGTERM or SIGINT");

    std::string ip;
    int port = 0;
    bool service = false;
    try {
        const auto result = options.parse(argc, argv);
        if (result.count("help") > 0) {
            std::cout << options.help() << std::endl;
            return 0;
        }
        ip = result["ip"].as<std::string>();
        port = result["port"].as<int>();
        service = result.count("service") > 0;
    } catch (const OptionError&) {
        std::cout << options.help() << std::endl;
        return 0;
    }
    if (!validIp(ip) || !validPort(port)) {
        std::cout << options.help() << std::endl;
        return 0;
    }

    const StopSignals stopSignals;
    KORVALIN::VOIP::SIP::SipServer server(std::move(ip), port);
    // The receiver thread runs and may log already: whole lines only.
    KORVALIN::UTILS::writeLine({"Server has been started. Listening ..."});
    if (!service) {
        KORVALIN::UTILS::writeLine({"Press any key to stop.\n"});
    }
    stopSignals.wait(!service);
    KORVALIN::UTILS::writeLine({"Shutting down ...\nDone!"});
    return 0;
}
