/*
 * Checks the lock that keeps two processes out of one client folder, and the installed record
 * stored in that folder. The lock tests take or probe the lock in the test process, several of
 * them while Holder runs a helper program that takes it from outside; the line that program prints
 * tells the test that it has got that far. The record tests put a file at .ostmere-installed.json
 * and check what the reader returns or which message it gives. Each test works below its own
 * temporary folder, so none depends on files left by another.
 */
#include "updater/install/install_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/temp_folder.h"
#include "updater/transfer/manifest_fetch.h"
#include "updater/install/installed_record.h"
#include "updater/settings.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

const std::string busy = "El juego o una actualización ya están en ejecución";
const fs::path holder_program = fs::path(OSTMERE_TEST_PROGRAMS_DIR) / "install_lock_holder";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the next line of a test runs. Missing parent folders are not created.
void write_text(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The holder program as a real process, with its standard input and output on pipes.
class Holder {
public:
    // `wrapper`: a program (with its arguments) that runs the holder, strace say.
    explicit Holder(const std::vector<std::string>& arguments, const std::vector<std::string>& wrapper = {}) {
        // O_CLOEXEC keeps the pipe ends out of every program started later. Without it a second
        // Holder would inherit the write end of the first one's input, and closing input_ here
        // would no longer give the first one an end of file. The dup2 copies on 0 and 1 do not
        // carry the flag, so they survive the exec.
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            // With a wrapper its program becomes argv[0] and the holder one of its arguments.
            // execv searches no PATH, so that first element must be a full path.
            std::vector<std::string> copies = wrapper;
            copies.push_back(holder_program.native());
            copies.insert(copies.end(), arguments.begin(), arguments.end());
            // The pointers lead into the strings of `copies`, which must not change or go away
            // before execv.
            std::vector<char*> argv;
            for (std::string& argument : copies) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        // The stream takes over the descriptor, so the destructor's fclose closes both.
        output_ = ::fdopen(from_child[0], "r");
    }
    ~Holder() {
        // pid_ is -1 once the child was waited for, and kill(-1) would signal every process this
        // user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        close_input();
        if (output_ != nullptr) std::fclose(output_);
    }
    // A copy would kill the same process and close the same descriptors a second time.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The first line the program printed, without its line feed.
    std::string line() {
        char buffer[512];
        // Blocks until a whole line or the end of the output arrives, so a test that has read
        // "held" knows the lock is taken. A program that could not be started ends with 127 and
        // gives the substitute text.
        if (std::fgets(buffer, sizeof buffer, output_) == nullptr) return "<no output>";
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        // Makes a second call harmless; the destructor calls this again after finish().
        input_ = -1;
    }
    // Ends the program normally (its lock is released by the exit).
    int finish() {
        // Must come before the wait: a child still reading its input would otherwise never end,
        // and waitpid would block.
        close_input();
        return wait();
    }
    // Returns the raw status of waitpid, not the exit code: 0 is a normal exit with code 0, while
    // code 1 gives 256.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The system may reuse the number after the wait, so the destructor must not signal it.
        pid_ = -1;
        return status;
    }
    // Call it only before finish() or wait(), while pid_ still names the child.
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        wait();
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
};

TEST(InstallLock, ExcludesAnotherProcessUntilItEnds) {
    test::TempFolder temp;
    const fs::path client = temp / "client";
    Holder holder({"hold", client.native()});
    ASSERT_EQ(holder.line(), "held");

    auto second = take_install_lock(client);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, busy);

    // The refusal must look the same from a third process; the holder program prints the message
    // after "error: ".
    Holder other({"hold", client.native()});
    EXPECT_EQ(other.line(), "error: " + busy);

    // finish() returns only after the process has ended, so the next take cannot race with its
    // exit.
    EXPECT_EQ(holder.finish(), 0);
    auto third = take_install_lock(client);
    ASSERT_TRUE(third.has_value()) << third.error().message;
    EXPECT_TRUE(third->held());
}

TEST(InstallLock, ReportsAFailedRequestAndALockFileReplacedMeanwhile) {
    // strace makes the lock request fail, or has the holder's SIGUSR1 handler
    // rename another file over .ostmere.lock just as the lock is granted.
    struct Case {
        const char* why;
        std::string command;
        // The strace expression that tampers with the flock call. ENOLCK is error 37 on Linux, the
        // number expected in the first message.
        std::string injection;
        std::string line;
    };
    test::TempFolder temp;
    const fs::path client = temp / "client";
    const std::vector<Case> cases = {
        {"the system refuses the request", "hold", "inject=flock:error=ENOLCK",
         "error: No locks available (os error 37): " + (client / ".ostmere.lock").native()},
        {"the name leads to another file", "hold-replaced", "inject=flock:signal=SIGUSR1", "error: Lock inválido"},
    };
    for (const Case& c : cases) {
        fs::create_directories(client);
        write_text(client / ".ostmere.lock.new", "");
        // LeakSanitizer cannot run under ptrace.
        Holder holder({c.command, client.native()}, {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace",
                                                     "-f", "-qq", "-o", "/dev/null", "-e", c.injection});
        EXPECT_EQ(holder.line(), c.line) << c.why;
        // W_EXITCODE(1, 0) is a normal exit with code 1 and no signal. strace ends with the status
        // of the program it ran, so this is the holder's own exit code.
        EXPECT_EQ(holder.finish(), W_EXITCODE(1, 0)) << c.why;
    }
}

TEST(InstallLock, ALockFileLeftByAKilledProcessDoesNotBlock) {
    test::TempFolder temp;
    const fs::path client = temp / "client";
    Holder holder({"hold", client.native()});
    ASSERT_EQ(holder.line(), "held");
    // SIGKILL leaves the program no chance to clean up. The file stays, but the kernel drops a
    // flock when the last descriptor of that open file closes, so the file's mere presence must
    // not count as a lock.
    holder.kill_hard();

    EXPECT_TRUE(fs::exists(client / ".ostmere.lock"));
    auto lock = take_install_lock(client);
    EXPECT_TRUE(lock.has_value()) << lock.error().message;
}

TEST(InstallLock, TwoTakesInOneProcessConflictUntilTheFirstIsReleased) {
    test::TempFolder temp;
    const fs::path client = temp / "a/b/client";  // missing parents are created
    auto first = take_install_lock(client);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // A flock belongs to the open file, not to the process, so a second open conflicts even here.
    // Record locks made with fcntl would let the same process through.
    auto second = take_install_lock(client);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, busy);

    first->release();
    EXPECT_FALSE(first->held());
    first->release();  // releasing twice does nothing
    auto third = take_install_lock(client);
    EXPECT_TRUE(third.has_value()) << third.error().message;

    // Moving hands the lock over; the moved-from holder releases nothing.
    InstallLock moved = std::move(*third);
    EXPECT_TRUE(moved.held());
    // `third` still exists but has given its lock away, so this refusal comes from `moved`.
    EXPECT_FALSE(take_install_lock(client).has_value());
}

TEST(InstallLock, AStartedProgramDoesNotInheritTheLock) {
    test::TempFolder temp;
    const fs::path client = temp / "client";
    auto lock = take_install_lock(client);
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    Holder started({"idle"});
    // Between fork and exec the child shares every descriptor, the lock's too. Waiting for its
    // line makes sure the exec is over before the release.
    ASSERT_EQ(started.line(), "idle");

    lock->release();
    // Had the program inherited the descriptor, the lock would outlive the release.
    auto again = take_install_lock(client);
    EXPECT_TRUE(again.has_value()) << again.error().message;
}

TEST(InstallLock, KeepsTheContentOfAnExistingLockFile) {
    test::TempFolder temp;
    const fs::path client = temp / "client";
    fs::create_directories(client);
    write_text(client / ".ostmere.lock", "left by someone");
    {
        // The block ends the lock's life before the content is read, so neither taking nor
        // dropping it may alter the file. An open that truncated would leave it empty.
        auto lock = take_install_lock(client);
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
    }
    EXPECT_EQ(read_text(client / ".ostmere.lock"), "left by someone");
}

TEST(InstallLock, RefusesLinksForTheLockFileAndTheFolder) {
    test::TempFolder temp;
    const fs::path client = temp / "client";
    fs::create_directories(client);
    write_text(temp / "target", "target");

    struct Case {
        const char* why;
        fs::path link_target;
    };
    const std::vector<Case> cases = {{"a link to a file", temp / "target"},
                                     {"a dangling link", temp / "missing"}};
    for (const Case& c : cases) {
        // Removes the link itself, not its target; in the first round there is nothing to remove,
        // which is no error.
        fs::remove(client / ".ostmere.lock");
        fs::create_symlink(c.link_target, client / ".ostmere.lock");
        auto lock = take_install_lock(client);
        ASSERT_FALSE(lock.has_value()) << c.why;
        EXPECT_EQ(lock.error().message, "Lock inválido") << c.why;
    }
    // Creating the lock file through the dangling link would have made this file appear.
    EXPECT_FALSE(fs::exists(temp / "missing"));
    EXPECT_EQ(read_text(temp / "target"), "target");

    fs::create_directory_symlink(client, temp / "linked-client");
    // The last case left a link at the lock file's path too, so this message also shows that the
    // folder's link is reported ahead of the lock file's.
    auto linked = take_install_lock(temp / "linked-client");
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().message, "La carpeta del cliente no puede ser un enlace");
}

TEST(InstallLock, AProbeCreatesNothingKeepsNothingAndNeverFollowsALink) {
    test::TempFolder temp;
    const fs::path client = temp / "client";
    auto missing = probe_install_lock(client);
    ASSERT_TRUE(missing.has_value()) << missing.error().message;
    // A client folder that does not exist is a normal answer, not an error.
    EXPECT_EQ(*missing, InstallLockState::no_lock_file);
    EXPECT_FALSE(fs::exists(client));

    Holder holder({"hold", client.native()});
    ASSERT_EQ(holder.line(), "held");
    auto held = probe_install_lock(client);
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_EQ(*held, InstallLockState::held);
    EXPECT_EQ(holder.finish(), 0);

    auto free = probe_install_lock(client);
    ASSERT_TRUE(free.has_value()) << free.error().message;
    // The lock file outlives the holder's exit, so the state is free and not no_lock_file.
    EXPECT_EQ(*free, InstallLockState::free);
    // The probe gave the lock back at once.
    EXPECT_TRUE(take_install_lock(client).has_value());

    fs::remove(client / ".ostmere.lock");
    fs::create_symlink(temp / "elsewhere", client / ".ostmere.lock");
    auto linked = probe_install_lock(client);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().message, "Lock inválido");
    EXPECT_FALSE(fs::exists(temp / "elsewhere"));

    // A FIFO would hold a read-only open until a writer came.
    fs::remove(client / ".ostmere.lock");
    ASSERT_EQ(::mkfifo((client / ".ostmere.lock").c_str(), 0644), 0);
    auto fifo = probe_install_lock(client);
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().message, "not a regular file: " + (client / ".ostmere.lock").string());
}

// The lower-case SHA-256 of "abc".
constexpr const char* abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Only the platform varies, and it is inserted without escaping. The one file entry has size 3 and
// the hash of "abc", so the two agree.
std::string record_json(const std::string& platform) {
    return std::string(R"({"schema_version":1,"platform":")") + platform +
           R"(","version":"1.2.0","files":[{"path":"Tessil.app/Contents/MacOS/Tessil","size":3,"sha256":")" +
           abc_sha256 + R"(","executable":true,"link":null}]})";
}

TEST(InstalledRecord, IsAbsentWhenTheFileIsMissing) {
    test::TempFolder temp;
    auto record = read_installed_record(temp.path(), platform_name);
    ASSERT_TRUE(record.has_value()) << record.error().message;
    // Two layers: the read succeeded, and the optional inside is empty. A missing record is thus
    // distinct from an unreadable one.
    EXPECT_FALSE(record->has_value());
    EXPECT_TRUE(check_installed_record_not_link(temp.path()).has_value());
}

TEST(InstalledRecord, ReadsAValidRecord) {
    test::TempFolder temp;
    // The platform written here must equal platform_name, or the reader refuses the record as the
    // "another platform" case below shows.
    write_text(temp / ".ostmere-installed.json", record_json("macos-x86_64"));
    auto record = read_installed_record(temp.path(), platform_name);
    ASSERT_TRUE(record.has_value()) << record.error().message;
    ASSERT_TRUE(record->has_value());
    EXPECT_EQ((*record)->version, "1.2.0");
    ASSERT_EQ((*record)->files.size(), 1u);
    EXPECT_EQ((*record)->files[0].sha256, abc_sha256);
    EXPECT_TRUE((*record)->files[0].executable);
}

TEST(InstalledRecord, ReportsTheReadersAndTheValidatorsMessages) {
    struct Case {
        const char* why;
        std::string content;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"another platform", record_json("windows-x86_64"), "Manifiesto incompatible o vacío"},
        {"not JSON", "{\"schema_version\":", ""},
        {"a missing key", R"({"schema_version":1})", "missing field `platform`"},
    };
    for (const Case& c : cases) {
        test::TempFolder temp;
        write_text(temp / ".ostmere-installed.json", c.content);
        auto record = read_installed_record(temp.path(), platform_name);
        ASSERT_FALSE(record.has_value()) << c.why;
        EXPECT_TRUE(record.error().message.starts_with(c.message_start)) << c.why << ": " << record.error().message;
        // Only errors of the JSON reader carry a position. The record of another platform is
        // well-formed JSON and is refused afterwards, by its values.
        if (c.content.front() == '{' && c.message_start != "Manifiesto incompatible o vacío") {
            EXPECT_NE(record.error().message.find(" at line "), std::string::npos) << record.error().message;
        }
    }
}

TEST(InstalledRecord, ReadsBackTheRecordOfTheLargestManifestOfShortEntries) {
    // Entries in their smallest form fill a manifest just under the 32 MiB
    // bound; written back with every key, the record is far larger.
    const std::string sha = sha256_hex("");
    // The array form gives values by position: schema version, platform, version, files, and for a
    // file its path, size and hash.
    std::string document = R"([1,"macos-x86_64","1",[["Tessil.app/Contents/MacOS/Tessil",0,")" + sha + R"("])";
    const std::string tail = "]]";
    constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (std::size_t n = 0;; ++n) {
        std::string name = "d";
        // Writes n in base 36, lowest digit first, as four digits: 37 gives "d1100". Names stay
        // distinct up to 36^4 = 1679616 entries; at 79 bytes an entry, 32 MiB holds only about
        // 424000.
        for (std::size_t rest = n, i = 0; i < 4; ++i, rest /= digits.size()) name += digits[rest % digits.size()];
        std::string entry = R"(,[")" + name + R"(",0,")" + sha + R"("])";
        // Counts the closing brackets as well, so the finished document still fits the bound.
        if (document.size() + entry.size() + tail.size() > max_manifest_bytes) break;
        document += entry;
    }
    document += tail;
    auto manifest = read_manifest(document);
    ASSERT_TRUE(manifest) << manifest.error().message;
    ASSERT_TRUE(validate_manifest(*manifest, platform_name));
    const std::string record = write_manifest(*manifest);
    // Shows why the record needs a larger bound of its own: under the manifest's limit, a build
    // that was accepted could not be read back after installation.
    EXPECT_GT(record.size(), max_manifest_bytes);
    EXPECT_LE(record.size(), installed_record_max_bytes);

    test::TempFolder temp;
    write_text(temp / ".ostmere-installed.json", record);
    auto read = read_installed_record(temp.path(), platform_name);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->files.size(), manifest->files.size());
}

TEST(InstalledRecord, RefusesALinkAtTheRecordsPath) {
    test::TempFolder temp;
    const fs::path client = temp / "client";
    fs::create_directories(client);
    write_text(temp / "elsewhere.json", record_json("macos-x86_64"));
    // The link leads to a valid record, so the refusal can only come from the link.
    fs::create_symlink(temp / "elsewhere.json", client / ".ostmere-installed.json");

    auto guard = check_installed_record_not_link(client);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().message, "Metadatos de instalación inválidos");
    auto record = read_installed_record(client, platform_name);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message, "Metadatos de instalación inválidos");
}

TEST(InstalledRecord, ReportsTheSystemsErrorForAnUnreadableRecord) {
    test::TempFolder temp;
    // A folder at the record's path is no link and does exist, so the failure comes from reading
    // it and must carry the system's error.
    fs::create_directories(temp / ".ostmere-installed.json");
    auto record = read_installed_record(temp.path(), platform_name);
    ASSERT_FALSE(record.has_value());
    EXPECT_NE(record.error().message.find("(os error"), std::string::npos) << record.error().message;
}

}  // namespace
}  // namespace ostmere
