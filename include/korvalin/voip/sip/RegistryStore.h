#pragma once

// The registry kept in an SQLite file, so that registrations outlive a
// restart of the server: one row per registered device, keyed by its number,
// address and port (a number may have several). The same file holds
// the numbers with passwords (each as its HA1 digest, never the password)
// and the realm those digests were made for, written once when the file is
// made, and the office's groups and forwards. The schema is versioned with
// PRAGMA user_version and marked as ours with PRAGMA application_id; a file of
// an older version is upgraded in place (by a command only as far as it may
// beside a server of the earlier release: see Use). The file is in WAL mode
// with synchronous=NORMAL: a committed change survives the end of the process
// at any moment (kill -9), and a power cut can lose only the last changes
// before it, never the file.
//
// Opened on the main thread before reception starts, then used by the
// receiver thread only; not locked. A write that fails writes one line on
// standard error and leaves the store failed(); the owner then writes the
// whole registry again with its next change (rewrite).

#include <netinet/in.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace KORVALIN::VOIP::SIP {

class RegistryStore {
public:
    // What made a file unusable: one line, naming the file and the reason.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // A change to the accounts, groups or forwards that the registry does
    // not take (a group's number with a password, a group as a member, ...):
    // one line saying what is wrong with it. The file is as it was.
    class Refused : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The version of the schema this program writes. Version 1 had the
    // registrations only, one per number; version 2 added the accounts;
    // version 3 keys the registrations by number, address and port, so that
    // a number can have several devices; version 4 added the groups and the
    // forwards.
    static constexpr int SCHEMA_VERSION = 4;
    // The realm of a new file's passwords.
    static constexpr const char* DEFAULT_REALM = "KorvalinVoIP";
    // PRAGMA application_id of our files ("KVRG").
    static constexpr int APPLICATION_ID = 0x4B565247;

    struct Row {
        std::string number;
        sockaddr_in address{};
        // The +sip.instance, empty for none.
        std::string instance;
        // The end of the lifetime, in seconds since 1970 (UTC).
        int64_t expires = 0;
        // The server's address the phone registered at (0.0.0.0: not known).
        in_addr local{};
    };

    // What finds one device's row: its number and address (IPv4 and port).
    struct Device {
        std::string number;
        sockaddr_in address{};
    };

    // Who opens the file: the server, or a command that changes the accounts,
    // groups or forwards while a server may run on the same file (it removes
    // nothing, waits longer for the server's writes, and never changes the
    // registrations' table of an older file, which a server of its version
    // writes: a file of version 1 or 2 gets the accounts of version 2 and no
    // more, until the server's next start upgrades the rest; a file of
    // version 3 gets the groups and forwards of version 4).
    enum class Use { Server, Command };

    // Opens the file at path, or creates it (and its tables) when it does not
    // exist; removes the registrations that ended before now (seconds since
    // 1970; not for a Command) and keeps the others for restored(). Throws
    // Error, leaving the file exactly as it was, when it is not an SQLite
    // database, is another program's or of a newer schema, cannot be read or
    // written, or its folder does not exist.
    RegistryStore(std::string path, int64_t now, Use use = Use::Server);
    ~RegistryStore();

    // The wall clock in seconds since 1970: the time the file's ends are in.
    static int64_t wallClockNow();

    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    const std::string& path() const noexcept { return _path; }

    // The registrations found at the start, handed over once, and the time
    // (seconds since 1970) against which they were found unexpired.
    std::vector<Row> restored() { return std::move(_restored); }
    int64_t openedAt() const noexcept { return _openedAt; }

    // Each change is one transaction, committed when the call returns true.
    // Adds or replaces the row of row's device.
    bool put(const Row& row);
    // Replaces the row of the device `from` by row (the same device at
    // another address, or another device in its place).
    bool move(const Device& from, const Row& row);
    // Removes every device of each number.
    bool remove(const std::vector<std::string>& numbers);
    // Removes the rows of these devices only.
    bool removeDevices(const std::vector<Device>& devices);
    // New ends for registered devices.
    bool updateEnds(const std::vector<std::pair<Device, int64_t>>& ends);
    // The whole registry: replaces every row. Also opens the file anew when
    // it was removed or replaced since it was opened.
    bool rewrite(const std::vector<Row>& rows);

    // Whether a write failed since the last rewrite that succeeded.
    bool failed() const noexcept { return _failed; }

    // A number with a password, and its HA1: MD5 of "number:realm:password"
    // in lower-case hex.
    struct Account {
        std::string number;
        std::string ha1;
    };
    // The realm of the file's passwords.
    const std::string& realm() const noexcept { return _realm; }
    // The numbers with passwords, by number. Throws Error when they cannot be
    // read. A row whose HA1 is not 32 hex digits is left out.
    std::vector<Account> accounts();
    // Whether another connection changed the file since the last call (or
    // since it was opened). Cheap: for the tick.
    bool changedElsewhere();
    // Sets or replaces number's HA1; removes number's password. Each is one
    // transaction; they throw Error when it fails, and setAccount throws
    // Refused for a group's number. removeAccount returns whether number had
    // a password.
    void setAccount(const std::string& number, const std::string& ha1);
    bool removeAccount(const std::string& number);

    // A number that rings other numbers, its members: every member at once
    // (inTurnSeconds 0), or one after another in the listed order, each for
    // inTurnSeconds (1 to 300). A group's number has no password and is no
    // member of a group; its members are no groups, none is listed twice,
    // and there is at least one.
    struct Group {
        std::string number;
        std::vector<std::string> members;
        int inTurnSeconds = 0;
    };
    // Where a number's calls go instead, and when: "always", "busy",
    // "no-answer" (after ringing for `after` seconds, 1 to 300) or
    // "unavailable" (not registered). A number has at most one forward for
    // each condition. `after` is 0 for every condition but no-answer.
    struct Forward {
        std::string number;
        std::string when;
        std::string target;
        int after = 0;
    };
    // The seconds of ringing of a no-answer forward set with `after` 0.
    static constexpr int DEFAULT_NO_ANSWER_SECONDS = 20;

    // The groups, by number, each with its members in their order; the
    // forwards, by number and then in the order always, busy, no-answer,
    // unavailable. A row that does not keep the rules above (changed by hand)
    // is left out. Empty for a file older than version 4 (a command's).
    // Throw Error when they cannot be read.
    std::vector<Group> groups();
    std::vector<Forward> forwards();
    // Sets or replaces a group; sets or replaces number's forward for
    // forward.when (with `after` 0 for no-answer: DEFAULT_NO_ANSWER_SECONDS).
    // Each is one transaction; they throw Refused when the change breaks a
    // rule above (or forwards a number to itself), Error when it fails or
    // the file is older than version 4 (a command's beside an earlier server).
    void setGroup(const Group& group);
    void setForward(const Forward& forward);
    // Removes the group `number`; every forward of number. Each is one
    // transaction, returns whether there was anything to remove (nothing in
    // a file older than version 4), and throws Error when it fails.
    bool removeGroup(const std::string& number);
    bool removeForwards(const std::string& number);

private:
    class Statement;

    void open(bool create);
    void close() noexcept;
    // Throws Error with reason unless the schema is ours, creating it in an
    // empty file and upgrading an older version.
    void checkSchema();
    void readRealm();
    int64_t dataVersion();
    void prepare();
    // Runs sql; throws Error with what failed.
    void exec(const char* sql);
    // Whether the path still names the file that was opened.
    bool sameFile() const;
    // Runs write inside a transaction; false, with one line on standard
    // error, when anything fails.
    template <class Write>
    bool transaction(Write write);
    void bindRow(const Row& row);
    // Binds number, address and port from `first` on.
    static void bindDevice(sqlite3_stmt* statement, int first, const Device& device);
    void step(sqlite3_stmt* statement);
    [[noreturn]] void fail(const std::string& reason) const;
    // Runs change as one transaction that no other connection can interleave
    // with; anything it throws rolls it back and is thrown again.
    template <class Change>
    void change(Change change);
    // Throws Error unless the file is open and has the groups and forwards.
    void needGroups() const;
    bool isGroup(const std::string& number);

    std::string _path;
    sqlite3* _db = nullptr;
    sqlite3_stmt* _put = nullptr;
    sqlite3_stmt* _remove = nullptr;
    sqlite3_stmt* _removeDevice = nullptr;
    sqlite3_stmt* _update = nullptr;
    dev_t _device = 0;
    ino_t _inode = 0;
    bool _failed = false;
    int64_t _openedAt = 0;
    Use _use = Use::Server;
    std::vector<Row> _restored;
    std::string _realm;
    // PRAGMA data_version as last seen; -1 after the file was opened anew.
    int64_t _dataVersion = -1;
    // The file's schema version once opened (SCHEMA_VERSION, or less for a
    // command's on a file of an earlier release).
    int64_t _version = 0;
};

}  // namespace KORVALIN::VOIP::SIP
