// Numbers with passwords in the running server: the account commands on the
// registry file (also while a server runs on it, which sees each change
// within a second), the challenge cases over UDP, the block of an address,
// and a call with credentials from INVITE to BYE.

#include "DigestTexts.h"
#include "Phone.h"
#include "ServerProcess.h"
#include "SipTexts.h"
#include "Sockets.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvalin_e2e {
namespace {

using namespace korvalin_test;
using namespace std::chrono_literals;

// Bounds how long a command may run and how long the server may take to start or stop. RECEIVE is
// the shorter bound for one datagram or one console line.
constexpr std::chrono::milliseconds TIMEOUT{20000};
constexpr std::chrono::milliseconds RECEIVE{5000};
// A check for silence waits this whole time whenever it passes, so it is kept far below RECEIVE.
constexpr std::chrono::milliseconds QUIET{300};

// Reads in binary so that database files can be compared byte for byte. A path that cannot be
// opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Without a line end in the text, find gives npos and substr returns the whole text. An empty text
// from a timed-out receive thus gives "" and fails the comparison instead of throwing.
std::string startLineOf(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// The result of one account command.
struct Command {
    int status = -1;
    std::string out;
    std::string err;
};

// Gives each test its own folder with one registry file. The account commands run as separate
// processes on that file, and the server joins them only if a test calls start. Console lines are
// read in order with expectLine, and TearDown compares what is left, so a test has to read the
// lines it causes.
class AuthenticationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/korvalin-accounts-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        folder = pattern;
    }
    void TearDown() override {
        // Tests that only run commands have no server to stop.
        if (server) {
            const auto exit = server->stop(TIMEOUT);
            EXPECT_EQ(0, exit.status);
            EXPECT_EQ("", exit.err);
            // An exact comparison: a console line that no test step has read makes the test fail
            // here, after its body has passed.
            EXPECT_EQ((std::vector<std::string>{SHUTTING_DOWN_LINE, DONE_LINE}), exit.lines());
        }
        // The process object goes before the folder that holds its registry file.
        server.reset();
        std::filesystem::remove_all(folder);
    }

    std::string file() const { return folder + "/registry.db"; }

    // KorvalinVoIP -r file <args>, with input as its standard input (not a
    // terminal).
    Command run(const std::vector<std::string>& args, const std::string& input = "") {
        // With sh -c, the first argument after the script becomes $0 and the rest become "$@".
        // Here $0 is the input and "$@" is the binary, -r, the file and args. printf '%s' passes
        // percent signs and backslashes in a password unchanged, the pipe ends the input after it,
        // and the pipeline's status is that of its last command, the binary.
        std::vector<std::string> shell = {"-c", "printf '%s' \"$0\" | \"$@\"", input, KORVALIN_BINARY, "-r", file()};
        shell.insert(shell.end(), args.begin(), args.end());
        ServerProcess process("/bin/sh", shell);
        const auto exit = process.wait(TIMEOUT);
        return Command{exit.status, exit.out, exit.err};
    }

    // Adds a number or, if it already has a password, changes it; the expected output is the same
    // for both. The password goes in through standard input, ended by a newline, and is not an
    // argument.
    void addUser(const std::string& number, const std::string& password) {
        const Command command = run({"--add-user", number}, password + "\n");
        EXPECT_EQ(0, command.status) << command.err;
        EXPECT_EQ("Password set: " + number + "\n", command.out);
    }

    // Starts the server on the file, which holds `passwords` passwords.
    void start(int passwords, int restored = 0) {
        // The exact console output expected at startup. With passwords = 1 the second line reads
        // "Authentication: on (1 number with a password)", with 2 it reads "(2 numbers with a
        // password)".
        const std::vector<std::string> lines = {
            "Registrations restored: " + std::to_string(restored),
            "Authentication: on (" + std::to_string(passwords) + (passwords == 1 ? " number" : " numbers") +
                " with a password)",
            STARTED_LINE, PRESS_KEY_LINE, ""};
        LaunchedServer launched = launchServer(
            KORVALIN_BINARY,
            [this](uint16_t p) { return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(p), "-r", file()}; },
            lines, TIMEOUT);
        ASSERT_NE(nullptr, launched.process) << launched.error;
        server = std::move(launched.process);
        port = launched.port;
    }

    // Takes the next datagram at the phone as the reply, so an earlier one left unread would be
    // mistaken for it. On a timeout the failure is recorded and "" is returned, which lets the
    // caller's own comparison fail too.
    std::string exchange(const Phone& phone, const std::string& text) {
        phone.send(port, text);
        const auto reply = phone.receive(RECEIVE);
        EXPECT_TRUE(reply.has_value()) << "no reply to:\n" << text;
        return reply ? reply->text : "";
    }

    // Consumes one console line, so calls must follow the order in which the server prints. If
    // none comes in time, the placeholder appears in the failure message.
    void expectLine(const std::string& line) { EXPECT_EQ(line, server->nextLine(RECEIVE).value_or("<no line>")); }

    void expectQuiet(const Phone& phone) {
        const auto got = phone.receive(QUIET);
        // The streamed text is evaluated only when the check fails, which is when got holds a
        // datagram, so an empty optional is not dereferenced.
        EXPECT_FALSE(got.has_value()) << got->text;
    }

    // An empty authorization leaves the header out altogether, which is how challenge asks for a
    // 401.
    std::string registerText(const std::string& number, const Phone& phone, const std::string& authorization,
                             long cseq) {
        return registerRequest(number, phone.port(), "",
                               authorization.empty() ? "" : "Authorization: " + authorization + "\r\n", cseq);
    }

    // The nonce of a fresh 401 to number's REGISTER from phone.
    std::string challenge(const std::string& number, const Phone& phone) {
        const std::string reply = exchange(phone, registerText(number, phone, "", 1));
        EXPECT_EQ("SIP/2.0 401 Unauthorized", startLineOf(reply));
        return challengeNonce(reply);
    }

    // The method and URI are part of the digest and are fixed to those of a REGISTER, so an INVITE
    // needs its own DigestAnswer. The user may differ from the number being registered. An empty
    // nc gives the form without qop.
    static std::string answer(const std::string& user, const std::string& password, const std::string& nonce,
                              const std::string& nc = "00000001") {
        return digestValue(DigestAnswer{user, password, "REGISTER", "sip:127.0.0.1", nonce, TEST_REALM, nc});
    }

    // The start line of the reply to a REGISTER of number with a password,
    // after its challenge.
    std::string registerWith(const std::string& number, const std::string& password, const Phone& phone) {
        const std::string nonce = challenge(number, phone);
        return startLineOf(exchange(phone, registerText(number, phone, answer(number, password, nonce), 2)));
    }

    std::string folder;
    std::unique_ptr<ServerProcess> server;
    uint16_t port = 0;
};

TEST_F(AuthenticationTest, AccountCommandsAddChangeRemoveAndList) {
    addUser("100", "first-secret-100");
    addUser("200", "secret-of-200");
    addUser("100", "second-secret-100");  // a change
    Command list = run({"--list-users"});
    // Three commands but two numbers: the second password for 100 replaced the first and added no
    // row.
    EXPECT_EQ(0, list.status) << list.err;
    EXPECT_EQ("100 not registered\n200 not registered\n", list.out);

    // The digest of the new password, for the file's realm; no password text.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file().c_str(), &db));
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT ha1 FROM account WHERE number = '100';", -1, &statement, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement));
    // The stored value is the MD5 of number, realm and password joined by colons, so a password
    // cannot be carried over to another number or realm. The text belongs to the statement and has
    // to be compared before sqlite3_finalize.
    EXPECT_EQ(md5Hex("100:" + TEST_REALM + ":second-secret-100"),
              reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(db);

    // An empty err means that the exact message is not compared; it must still be a single line.
    struct Refusal {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string err;
        int status;
    };
    // Status 2 stands for input that is refused as given, such as an empty password, a malformed
    // number or two commands at once. Status 1 stands for a well-formed command that finds no
    // password to remove.
    const std::vector<Refusal> refusals = {
        {"an empty password", {"--add-user", "300"}, "\n", "KorvalinVoIP: empty password for 300: nothing changed\n", 2},
        {"no input at all", {"--add-user", "300"}, "", "KorvalinVoIP: empty password for 300: nothing changed\n", 2},
        {"a number with a ;", {"--add-user", "3;00"}, "pw\n", "", 2},
        {"a number with an @", {"--add-user", "300@x"}, "pw\n", "", 2},
        {"a number with a blank", {"--add-user", "3 00"}, "pw\n", "", 2},
        {"an empty number", {"--add-user", ""}, "pw\n", "", 2},
        {"two commands", {"--add-user", "300", "--list-users"}, "pw\n", "", 2},
        {"a number without a password", {"--remove-user", "300"}, "", "KorvalinVoIP: 300 has no password\n", 1},
    };
    for (const Refusal& r : refusals) {
        // Taken anew for each case, so a change to the file is reported under the name of the
        // command that made it.
        const std::string before = readFile(file());
        const Command command = run(r.args, r.input);
        EXPECT_EQ(r.status, command.status) << r.name;
        EXPECT_EQ(1, std::count(command.err.begin(), command.err.end(), '\n')) << r.name << ": " << command.err;
        if (!r.err.empty()) {
            EXPECT_EQ(r.err, command.err) << r.name;
        }
        EXPECT_EQ("", command.out) << r.name;
        EXPECT_EQ(before, readFile(file())) << r.name;
    }

    const Command removed = run({"--remove-user", "100"});
    EXPECT_EQ(0, removed.status);
    EXPECT_EQ("Password removed: 100\n", removed.out);
    EXPECT_EQ("200 not registered\n", run({"--list-users"}).out);
    // A missing folder: the store's own line, status 1.
    const Command missing = run({"--list-users", "-r", folder + "/none/registry.db"});
    EXPECT_NE(0, missing.status);
}

// A file of the earlier schema (registrations only), written by a running
// service, is upgraded in place: its registrations stay, passwords can be
// added.
TEST_F(AuthenticationTest, AFileOfTheEarlierSchemaIsUpgradedInPlace) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file().c_str(), &db));
    // One hour ahead, so the registration is still current when it is listed and when the server
    // restores it.
    const std::string expires = std::to_string(std::time(nullptr) + 3600);
    // Builds a file with a registration table, no account table and user_version 1. The connection
    // is closed before the first command opens the file from another process.
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(db,
                           ("PRAGMA journal_mode = WAL; CREATE TABLE registration (number TEXT PRIMARY KEY NOT NULL,"
                            " address TEXT NOT NULL, port INTEGER NOT NULL, instance TEXT, expires INTEGER NOT NULL,"
                            " server_address TEXT) WITHOUT ROWID; INSERT INTO registration VALUES ('100', '127.0.0.1',"
                            " 5071, NULL, " + expires + ", NULL); PRAGMA application_id = 1263948359;"
                            " PRAGMA user_version = 1;").c_str(),
                           nullptr, nullptr, nullptr));
    sqlite3_close(db);
    addUser("100", "pw100");
    // Shows both halves of the upgrade at once: 100 is listed because it now has a password, and
    // its address comes from the row written under the earlier schema.
    EXPECT_EQ("100 registered from 127.0.0.1:5071\n", run({"--list-users"}).out);
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file().c_str(), &db));
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &statement, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement));
    // The version went from 1 to 2 through the commands alone, before any server had opened the
    // file.
    EXPECT_EQ(2, sqlite3_column_int(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    // One password and one restored registration, so the server must start with "Registrations
    // restored: 1".
    start(1, 1);
}

// The challenge cases over UDP, in one run of the server: each answer's
// reply and console line.
TEST_F(AuthenticationTest, ChallengeCasesOverUdp) {
    addUser("100", "pw100");
    addUser("200", "pw200");
    start(2);
    Phone phone;
    // The console names the number being registered, which is 100 in all the cases, even where the
    // credentials are those of 200 or 300.
    const std::string failed = "Authentication failed: 100 from 127.0.0.1:" + std::to_string(phone.port());

    std::string nonce = challenge("100", phone);
    struct Case {
        const char* name;
        std::string authorization;
        std::string reply;
        std::string line;  // the console line, if any
    };
    // Changes one character of a genuine nonce: an 'a' becomes 'b' and anything else becomes 'a',
    // so the result always differs. The nonce has to be longer than 40 characters.
    std::string forged = nonce;
    forged[40] = forged[40] == 'a' ? 'b' : 'a';
    // The order matters, since most cases share one nonce. Failed answers do not use it up; the
    // first success takes count 00000001, so the same answer is then refused, while 00000002 is
    // accepted. The challenge in the last case is sent while this list is built, before the first
    // case runs. The list causes five failures, below the ten that block an address.
    const std::vector<Case> cases = {
        {"a wrong password", answer("100", "pw200", nonce), "SIP/2.0 401 Unauthorized", failed},
        {"a number without a password", answer("300", "pw300", nonce), "SIP/2.0 401 Unauthorized", failed},
        {"another number's credentials", answer("200", "pw200", nonce), "SIP/2.0 401 Unauthorized", failed},
        {"a forged nonce", answer("100", "pw100", forged), "SIP/2.0 401 Unauthorized", failed},
        {"the right password with qop", answer("100", "pw100", nonce), "SIP/2.0 200 OK", "New Client: 100"},
        {"the same answer again", answer("100", "pw100", nonce), "SIP/2.0 401 Unauthorized", failed},
        {"the cached nonce with the next count", answer("100", "pw100", nonce, "00000002"), "SIP/2.0 200 OK", ""},
        {"the right password without qop", answer("100", "pw100", challenge("100", phone), ""), "SIP/2.0 200 OK", ""},
    };
    // Incremented before use, so the cases run from CSeq 11 upwards, above the 1 that challenge
    // uses.
    long cseq = 10;
    for (const Case& c : cases) {
        const std::string reply = exchange(phone, registerText("100", phone, c.authorization, ++cseq));
        EXPECT_EQ(c.reply, startLineOf(reply)) << c.name;
        // An empty line is not checked on the spot. A 200 for a number that is already registered
        // should print nothing, and a surplus line would show up in the next expectLine or in
        // TearDown.
        if (!c.line.empty()) {
            expectLine(c.line);
        }
    }
}

// Ten wrong passwords from 127.0.0.2 block it: its eleventh datagram is not
// answered, while a phone at 127.0.0.1 registers.
TEST_F(AuthenticationTest, TenFailuresBlockTheAddressWhileOthersAreServed) {
    addUser("100", "pw100");
    addUser("200", "pw200");
    start(2);
    Phone attacker("127.0.0.2");
    Phone owner;
    const std::string from = "127.0.0.2:" + std::to_string(attacker.port());
    // Each round sends two REGISTERs, so twenty datagrams are answered before the block. A request
    // without credentials gets its 401 but no failure line; the ten wrong passwords are what the
    // console reports.
    for (int i = 1; i <= 10; ++i) {
        const std::string nonce = challenge("200", attacker);
        EXPECT_EQ("SIP/2.0 401 Unauthorized",
                  startLineOf(exchange(attacker, registerText("200", attacker, answer("200", "guess", nonce), 2))));
        expectLine("Authentication failed: 200 from " + from);
    }
    expectLine("Address blocked: 127.0.0.2 for 300 s");
    // The same kind of request, without credentials, drew a 401 in each round above. Now it must
    // get no reply at all.
    attacker.send(port, registerText("200", attacker, "", 3));
    expectQuiet(attacker);
    // The block goes by source address, so a phone at another address is still challenged and
    // registered as usual.
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", "pw100", owner));
    expectLine("New Client: 100");
}

// A call with credentials from INVITE to BYE.
TEST_F(AuthenticationTest, ACallWithCredentials) {
    addUser("100", "pw100");
    addUser("200", "pw200");
    start(2);
    Phone caller, callee, third;
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", "pw100", caller));
    expectLine("New Client: 100");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("200", "pw200", callee));
    expectLine("New Client: 200");
    const Call call{"e2e-auth", "100", "200", caller.port(), callee.port()};

    const std::string challenge407 = exchange(caller, invite(call, sdpBody("100", 4000)));
    EXPECT_EQ("SIP/2.0 407 Proxy Authentication Required", startLineOf(challenge407));
    // The ACK for a refused INVITE carries the To tag of that refusal, so the tag is taken from
    // the 407.
    caller.send(port, withLine(callerRequest(call, "ACK", "1 ACK", false), "To:",
                               "To: <sip:200@127.0.0.1>;tag=" + toTag(challenge407)));
    // Covers two things: the INVITE without credentials was not relayed, and the ACK for the 407
    // stops at the server. The quiet caller shows that the 407 is not sent again after its ACK.
    expectQuiet(callee);
    expectQuiet(caller);

    // Built here and not with answer, because the digest must cover the method INVITE and the URI
    // of the called number.
    const std::string credentials =
        "Proxy-Authorization: " +
        digestValue(DigestAnswer{"100", "pw100", "INVITE", "sip:200@127.0.0.1", challengeNonce(challenge407)}) + "\r\n";
    caller.send(port, invite(call, sdpBody("100", 4000), credentials));
    const auto relayed = callee.receive(RECEIVE);
    ASSERT_TRUE(relayed.has_value());
    EXPECT_EQ("INVITE sip:200@127.0.0.1 SIP/2.0", startLineOf(relayed->text));
    // lineStarting gives "" when there is no such line: the server takes the caller's credentials
    // out before it relays the INVITE.
    EXPECT_EQ("", lineStarting(relayed->text, "Proxy-Authorization"));

    callee.send(port, calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE"));
    // A timeout becomes an empty Datagram, so a missing message fails as a mismatch in the start
    // line.
    EXPECT_EQ("SIP/2.0 180 Ringing", startLineOf(caller.receive(RECEIVE).value_or(Datagram{}).text));
    expectLine("New Session state: 2");
    callee.send(port, calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE", Response{true, true, sdpBody("200", 5000)}));
    EXPECT_EQ("SIP/2.0 200 OK", startLineOf(caller.receive(RECEIVE).value_or(Datagram{}).text));
    expectLine("New Session state: 3");
    expectLine("Session Created between 100 and 200");
    caller.send(port, callerRequest(call, "ACK", "1 ACK"));
    EXPECT_EQ("ACK sip:200@127.0.0.1 SIP/2.0", startLineOf(callee.receive(RECEIVE).value_or(Datagram{}).text));

    // A BYE in the caller's name from a third phone: refused, the call goes on.
    EXPECT_EQ("SIP/2.0 403 Forbidden", startLineOf(exchange(third, callerRequest(call, "BYE", "2 BYE"))));
    expectQuiet(callee);
    caller.send(port, callerRequest(call, "BYE", "2 BYE"));
    EXPECT_EQ("BYE sip:200@127.0.0.1 SIP/2.0", startLineOf(callee.receive(RECEIVE).value_or(Datagram{}).text));
    expectLine("Session has been disconnected between 200 and 100");
}

// While a server runs on the file, the commands change its passwords and
// the server follows within a second: a new password is challenged, a
// changed one is in force, a removed one ends the registration.
TEST_F(AuthenticationTest, ARunningServerSeesTheCommandsChanges) {
    addUser("100", "old-password-100");
    start(1);
    Phone phone, other;
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", "old-password-100", phone));
    expectLine("New Client: 100");

    // The change to 100 comes first and the new number second, so that the line awaited below,
    // with the count up from 1 to 2, shows that the server has read both. Without that wait the
    // old password could still be in force at the next REGISTER.
    addUser("100", "new-password-100");
    addUser("200", "password-of-200");
    expectLine("Authentication: on (2 numbers with a password)");
    EXPECT_EQ("SIP/2.0 401 Unauthorized", registerWith("100", "old-password-100", phone));
    expectLine("Authentication failed: 100 from 127.0.0.1:" + std::to_string(phone.port()));
    // No "New Client" line is expected, as 100 is still registered from this phone; the next one
    // is for 200.
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", "new-password-100", phone));
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("200", "password-of-200", other));
    expectLine("New Client: 200");
    // The command is a separate process, so this also shows that the running server has written
    // its registrations to the shared file.
    const Command list = run({"--list-users"});
    EXPECT_EQ("100 registered from 127.0.0.1:" + std::to_string(phone.port()) + "\n200 registered from 127.0.0.1:" +
                  std::to_string(other.port()) + "\n",
              list.out);

    // The count falls from 2 to 1, and the registration of 100 ends without any message from its
    // phone.
    EXPECT_EQ(0, run({"--remove-user", "100"}).status);
    expectLine("Authentication: on (1 number with a password)");
    expectLine("Registration ended: 100 has no password");

    // No password text anywhere in the file or its WAL, while it runs.
    for (const char* suffix : {"", "-wal"}) {
        const std::string bytes = readFile(file() + suffix);
        for (const char* password : {"old-password-100", "new-password-100", "password-of-200"}) {
            EXPECT_EQ(std::string::npos, bytes.find(password)) << suffix << " holds " << password;
        }
    }
}

// While a server runs on the file, the group and forward commands change
// where calls go within a second, each change with its one line.
TEST_F(AuthenticationTest, ARunningServerFollowsTheGroupAndForwardCommands) {
    addUser("100", "pw100");
    addUser("101", "pw101");
    addUser("200", "pw200");
    start(3);
    Phone desk, laptop, caller;
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("100", "pw100", desk));
    expectLine("New Client: 100");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("101", "pw101", laptop));
    expectLine("New Client: 101");
    EXPECT_EQ("SIP/2.0 200 OK", registerWith("200", "pw200", caller));
    expectLine("New Client: 200");

    EXPECT_EQ(0, run({"--add-group", "600", "--members", "100,101"}).status);
    // Waiting for this line makes sure that the server knows the group before 600 is called.
    expectLine("Routing: 1 group, 0 numbers forwarded");
    // 200 calls the group: both members ring.
    const Call call{"e2e-group", "200", "600", caller.port(), 0};
    const std::string challenge407 = exchange(caller, invite(call, ""));
    ASSERT_EQ("SIP/2.0 407 Proxy Authentication Required", startLineOf(challenge407));
    const std::string credentials =
        "Proxy-Authorization: " +
        digestValue(DigestAnswer{"200", "pw200", "INVITE", "sip:600@127.0.0.1", challengeNonce(challenge407)}) + "\r\n";
    caller.send(port, invite(call, "", credentials));
    for (const Phone* member : {&desk, &laptop}) {
        const auto rung = member->receive(RECEIVE);
        ASSERT_TRUE(rung.has_value());
        // rfind with position 0 can match only at the very start. The rest of the request URI is
        // left open, while the To line must still name the group that was called.
        EXPECT_EQ(0u, rung->text.rfind("INVITE sip:", 0)) << rung->text;
        EXPECT_EQ("To: <sip:600@127.0.0.1>", lineStarting(rung->text, "To:"));
    }
    // A CANCEL repeats the CSeq number of the INVITE it ends, here 1.
    caller.send(port, callerRequest(call, "CANCEL", "1 CANCEL", false));
    EXPECT_EQ("SIP/2.0 200 OK", startLineOf(caller.receive(RECEIVE).value_or(Datagram{}).text));
    expectLine("Session has been disconnected between 200 and 600 because 200 canceled the session.");

    // Groups and forwards are counted apart: adding the forward leaves the group count at 1,
    // removing the group leaves the forward in place, and --off then brings both to 0. Each line
    // is awaited before the next command, so two changes cannot merge into one line.
    EXPECT_EQ(0, run({"--forward", "100", "--to", "101", "--when", "busy"}).status);
    expectLine("Routing: 1 group, 1 number forwarded");
    EXPECT_EQ(0, run({"--remove-group", "600"}).status);
    expectLine("Routing: 0 groups, 1 number forwarded");
    EXPECT_EQ(0, run({"--forward", "100", "--off"}).status);
    expectLine("Routing: 0 groups, 0 numbers forwarded");
}

}  // namespace
}  // namespace korvalin_e2e
