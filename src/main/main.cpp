// KorvalinVoIP: a SIP registrar and call relay for phones on a local network.
// Runs until a key (or the end of input) arrives on standard input, or until
// SIGINT or SIGTERM; with --service it reads no input and runs until one of
// those signals. A command line it cannot use ends it with status 2; --help
// and --version print their text and end it with status 0.

#include "korvalin/utils/Console.h"
#include "korvalin/voip/handlers/CallRelay.h"
#include "korvalin/voip/sip/Digest.h"
#include "korvalin/voip/sip/RegistryStore.h"
#include "korvalin/voip/sip/Server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cxxopts.hpp>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The exit status of a command line that cannot be used, as for most tools.
constexpr int USAGE_ERROR = 2;

struct Settings {
    std::string ip;
    int port = 0;
    bool service = false;
    // The registry file, or empty for registrations in memory only.
    std::string registry;
};

// The options of the set by the names a message gives them: both forms, as
// the user may have typed either ("-p (--port)").
class OptionNames {
public:
    explicit OptionNames(const cxxopts::Options& options) : _options(options.group_help("").options) {}

    // `given` is a short or long name without its dashes.
    std::string of(const std::string& given) const {
        for (const auto& option : _options) {
            const bool isLong = std::find(option.l.begin(), option.l.end(), given) != option.l.end();
            if (given == option.s || isLong) {
                return both(option);
            }
        }
        return given.size() == 1 ? "-" + given : "--" + given;
    }

    // The options that take no value, as "-h (--help) and -s (--service)".
    std::string flags() const {
        std::vector<std::string> names;
        for (const auto& option : _options) {
            if (option.is_boolean) {
                names.push_back(both(option));
            }
        }
        std::string text;
        for (size_t i = 0; i < names.size(); ++i) {
            text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
        }
        return text;
    }

private:
    static std::string both(const cxxopts::HelpOptionDetails& option) {
        const std::string longName = option.l.empty() ? std::string() : "--" + option.l.front();
        if (option.s.empty()) {
            return longName;
        }
        return longName.empty() ? "-" + option.s : "-" + option.s + " (" + longName + ")";
    }

    std::vector<cxxopts::HelpOptionDetails> _options;
};

// The option or argument that the parser quotes in its message (between its
// typographic quotes); the whole message when it quotes none.
std::string quotedIn(const std::string& message) {
    const std::string open = "\u2018";
    const std::string close = "\u2019";
    const size_t begin = message.find(open);
    const size_t end = begin == std::string::npos ? begin : message.find(close, begin + open.size());
    if (end == std::string::npos) {
        return message;
    }
    return message.substr(begin + open.size(), end - begin - open.size());
}

// One line that names what the parser refused and why.
std::string describe(const cxxopts::exceptions::exception& error, const OptionNames& names) {
    const std::string what = quotedIn(error.what());
    if (dynamic_cast<const cxxopts::exceptions::no_such_option*>(&error) != nullptr) {
        return "unknown option " + names.of(what);
    }
    if (dynamic_cast<const cxxopts::exceptions::missing_argument*>(&error) != nullptr ||
        dynamic_cast<const cxxopts::exceptions::option_requires_argument*>(&error) != nullptr) {
        return names.of(what) + " needs a value";
    }
    if (dynamic_cast<const cxxopts::exceptions::gratuitous_argument_for_option*>(&error) != nullptr) {
        return names.of(what) + " takes no value";
    }
    if (dynamic_cast<const cxxopts::exceptions::incorrect_argument_type*>(&error) != nullptr) {
        // Every option with a value takes text; only the flags convert theirs.
        return "value '" + what + "' given to a flag: " + names.flags() + " take none";
    }
    if (dynamic_cast<const cxxopts::exceptions::invalid_option_syntax*>(&error) != nullptr) {
        return "'" + what + "' is not an option";
    }
    return error.what();
}

// The port, from its decimal text: the port the socket binds is the port the
// Contact lines advertise, so it must be one a phone can reach. An empty
// text when it is such a port, else what is wrong with it.
std::string readPort(const std::string& text, const OptionNames& names, int& port) {
    const std::string name = names.of("port") + " '" + text + "': ";
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return name + "not a number";
    }
    const size_t digits = text.size() - std::min(text.find_first_not_of('0'), text.size());
    const long value = digits > 5 ? 65536 : std::stol(text);
    if (value < 1 || value > 65535) {
        return name + "not a port from 1 to 65535";
    }
    port = static_cast<int>(value);
    return {};
}

// The address to bind, which is also the address written into Contact lines:
// four decimal parts as inet_pton reads them (no shorthand such as 127.1,
// which a phone would be told as it stands), of a single host. 0.0.0.0 binds
// every address of this machine. An empty text when it is such an address,
// else what is wrong with it.
std::string checkIp(const std::string& ip, const OptionNames& names) {
    const std::string name = names.of("ip") + " '" + ip + "': ";
    in_addr address{};
    if (::inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        return name + "not an IPv4 address in four decimal parts, such as 192.168.1.10";
    }
    const uint32_t host = ntohl(address.s_addr);
    if (host == INADDR_BROADCAST) {
        return name + "the broadcast address, not the address of one host";
    }
    if (IN_MULTICAST(host)) {
        return name + "a multicast address, not the address of one host";
    }
    return {};
}

// The settings of a server, or what is wrong with the command line.
std::string readSettings(const cxxopts::ParseResult& result, const OptionNames& names, Settings& settings) {
    if (!result.unmatched().empty()) {
        return "unexpected argument '" + result.unmatched().front() + "'";
    }
    if (result.count("ip") == 0) {
        return names.of("ip") + " is required: the IPv4 address to listen on";
    }
    settings.ip = result["ip"].as<std::string>();
    std::string error = checkIp(settings.ip, names);
    if (error.empty()) {
        error = readPort(result["port"].as<std::string>(), names, settings.port);
    }
    settings.service = result.count("service") > 0;
    if (error.empty() && result.count("registry") > 0) {
        settings.registry = result["registry"].as<std::string>();
        if (settings.registry.empty()) {
            error = names.of("registry") + " needs a file name";
        }
    }
    return error;
}

// Whether standard input is a terminal whose keys this process may take: it
// is in the terminal's foreground (a background job that changed the
// terminal's modes would be stopped by the terminal), or the terminal is not
// its controlling one.
bool stdinIsOwnTerminal() {
    if (::isatty(STDIN_FILENO) == 0) {
        return false;
    }
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == ::getpgrp();
}

// On a terminal, one key stops the server: the terminal hands over each
// character as it is typed, without waiting for Enter, and does not echo it.
// Ctrl-C still raises SIGINT. The modes found are put back by restore() or
// at the latest by the destructor.
class KeyMode {
public:
    KeyMode() {
        if (::tcgetattr(STDIN_FILENO, &_found) != 0) {
            return;
        }
        apply();
    }
    ~KeyMode() { restore(); }
    KeyMode(const KeyMode&) = delete;
    KeyMode& operator=(const KeyMode&) = delete;

    // Sets the key mode again, after a suspension (Ctrl-Z) that restored the
    // modes found. What was typed before is dropped: only a key pressed once
    // the server listens stops it.
    void apply() {
        termios keys = _found;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        _active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &keys) == 0;
    }

    void restore() {
        if (_active) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &_found);
            _active = false;
        }
    }

private:
    termios _found{};
    bool _active = false;
};

// SIGINT and SIGTERM, taken synchronously on the main thread: they are blocked
// before the receiver thread exists (so every thread inherits the block and
// none is ended by them) and read from a signalfd. No signal handler runs, so
// the stop goes through the same lines and destructors as a key. With
// `suspend`, SIGTSTP (Ctrl-Z) is taken the same way, so that the terminal's
// modes can be put back before the process stops.
class StopSignals {
public:
    explicit StopSignals(bool suspend) {
        ::sigemptyset(&_set);
        ::sigaddset(&_set, SIGINT);
        ::sigaddset(&_set, SIGTERM);
        if (suspend) {
            ::sigaddset(&_set, SIGTSTP);
        }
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
    // `keys`, when given, is the terminal's key mode: a suspension restores
    // the terminal while the process is stopped and sets the mode again after.
    void wait(bool console, KeyMode* keys) const {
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
                const ssize_t n = ::read(_fd, &info, sizeof(info));
                if (n == static_cast<ssize_t>(sizeof(info)) && info.ssi_signo == SIGTSTP) {
                    suspend(keys);
                    continue;
                }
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
    // Stops the whole process as SIGTSTP would have, with the terminal as it
    // was found; returns when the shell continues it.
    static void suspend(KeyMode* keys) {
        if (keys != nullptr) {
            keys->restore();
        }
        ::kill(::getpid(), SIGSTOP);
        if (keys != nullptr) {
            keys->apply();
        }
    }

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

// --- The account commands ----------------------------------------------------

// Whether number can stand in the user part of a From URI as it is (RFC 3261
// §25.1: unreserved characters and the user-unreserved ones that cannot be
// mistaken for a separator by the phones' parsers), and in a quoted digest
// username.
bool isNumberForUri(const std::string& number) {
    constexpr size_t MAX_NUMBER = 64;
    if (number.empty() || number.size() > MAX_NUMBER) {
        return false;
    }
    for (const char c : number) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("-_.!~*'()&=+$").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// One line of the terminal without echo, after prompt on standard error.
bool readHidden(const char* prompt, std::string& line) {
    std::cerr << prompt << std::flush;
    termios found{};
    const bool modes = ::tcgetattr(STDIN_FILENO, &found) == 0;
    if (modes) {
        termios hidden = found;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (modes) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &found);
    }
    std::cerr << std::endl;
    return read;
}

// Clears a password from memory before its string lets it go.
void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// The password for number: asked twice on a terminal, else one line of
// standard input. Empty when none was given (or the two differ: error says).
std::string readPassword(const std::string& number, std::string& error) {
    std::string password;
    if (::isatty(STDIN_FILENO) != 0) {
        std::string again;
        const std::string prompt = "Password for " + number + ": ";
        if (readHidden(prompt.c_str(), password) && !password.empty() && readHidden("Again: ", again) &&
            again != password) {
            error = "the two passwords differ";
            wipe(password);
        }
        wipe(again);
    } else if (!std::getline(std::cin, password)) {
        password.clear();
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty() && error.empty()) {
        error = "empty password for " + number + ": nothing changed";
    }
    return password;
}

// As root, on a file in another user's folder (the service's state
// directory, under its dynamic user): SQLite gives the WAL and shared-memory
// files it makes the owner of the database file, and this gives a database
// file that the command made, and anything of the three that root owns, the
// folder's owner, so that the service can still write them all.
void keepOwner(const std::string& path) {
    if (::geteuid() != 0) {
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat owner {};
    if (::stat(folder.c_str(), &owner) != 0 || owner.st_uid == 0) {
        return;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        struct stat info {};
        if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0) {
            // Best effort: a failure leaves the file as SQLite made it.
            [[maybe_unused]] const int changed = ::chown(file.c_str(), owner.st_uid, owner.st_gid);
        }
    }
}

// The commands on the registry file, each of which does its work and exits,
// and the options that go with one of them.
constexpr const char* FILE_COMMANDS[] = {"add-user",     "remove-user", "list-users", "add-group",
                                         "remove-group", "list-groups", "forward",    "list-forwards"};
struct CommandOption {
    const char* option;
    const char* command;
};
constexpr CommandOption COMMAND_OPTIONS[] = {{"members", "add-group"}, {"in-turn", "add-group"}, {"to", "forward"},
                                             {"when", "forward"},      {"after", "forward"},     {"off", "forward"}};

// Whether the command line asks for a command on the registry file (or has
// an option that only goes with one).
bool isFileCommand(const cxxopts::ParseResult& result) {
    for (const char* command : FILE_COMMANDS) {
        if (result.count(command) > 0) {
            return true;
        }
    }
    for (const CommandOption& with : COMMAND_OPTIONS) {
        if (result.count(with.option) > 0) {
            return true;
        }
    }
    return false;
}

// What is wrong with number, or an empty text when a From URI can carry it.
std::string checkNumber(const std::string& number) {
    if (KORVALIN::VOIP::HANDLERS::CallRelay::isPickupCode(number)) {
        return "'" + number + "' is a pickup code (** and a number, or *8), not a number";
    }
    if (isNumberForUri(number)) {
        return {};
    }
    return "'" + number + "' is not a number a From URI can carry (letters, digits and - _ . ! ~ * ' ( ) & = + $, "
           "at most 64)";
}

// Seconds from 1 to 300, from the decimal text of option's value. An empty
// text when it is such a number, else what is wrong with it.
std::string readSeconds(const std::string& option, const std::string& text, const OptionNames& names, int& seconds) {
    constexpr int MAX_SECONDS = 300;
    const bool digits = !text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos;
    const int value = digits ? std::stoi(text) : 0;
    if (value < 1 || value > MAX_SECONDS) {
        return names.of(option) + " '" + text + "': not a number of seconds from 1 to 300";
    }
    seconds = value;
    return {};
}

// The members of --add-group's group, from the numbers between the commas
// (blanks around each are dropped): an empty text when they are numbers,
// none of them twice nor the group itself, else what is wrong.
std::string readMembers(const std::string& group, const std::string& text, const OptionNames& names,
                        std::vector<std::string>& members) {
    const std::string name = names.of("members") + " '" + text + "': ";
    size_t begin = 0;
    while (begin <= text.size()) {
        const size_t comma = std::min(text.find(',', begin), text.size());
        const std::string item = text.substr(begin, comma - begin);
        const size_t first = item.find_first_not_of(" \t");
        const std::string member =
            first == std::string::npos ? std::string() : item.substr(first, item.find_last_not_of(" \t") - first + 1);
        if (member.empty()) {
            return name + (text.find_first_not_of(" \t") == std::string::npos ? "no numbers"
                                                                               : "an empty number between commas");
        }
        if (const std::string error = checkNumber(member); !error.empty()) {
            return error;
        }
        if (member == group) {
            return "group " + group + " cannot be a member of itself";
        }
        if (std::find(members.begin(), members.end(), member) != members.end()) {
            return "group " + group + " lists " + member + " twice";
        }
        members.push_back(member);
        begin = comma + 1;
    }
    return {};
}

// A group as --list-groups writes it: "600: 100, 101, 102 (at once)".
std::string groupLine(const KORVALIN::VOIP::SIP::RegistryStore::Group& group) {
    std::string line = group.number + ":";
    for (size_t i = 0; i < group.members.size(); ++i) {
        line += (i == 0 ? " " : ", ") + group.members[i];
    }
    if (group.inTurnSeconds == 0) {
        return line + " (at once)";
    }
    return line + " (in turn, " + std::to_string(group.inTurnSeconds) + " s each)";
}

// A forward as --list-forwards writes it: "102: no-answer after 20 s to 300".
std::string forwardLine(const KORVALIN::VOIP::SIP::RegistryStore::Forward& forward) {
    const std::string after = forward.when == "no-answer" ? " after " + std::to_string(forward.after) + " s" : "";
    return forward.number + ": " + forward.when + after + " to " + forward.target;
}

// The accounts' commands (--add-user, --remove-user, --list-users), the
// groups' (--add-group, --remove-group, --list-groups) and the forwards'
// (--forward, --list-forwards) on the registry file: the exit status of the
// command.
int runFileCommand(const cxxopts::ParseResult& result, const OptionNames& names) {
    using KORVALIN::VOIP::SIP::RegistryStore;
    const auto usage = [](const std::string& error) {
        std::cerr << "KorvalinVoIP: " << error << std::endl;
        return USAGE_ERROR;
    };
    std::string given;
    size_t commands = 0;
    for (const char* command : FILE_COMMANDS) {
        commands += result.count(command);
        if (result.count(command) > 0) {
            given = command;
        }
    }
    if (commands > 1) {
        std::string all;
        for (size_t i = 0; i < std::size(FILE_COMMANDS); ++i) {
            all += (i == 0 ? "" : i + 1 == std::size(FILE_COMMANDS) ? " and " : ", ") + names.of(FILE_COMMANDS[i]);
        }
        return usage(all + " go one at a time");
    }
    for (const CommandOption& with : COMMAND_OPTIONS) {
        if (result.count(with.option) > 0 && given != with.command) {
            return usage(names.of(with.option) + " goes with " + names.of(with.command));
        }
    }
    if (result.count("registry") == 0 || result["registry"].as<std::string>().empty()) {
        return usage(names.of("registry") + " is required: the file that keeps the passwords, groups and forwards");
    }
    if (!result.unmatched().empty()) {
        return usage("unexpected argument '" + result.unmatched().front() + "'");
    }
    std::string number;
    for (const char* command : {"add-user", "remove-user", "add-group", "remove-group", "forward"}) {
        if (result.count(command) > 0) {
            number = result[command].as<std::string>();
            if (const std::string error = checkNumber(number); !error.empty()) {
                return usage(error);
            }
        }
    }
    RegistryStore::Group group{number, {}, 0};
    if (given == "add-group") {
        if (result.count("members") == 0) {
            return usage(names.of("members") + " is required: the numbers the group rings, such as 100,101,102");
        }
        if (const std::string error = readMembers(number, result["members"].as<std::string>(), names, group.members);
            !error.empty()) {
            return usage(error);
        }
        if (result.count("in-turn") > 0) {
            if (const std::string error =
                    readSeconds("in-turn", result["in-turn"].as<std::string>(), names, group.inTurnSeconds);
                !error.empty()) {
                return usage(error);
            }
        }
    }
    RegistryStore::Forward forward{number, "always", "", 0};
    const bool off = result.count("off") > 0;
    if (given == "forward") {
        if (off && result.count("to") + result.count("when") + result.count("after") > 0) {
            return usage(names.of("off") + " ends every forwarding of the number: it takes no " + names.of("to") +
                         ", " + names.of("when") + " or " + names.of("after"));
        }
        if (!off && result.count("to") == 0) {
            return usage(names.of("to") + " is required: the number the calls go to (or " + names.of("off") +
                         ", to end the forwarding)");
        }
        if (!off) {
            forward.target = result["to"].as<std::string>();
            if (const std::string error = checkNumber(forward.target); !error.empty()) {
                return usage(error);
            }
            if (forward.target == number) {
                return usage(number + " cannot be forwarded to itself");
            }
            if (result.count("when") > 0) {
                forward.when = result["when"].as<std::string>();
                if (forward.when != "always" && forward.when != "busy" && forward.when != "no-answer" &&
                    forward.when != "unavailable") {
                    return usage(names.of("when") + " '" + forward.when +
                                 "': not one of always, busy, no-answer, unavailable");
                }
            }
            if (result.count("after") > 0) {
                if (forward.when != "no-answer") {
                    return usage(names.of("after") + " goes with " + names.of("when") + " no-answer");
                }
                if (const std::string error = readSeconds("after", result["after"].as<std::string>(), names,
                                                          forward.after);
                    !error.empty()) {
                    return usage(error);
                }
            }
        }
    }
    std::string password;
    if (given == "add-user") {
        std::string error;
        password = readPassword(number, error);
        if (!error.empty()) {
            wipe(password);
            return usage(error);
        }
    }
    const std::string path = result["registry"].as<std::string>();
    // Whatever the command does, the files stay the folder owner's.
    struct Owner {
        const std::string& path;
        ~Owner() { keepOwner(path); }
    } owner{path};
    try {
        RegistryStore store(path, RegistryStore::wallClockNow(), RegistryStore::Use::Command);
        if (given == "add-user") {
            std::string ha1 = KORVALIN::VOIP::SIP::digestHa1(number, store.realm(), password);
            wipe(password);
            store.setAccount(number, ha1);
            std::cout << "Password set: " << number << std::endl;
            return 0;
        }
        if (given == "remove-user") {
            if (!store.removeAccount(number)) {
                std::cerr << "KorvalinVoIP: " << number << " has no password" << std::endl;
                return 1;
            }
            std::cout << "Password removed: " << number << std::endl;
            return 0;
        }
        if (given == "add-group") {
            store.setGroup(group);
            std::cout << "Group set: " << groupLine(group) << std::endl;
            return 0;
        }
        if (given == "remove-group") {
            if (!store.removeGroup(number)) {
                std::cerr << "KorvalinVoIP: " << number << " is not a group" << std::endl;
                return 1;
            }
            std::cout << "Group removed: " << number << std::endl;
            return 0;
        }
        if (given == "list-groups") {
            for (const RegistryStore::Group& each : store.groups()) {
                std::cout << groupLine(each) << "\n";
            }
            std::cout << std::flush;
            return 0;
        }
        if (given == "forward" && off) {
            if (!store.removeForwards(number)) {
                std::cerr << "KorvalinVoIP: " << number << " has no forwarding" << std::endl;
                return 1;
            }
            std::cout << "Forwarding ended: " << number << std::endl;
            return 0;
        }
        if (given == "forward") {
            if (forward.when == "no-answer" && forward.after == 0) {
                forward.after = RegistryStore::DEFAULT_NO_ANSWER_SECONDS;
            }
            store.setForward(forward);
            std::cout << "Forward set: " << forwardLine(forward) << std::endl;
            return 0;
        }
        if (given == "list-forwards") {
            for (const RegistryStore::Forward& each : store.forwards()) {
                std::cout << forwardLine(each) << "\n";
            }
            std::cout << std::flush;
            return 0;
        }
        // Each number with a password and where it is registered now: a line
        // for each of its devices, or one that says it is not registered.
        std::map<std::string, std::vector<std::string>> where;
        for (const RegistryStore::Row& row : store.restored()) {
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &row.address.sin_addr, ip, sizeof(ip));
            where[row.number].push_back(std::string(ip) + ":" + std::to_string(ntohs(row.address.sin_port)));
        }
        for (const RegistryStore::Account& account : store.accounts()) {
            const auto found = where.find(account.number);
            if (found == where.end()) {
                std::cout << account.number << " not registered\n";
                continue;
            }
            for (const std::string& device : found->second) {
                std::cout << account.number << " registered from " << device << "\n";
            }
        }
        std::cout << std::flush;
        return 0;
    } catch (const RegistryStore::Refused& refused) {
        wipe(password);
        return usage(refused.what());
    } catch (const RegistryStore::Error& error) {
        wipe(password);
        std::cerr << error.what() << std::endl;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("KorvalinVoIP", "Server for handling VoIP calls based on sip.\n");
    // The port is taken as text and converted here, so that a refusal can
    // name the option and say what is wrong with its value.
    options.add_options()
        ("h,help", "Print usage")
        ("version", "Print the version")
        ("i,ip", "Sip server ip", cxxopts::value<std::string>())
        ("p,port", "UDP port to listen on for SIP", cxxopts::value<std::string>()->default_value("5060"))
        ("s,service", "run without a console; stop on SIGTERM or SIGINT")
        ("r,registry", "keep the registrations in this SQLite file (made when missing), so that they "
                       "outlive a restart", cxxopts::value<std::string>())
        ("add-user", "set or change the password of NUMBER in the registry file (asked twice on a "
                     "terminal, else one line of standard input), and exit", cxxopts::value<std::string>(), "NUMBER")
        ("remove-user", "remove the password of NUMBER from the registry file, and exit",
         cxxopts::value<std::string>(), "NUMBER")
        ("list-users", "list the numbers with a password in the registry file, and where each is "
                       "registered now, and exit")
        ("add-group", "make NUMBER a group in the registry file (or change it): a call to it rings the "
                      "numbers of --members; and exit", cxxopts::value<std::string>(), "NUMBER")
        ("members", "with --add-group: the numbers of the group, in their order, separated by commas",
         cxxopts::value<std::string>(), "NUMBERS")
        ("in-turn", "with --add-group: ring the members one after another in their order, SECONDS each "
                    "(1 to 300), not all at once", cxxopts::value<std::string>(), "SECONDS")
        ("remove-group", "remove the group NUMBER from the registry file, and exit", cxxopts::value<std::string>(),
         "NUMBER")
        ("list-groups", "list the groups in the registry file with their members, and exit")
        ("forward", "forward the calls to NUMBER to the number of --to (or end its forwarding with --off) in "
                    "the registry file, and exit", cxxopts::value<std::string>(), "NUMBER")
        ("to", "with --forward: the number the calls go to", cxxopts::value<std::string>(), "NUMBER")
        ("when", "with --forward: always (the default), busy, no-answer or unavailable (not registered); "
                 "one forward of a number for each", cxxopts::value<std::string>(), "CONDITION")
        ("after", "with --when no-answer: the seconds of ringing before the forward (1 to 300, default 20)",
         cxxopts::value<std::string>(), "SECONDS")
        ("off", "with --forward: end every forwarding of the number")
        ("list-forwards", "list the forwards in the registry file, and exit");

    const OptionNames names(options);
    Settings settings;
    std::string error;
    try {
        const auto result = options.parse(argc, argv);
        if (result.count("help") > 0) {
            std::cout << options.help() << std::endl;
            return 0;
        }
        if (result.count("version") > 0) {
            std::cout << "KorvalinVoIP " KORVALIN_VERSION << std::endl;
            return 0;
        }
        if (isFileCommand(result)) {
            return runFileCommand(result, names);
        }
        error = readSettings(result, names, settings);
    } catch (const cxxopts::exceptions::exception& e) {
        error = describe(e, names);
    }
    if (!error.empty()) {
        std::cerr << "KorvalinVoIP: " << error << std::endl;
        std::cout << options.help() << std::endl;
        return USAGE_ERROR;
    }

    std::unique_ptr<KORVALIN::VOIP::SIP::RegistryStore> store;
    if (!settings.registry.empty()) {
        // A file that is not ours, or that cannot be used, stops the start
        // before anything is bound, and is left as it was.
        try {
            using KORVALIN::VOIP::SIP::RegistryStore;
            store = std::make_unique<RegistryStore>(settings.registry, RegistryStore::wallClockNow());
        } catch (const KORVALIN::VOIP::SIP::RegistryStore::Error& error) {
            std::cerr << error.what() << std::endl;
            return 1;
        }
    }

    const bool takeKeys = !settings.service && stdinIsOwnTerminal();
    const StopSignals stopSignals(takeKeys);
    KORVALIN::VOIP::SIP::SipServer server(std::move(settings.ip), settings.port, std::move(store));
    std::optional<KeyMode> keys;
    if (takeKeys) {
        keys.emplace();
    }
    // The receiver thread runs and may log already: whole lines only.
    KORVALIN::UTILS::writeLine({"Server has been started. Listening ..."});
    if (!settings.service) {
        KORVALIN::UTILS::writeLine({"Press any key to stop.\n"});
    }
    stopSignals.wait(!settings.service, keys ? &*keys : nullptr);
    // Reception ends before the shutdown lines, so that none of the receiver
    // thread's lines can follow them.
    server.stopReceiving();
    if (keys) {
        keys->restore();
    }
    KORVALIN::UTILS::writeLine({"Shutting down ...\nDone!"});
    return 0;
}
