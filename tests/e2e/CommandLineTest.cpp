// The command line and the life of the process: help text, version, usage
// errors (one line on standard error, the help text, status 2), the start and
// shutdown lines, "bind failed" with its reason, and the key that stops the
// server on a terminal.

#include "Eventually.h"
#include "ServerFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvalin_e2e {
using korvalin_test::eventually;

namespace {

// Runs the binary with standard input left open. A server that had started
// would wait there for a key, so a prompt end proves that none was started.
ServerProcess::Exit runWithOpenStdin(const std::vector<std::string>& args) {
    ServerProcess process(KORVALIN_BINARY, args);
    return process.wait(EXIT_TIMEOUT);
}

TEST(CommandLine, HelpListsTheOptionsAndEndsWithStatusZero) {
    for (const char* help : {"-h", "--help"}) {
        const auto exit = runWithOpenStdin({help});
        EXPECT_FALSE(exit.overran) << help;
        EXPECT_EQ(0, exit.status) << help;
        EXPECT_EQ("", exit.err) << help;
        EXPECT_EQ(0u, exit.out.rfind("Server for handling VoIP calls based on sip.\n", 0)) << exit.out;
        for (const char* part : {"KorvalinVoIP [OPTION...]", "-h, --help", "Print usage", "      --version",
                                 "Print the version", "-i, --ip", "Sip server ip", "-p, --port",
                                 "(default: 5060)"}) {
            EXPECT_NE(std::string::npos, exit.out.find(part)) << part << " missing from:\n" << exit.out;
        }
        EXPECT_EQ(std::string::npos, exit.out.find(STARTED_LINE)) << help;
    }
}

// The version is the project's, from the build; asked for, it is all that is
// printed, whatever other valid options come with it, and no server starts.
TEST(CommandLine, VersionPrintsTheProjectVersionAndEndsWithStatusZero) {
    const std::string port = std::to_string(pickFreeUdpPort());
    const std::vector<std::string> rows[] = {
        {"--version"},
        {"-i", "127.0.0.1", "-p", port, "--version"},
        {"--version", "--ip=127.0.0.1", "--service"},
        // The values are not looked at once the version is asked for.
        {"--version", "-i", "127.1", "-p", "70000"},
    };
    for (const auto& args : rows) {
        const auto exit = runWithOpenStdin(args);
        EXPECT_FALSE(exit.overran) << args.back();
        EXPECT_EQ(0, exit.status) << args.back();
        EXPECT_EQ("", exit.err) << args.back();
        EXPECT_EQ("KorvalinVoIP " KORVALIN_EXPECTED_VERSION "\n", exit.out) << args.back();
    }
}

TEST(CommandLine, HelpWithOtherValidOptionsStartsNoServer) {
    const auto reference = runWithOpenStdin({"-h"});
    ASSERT_EQ(0, reference.status);
    const std::string port = std::to_string(pickFreeUdpPort());
    const std::vector<std::string> rows[] = {
        {"-i", "127.0.0.1", "-p", port, "-h"},
        {"--help", "--ip=127.0.0.1", "--port=" + port},
        // The values are not looked at once help is asked for.
        {"-h", "-i", "127.1", "-p", "70000"},
        // Help comes before the version.
        {"--version", "-h"},
    };
    for (const auto& args : rows) {
        const auto exit = runWithOpenStdin(args);
        EXPECT_FALSE(exit.overran) << args.back();
        EXPECT_EQ(0, exit.status) << args.back();
        EXPECT_EQ(reference.out, exit.out) << args.back();
        EXPECT_EQ("", exit.err) << args.back();
    }
}

// Each refused command line: the one line on standard error, the help text on
// standard output, status 2, and no server (a server would have written its
// start line and then waited on the open standard input).
TEST(CommandLine, UsageErrorsNameTheOptionAndTheFaultAndEndWithStatusTwo) {
    const auto reference = runWithOpenStdin({"-h"});
    ASSERT_EQ(0, reference.status);
    ASSERT_FALSE(reference.out.empty());

    const std::string port = std::to_string(pickFreeUdpPort());
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"no arguments", {}, "-i (--ip) is required: the IPv4 address to listen on"},
        {"no ip", {"-p", port}, "-i (--ip) is required: the IPv4 address to listen on"},
        {"unknown long option", {"--verbose"}, "unknown option --verbose"},
        {"unknown option next to valid ones", {"-i", "127.0.0.1", "-p", port, "--bogus"}, "unknown option --bogus"},
        {"unknown short option", {"-i", "127.0.0.1", "-x"}, "unknown option -x"},
        {"ip without its value", {"-i"}, "-i (--ip) needs a value"},
        {"port without its value", {"-i", "127.0.0.1", "-p"}, "-p (--port) needs a value"},
        {"long port without its value", {"--ip=127.0.0.1", "--port"}, "-p (--port) needs a value"},
        {"a value given to a flag", {"-i", "127.0.0.1", "--service=yes"},
         "value 'yes' given to a flag: -h (--help), --version, -s (--service), --list-users, --list-groups, --off "
         "and --list-forwards take none"},
        {"an argument that is no option", {"-i", "127.0.0.1", port}, "unexpected argument '" + port + "'"},
        {"port that is not a number", {"-i", "127.0.0.1", "-p", "abc"}, "-p (--port) 'abc': not a number"},
        {"port with a sign", {"-i", "127.0.0.1", "-p", "-5"}, "-p (--port) '-5': not a number"},
        {"port with a trailing letter", {"-i", "127.0.0.1", "--port=5060x"}, "-p (--port) '5060x': not a number"},
        {"port 0", {"-i", "127.0.0.1", "-p", "0"}, "-p (--port) '0': not a port from 1 to 65535"},
        {"port 65536", {"-i", "127.0.0.1", "-p", "65536"}, "-p (--port) '65536': not a port from 1 to 65535"},
        {"port 70000", {"-i", "127.0.0.1", "-p", "70000"}, "-p (--port) '70000': not a port from 1 to 65535"},
        {"port beyond any integer", {"-i", "127.0.0.1", "-p", "99999999999999999999"},
         "-p (--port) '99999999999999999999': not a port from 1 to 65535"},
        {"host name", {"-i", "localhost", "-p", port},
         "-i (--ip) 'localhost': not an IPv4 address in four decimal parts, such as 192.168.1.10"},
        {"shorthand address", {"-i", "127.1", "-p", port},
         "-i (--ip) '127.1': not an IPv4 address in four decimal parts, such as 192.168.1.10"},
        {"part with a leading zero", {"-i", "127.0.0.01", "-p", port},
         "-i (--ip) '127.0.0.01': not an IPv4 address in four decimal parts, such as 192.168.1.10"},
        {"part above 255", {"-i", "127.0.0.256", "-p", port},
         "-i (--ip) '127.0.0.256': not an IPv4 address in four decimal parts, such as 192.168.1.10"},
        {"IPv6 address", {"-i", "::1", "-p", port},
         "-i (--ip) '::1': not an IPv4 address in four decimal parts, such as 192.168.1.10"},
        {"empty address", {"--ip=", "-p", port},
         "-i (--ip) '': not an IPv4 address in four decimal parts, such as 192.168.1.10"},
        {"broadcast address", {"-i", "255.255.255.255", "-p", port},
         "-i (--ip) '255.255.255.255': the broadcast address, not the address of one host"},
        {"multicast address", {"-i", "224.0.0.1", "-p", port},
         "-i (--ip) '224.0.0.1': a multicast address, not the address of one host"},
        {"last multicast address", {"-i", "239.255.255.255", "-p", port},
         "-i (--ip) '239.255.255.255': a multicast address, not the address of one host"},
    };
    for (const auto& row : rows) {
        const auto exit = runWithOpenStdin(row.args);
        EXPECT_FALSE(exit.overran) << row.name;
        EXPECT_EQ(2, exit.status) << row.name;
        EXPECT_EQ("KorvalinVoIP: " + row.err + "\n", exit.err) << row.name;
        EXPECT_EQ(reference.out, exit.out) << row.name;
    }
}

// The edges of the address and port rules that are accepted: every address
// of the machine, and the highest port. Another program may hold port 65535
// right now; the server's own "bind failed" then shows that the option was
// taken all the same.
TEST(CommandLine, AnyAddressAndTheHighestPortAreAccepted) {
    std::vector<std::string> started = receiveBufferLines();
    started.insert(started.end(), {STARTED_LINE, PRESS_KEY_LINE, "", SHUTTING_DOWN_LINE, DONE_LINE});
    ServerProcess::Exit exit;
    startOnFreePort([&exit](uint16_t port) {
        ServerProcess process(KORVALIN_BINARY, {"-i", "0.0.0.0", "-p", std::to_string(port)});
        process.closeStdin();
        exit = process.wait(EXIT_TIMEOUT);
        return isBindFailure(exit) ? StartTry::PortTaken : StartTry::Started;
    });
    EXPECT_EQ(0, exit.status) << exit.err;
    EXPECT_EQ(started, exit.lines());

    ServerProcess highest(KORVALIN_BINARY, {"-i", "127.0.0.1", "-p", "65535"});
    highest.closeStdin();
    exit = highest.wait(EXIT_TIMEOUT);
    if (!isBindFailure(exit)) {
        EXPECT_EQ(0, exit.status) << exit.err;
        EXPECT_EQ(started, exit.lines());
    }
}

TEST(CommandLine, EndOfInputStopsTheServerRightAfterItStarted) {
    ServerProcess::Exit exit;
    startOnFreePort([&exit](uint16_t port) {
        ServerProcess process(KORVALIN_BINARY, shortOptions(port));
        process.closeStdin();
        exit = process.wait(EXIT_TIMEOUT);
        return isBindFailure(exit) ? StartTry::PortTaken : StartTry::Started;
    });
    EXPECT_FALSE(exit.overran);
    EXPECT_EQ(0, exit.status);
    std::vector<std::string> lines = receiveBufferLines();
    lines.insert(lines.end(), {STARTED_LINE, PRESS_KEY_LINE, "", SHUTTING_DOWN_LINE, DONE_LINE});
    EXPECT_EQ(lines, exit.lines());
    EXPECT_EQ("", exit.err);
}

// The two usual causes of a failed bind, each with the system's reason and the
// address and port, status 1 and no start line.
TEST(CommandLine, BindFailedSaysWhyAndWhere) {
    // Hold the port for the whole run.
    uint16_t port = 0;
    const int holder = bindUdpSocket(port);
    ASSERT_GE(holder, 0);
    const std::string taken = std::to_string(port);
    // A documentation-range address, which no interface of this machine has.
    const std::string absent = "198.51.100.254";

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"port in use", {"-i", "127.0.0.1", "-p", taken},
         "bind failed: Address already in use (127.0.0.1:" + taken + ")\n"},
        {"address not on this machine", {"-i", absent, "-p", taken},
         "bind failed: Cannot assign requested address (" + absent + ":" + taken + ")\n"},
    };
    for (const auto& row : rows) {
        const auto exit = runWithOpenStdin(row.args);
        EXPECT_FALSE(exit.overran) << row.name;
        EXPECT_EQ(1, exit.status) << row.name;
        EXPECT_EQ(row.err, exit.err) << row.name;
        EXPECT_EQ("", exit.out) << row.name;
    }
    ::close(holder);
}

// The long option names with "=" select address and port just as -i and -p.
class LongOptionsTest : public ServerTest {
protected:
    std::vector<std::string> serverArgs(uint16_t port) const override {
        return {"--ip=127.0.0.1", "--port=" + std::to_string(port)};
    }
};

TEST_F(LongOptionsTest, ServerListensOnTheGivenPort) {
    Phone phone;
    registerPhone(phone, "100");
}

// A pseudo-terminal as the server's standard input and controlling terminal,
// as in a shell. The test holds both ends: it types on the master and reads
// the terminal's modes on the slave.
class Terminal {
public:
    Terminal() {
        _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (_master < 0 || ::grantpt(_master) != 0 || ::unlockpt(_master) != 0) {
            return;
        }
        char name[128];
        if (::ptsname_r(_master, name, sizeof(name)) != 0) {
            return;
        }
        _path = name;
        _slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Terminal() {
        for (int fd : {_slave, _master}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool open() const { return _slave >= 0; }
    const std::string& path() const { return _path; }

    termios modes() const {
        termios t{};
        ::tcgetattr(_slave, &t);
        return t;
    }
    bool setModes(const termios& t) const { return ::tcsetattr(_slave, TCSANOW, &t) == 0; }

    bool type(const std::string& keys) const {
        return ::write(_master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }

    // What the terminal has shown (its echo) and not been read yet; never waits.
    std::string shown() const {
        std::string text;
        char buffer[256];
        for (int i = 0; i < 64; ++i) {
            pollfd p{_master, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
                break;
            }
            const ssize_t n = ::read(_master, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int _master = -1;
    int _slave = -1;
    std::string _path;
};

bool sameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0 && ::cfgetispeed(&a) == ::cfgetispeed(&b) &&
           ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// The process state letter of /proc/<pid>/stat ('T' when stopped).
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

class KeyOnTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_terminal.open()) << "no pseudo-terminal: " << std::strerror(errno);
        // Modes that differ from a new terminal's, so that putting back a
        // default would not pass for putting back what was found.
        termios found = _terminal.modes();
        found.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
        found.c_cc[VERASE] = 0x08;
        found.c_cc[VMIN] = 3;
        ASSERT_TRUE(_terminal.setModes(found));
        _before = _terminal.modes();

        _port = startOnFreePort([this](uint16_t port) {
            _server = std::make_unique<ServerProcess>(KORVALIN_BINARY, shortOptions(port), _terminal.path());
            for (const std::string& line : receiveBufferLines()) {
                if (_server->nextLine(START_TIMEOUT) != line) {
                    break;
                }
            }
            const auto first = _server->nextLine(START_TIMEOUT);
            if (first == STARTED_LINE) {
                return StartTry::Started;
            }
            const auto exit = _server->wait(EXIT_TIMEOUT);
            _server.reset();
            return isBindFailure(exit) ? StartTry::PortTaken : StartTry::Failed;
        });
        ASSERT_NE(nullptr, _server) << "the server did not start on the terminal";
        ASSERT_EQ(PRESS_KEY_LINE, _server->nextLine(START_TIMEOUT).value_or("<none>"));
        ASSERT_EQ("", _server->nextLine(START_TIMEOUT).value_or("<none>"));
    }

    // While the server waits: keys without Enter and without echo.
    void expectKeyMode() const {
        const termios now = _terminal.modes();
        EXPECT_EQ(0u, now.c_lflag & ICANON);
        EXPECT_EQ(0u, now.c_lflag & ECHO);
        EXPECT_NE(0u, now.c_lflag & ISIG) << "Ctrl-C must still raise SIGINT";
    }

    // The server ended with its shutdown lines and status 0, and the terminal
    // is as it was found.
    void expectCleanStop() {
        const auto exit = _server->wait(EXIT_TIMEOUT);
        EXPECT_FALSE(exit.overran);
        EXPECT_EQ(0, exit.status);
        EXPECT_EQ((std::vector<std::string>{SHUTTING_DOWN_LINE, DONE_LINE}), exit.lines());
        EXPECT_EQ("", exit.err);
        EXPECT_TRUE(sameModes(_before, _terminal.modes())) << "the terminal's modes were not put back";
    }

    Terminal _terminal;
    termios _before{};
    std::unique_ptr<ServerProcess> _server;
    uint16_t _port = 0;
};

TEST_F(KeyOnTerminalTest, OneKeyWithoutEnterStopsTheServerUnechoed) {
    expectKeyMode();
    ASSERT_TRUE(_terminal.type("q"));
    expectCleanStop();
    // The server has read the key, so an echo would be on the terminal by now.
    EXPECT_EQ("", _terminal.shown());
}

TEST_F(KeyOnTerminalTest, SignalsStopTheServerAndRestoreTheTerminal) {
    expectKeyMode();
    ASSERT_EQ(0, ::kill(_server->pid(), SIGTERM));
    expectCleanStop();
}

TEST_F(KeyOnTerminalTest, CtrlCStopsTheServerAndRestoresTheTerminal) {
    ASSERT_TRUE(_terminal.type("\x03"));
    expectCleanStop();
}

// Ctrl-Z: the terminal is as it was found while the server is stopped, and
// in key mode again once it continues.
TEST_F(KeyOnTerminalTest, SuspendedServerLeavesTheTerminalAsFound) {
    ASSERT_TRUE(_terminal.type("\x1a"));
    ASSERT_TRUE(eventually([this] { return processState(_server->pid()) == 'T'; }, EXIT_TIMEOUT))
        << "Ctrl-Z did not stop the server";
    EXPECT_TRUE(sameModes(_before, _terminal.modes()));
    ASSERT_EQ(0, ::kill(_server->pid(), SIGCONT));
    ASSERT_TRUE(eventually([this] { return (_terminal.modes().c_lflag & ICANON) == 0; }, EXIT_TIMEOUT))
        << "the key mode was not set again after the server continued";
    expectKeyMode();
    ASSERT_TRUE(_terminal.type("q"));
    expectCleanStop();
}

}  // namespace
}  // namespace korvalin_e2e
