// A phone that comes back as a new device through the running server: a desk
// phone reset to its factory settings registers again from the same address
// and port with a +sip.instance of its own, at once, and is answered each
// time; it takes its old entry's place, in the registry file too.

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

constexpr std::chrono::milliseconds TIMEOUT{20000};
constexpr std::chrono::milliseconds RECEIVE{5000};

std::string startLineOf(const std::string& text) { return text.substr(0, text.find("\r\n")); }

class ReRegisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/korvalin-reregister-XXXXXX");
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        folder = pattern;
        const auto added = run({"--add-user", "100"}, "pw100\n");
        ASSERT_EQ(0, added.status) << added.err;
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

    void start() {
        const std::vector<std::string> lines = {"Registrations restored: 0",
                                                "Authentication: on (1 number with a password)", STARTED_LINE,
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

    // A clean stop: nothing on standard error (no datagram failed to be
    // handled), nothing on the console after the lines the test read but
    // the shutdown lines.
    void stop() {
        const auto exit = server->stop(TIMEOUT);
        server.reset();
        EXPECT_FALSE(exit.overran);
        EXPECT_EQ(0, exit.status);
        EXPECT_EQ("", exit.err);
        EXPECT_EQ((std::vector<std::string>{SHUTTING_DOWN_LINE, DONE_LINE}), exit.lines());
    }

    void expectLine(const std::string& line) { EXPECT_EQ(line, server->nextLine(RECEIVE).value_or("<no line>")); }

    // The next datagram at phone, from the server's port; "" (and a
    // failure) when none comes.
    std::string awaitAt(const Phone& phone, const std::string& what) {
        const auto got = phone.receive(RECEIVE);
        if (!got) {
            ADD_FAILURE() << "no " << what << " reached the phone on port " << phone.port();
            return {};
        }
        EXPECT_EQ("127.0.0.1:" + std::to_string(port), describe(got->source)) << got->text;
        return got->text;
    }

    // Registers 100 from phone, with Contact parameters params, through the
    // 401: the 200 OK.
    std::string registerFrom(const Phone& phone, const std::string& params) {
        phone.send(port, registerRequest("100", phone.port(), params));
        const std::string challenge = awaitAt(phone, "401");
        EXPECT_EQ("SIP/2.0 401 Unauthorized", startLineOf(challenge));
        const std::string credentials =
            "Authorization: " +
            digestValue(DigestAnswer{"100", "pw100", "REGISTER", "sip:127.0.0.1", challengeNonce(challenge)}) +
            "\r\n";
        phone.send(port, registerRequest("100", phone.port(), params, credentials, 2));
        const std::string reply = awaitAt(phone, "answer to the REGISTER");
        EXPECT_EQ("SIP/2.0 200 OK", startLineOf(reply));
        return reply;
    }

    std::string folder;
    std::unique_ptr<ServerProcess> server;
    uint16_t port = 0;
};

TEST_F(ReRegisterTest, APhoneResetToItsFactorySettingsIsAnsweredAndTakesItsOldPlace) {
    const std::string firstReset = ";+sip.instance=\"<urn:uuid:8a0c2c6e-0000-4000-8000-000000000001>\"";
    const std::string secondReset = ";+sip.instance=\"<urn:uuid:8a0c2c6e-0000-4000-8000-000000000002>\"";
    Phone desk("127.0.0.2");
    Phone soft("127.0.0.3");
    const std::string deskAddress = "127.0.0.2:" + std::to_string(desk.port());
    const std::string softAddress = "127.0.0.3:" + std::to_string(soft.port());
    start();

    // The number's only device comes back with an instance: still one.
    registerFrom(desk, "");
    expectLine("New Client: 100");
    registerFrom(desk, firstReset);
    expectLine("New device: 100 at " + deskAddress + " (1 device)");

    // Beside a second device, the reset desk phone takes its own old place.
    registerFrom(soft, "");
    expectLine("New device: 100 at " + softAddress + " (2 devices)");
    const std::string reply = registerFrom(desk, secondReset);
    expectLine("Device removed: 100 at " + deskAddress + " (1 device)");
    expectLine("New device: 100 at " + deskAddress + " (2 devices)");
    EXPECT_EQ("Contact: <sip:100@" + deskAddress + ">;expires=3600" + secondReset, lineStarting(reply, "Contact:"))
        << reply;
    EXPECT_NE(std::string::npos, reply.find("\r\nContact: <sip:100@" + softAddress + ">;expires=")) << reply;
    // Its refresh is one.
    registerFrom(desk, secondReset);
    stop();

    // One row per address in the file.
    const auto listed = run({"--list-users"});
    EXPECT_EQ(0, listed.status) << listed.err;
    EXPECT_EQ("100 registered from " + deskAddress + "\n100 registered from " + softAddress + "\n", listed.out);
}

}  // namespace
}  // namespace korvalin_e2e
