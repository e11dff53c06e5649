// The command line and the life of the process: help text, option errors,
// the start and shutdown lines, and a port that is already taken.

#include "Phone.h"
#include "ServerFixture.h"
#include "ServerProcess.h"
#include "SipTexts.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin_e2e {
namespace {

// Runs the binary with standard input left open. A server that had started
// would wait there for a key, so a prompt end proves that none was started.
ServerProcess::Exit runWithOpenStdin(const std::vector<std::string>& args) {
    ServerProcess process(KORVALIN_BINARY, args);
    return process.wait(EXIT_TIMEOUT);
}

TEST(CommandLine, HelpListsTheOptionsAndEndsWithStatusZero) {
    const auto exit = runWithOpenStdin({"-h"});
    EXPECT_FALSE(exit.overran);
    EXPECT_EQ(0, exit.status);
    EXPECT_EQ("", exit.err);
    EXPECT_EQ(0u, exit.out.rfind("Server for handling VoIP calls based on sip.\n", 0)) << exit.out;
    for (const char* part : {"KorvalinVoIP [OPTION...]", "-h, --help", "Print usage", "-i, --ip",
                             "Sip server ip", "-p, --port", "(default: 5060)"}) {
        EXPECT_NE(std::string::npos, exit.out.find(part)) << part << " missing from:\n" << exit.out;
    }
    EXPECT_EQ(std::string::npos, exit.out.find(STARTED_LINE));
}

TEST(CommandLine, HelpAndOptionErrorsPrintOnlyTheHelpTextAndStartNoServer) {
    const auto reference = runWithOpenStdin({"-h"});
    ASSERT_EQ(0, reference.status);
    ASSERT_FALSE(reference.out.empty());

    const std::string port = std::to_string(pickFreeUdpPort());
    const struct {
        const char* name;
        std::vector<std::string> args;
    } rows[] = {
        {"long help", {"--help"}},
        {"help with a full server command line", {"-i", "127.0.0.1", "-p", port, "-h"}},
        {"help before the other options", {"--help", "--ip=127.0.0.1", "--port=" + port}},
        {"no arguments", {}},
        {"unknown option", {"--bogus"}},
        {"unknown option next to valid ones", {"-i", "127.0.0.1", "-p", port, "--bogus"}},
        {"port that is not a number", {"-i", "127.0.0.1", "-p", "abc"}},
        {"port without its value", {"-i", "127.0.0.1", "-p"}},
        {"no ip", {"-p", port}},
        {"port 0", {"-i", "127.0.0.1", "-p", "0"}},
        {"port 70000", {"-i", "127.0.0.1", "-p", "70000"}},
        {"negative port", {"-i", "127.0.0.1", "-p", "-5"}},
        {"ip that is no IPv4 address", {"-i", "not-an-ip", "-p", port}},
    };
    for (const auto& row : rows) {
        const auto exit = runWithOpenStdin(row.args);
        EXPECT_FALSE(exit.overran) << row.name;
        EXPECT_EQ(0, exit.status) << row.name;
        EXPECT_EQ(reference.out, exit.out) << row.name;
        EXPECT_EQ("", exit.err) << row.name;
    }
}

TEST(CommandLine, EndOfInputStopsTheServerRightAfterItStarted) {
    ServerProcess::Exit exit;
    // A port taken between the pick and the bind is replaced, a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ServerProcess process(KORVALIN_BINARY, shortOptions(pickFreeUdpPort()));
        process.closeStdin();
        exit = process.wait(EXIT_TIMEOUT);
        if (exit.status != 1 || exit.err != "bind failed\n") {
            break;
        }
    }
    EXPECT_FALSE(exit.overran);
    EXPECT_EQ(0, exit.status);
    EXPECT_EQ((std::vector<std::string>{STARTED_LINE, PRESS_KEY_LINE, "", "Shutting down ...", "Done!"}),
              exit.lines());
    EXPECT_EQ("", exit.err);
}

TEST(CommandLine, PortAlreadyInUseFailsWithBindFailed) {
    // Hold the port for the whole run.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len));

    const auto exit = runWithOpenStdin(shortOptions(ntohs(addr.sin_port)));
    ::close(holder);
    EXPECT_FALSE(exit.overran);
    EXPECT_EQ(1, exit.status);
    EXPECT_EQ("bind failed\n", exit.err);
    EXPECT_EQ("", exit.out);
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
    send(phone, registerRequest("100", phone.port()));
    const std::string reply = awaitAt(phone);
    EXPECT_EQ(registerReply("100", phone.port(), serverPort(), toTag(reply)), reply);
    expectLine("New Client: 100");
}

}  // namespace
}  // namespace korvalin_e2e
