// Containers written by the tool against containers computed block by block
// here with the 186 reference form, over the sizes that hit the edges of the
// format (no block, a part of one, a whole one) and sizes of many blocks with
// and without a part of one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cipher/cipher.h"
#include "cipher/context.h"
#include "console/output.h"
#include "console/text.h"
#include "file/container.h"
#include "file/file_drivers.h"
#include "file/restored_sample.h"
#include "pipeline/pipeline.h"
#include "platform/descriptor.h"
#include "platform/drive_target.h"
#include "platform/durable_file.h"
#include "platform/file_window.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/stop.h"
#include "platform/storage.h"
#include "power_cut.h"
#include "test_seed.h"
#include "tool_harness.h"

namespace kavex::testing {
namespace {

// The container of `plain`, as the format defines it, with zero filler.
std::string referenceContainer(const std::string& plain, const std::string& keyText, bool cbc,
                               const std::string& chainText) {
    KeyBlock key{};
    convertKeyText(console::toCodePage437(keyText), key.data(), 7);
    KeySchedule schedule;
    buildKeySchedule(key, schedule);
    std::array<std::uint8_t, 8> chain{};
    convertKeyText(console::toCodePage437(chainText), chain.data(), 7);

    std::string out = "KAVEX 0.9";
    out += static_cast<char>(plain.size() % 8);
    for (std::size_t at = 0; at < plain.size(); at += 8) {
        std::uint8_t block[8] = {};
        std::memcpy(block, plain.data() + at, std::min<std::size_t>(8, plain.size() - at));
        if (cbc) xorBlock(block, chain.data());
        encryptBlock(schedule.subkeys, roundStep186, block);
        if (cbc) std::memcpy(chain.data(), block, 8);
        out.append(reinterpret_cast<const char*>(block), 8);
    }
    return out;
}

std::string randomText(std::size_t size, std::uint64_t salt) {
    auto rng = seededGenerator(salt);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

struct ContainerCase {
    std::size_t size;
    bool cbc;
    std::string chainText;  // "" with cbc: a zero start value
};

void PrintTo(const ContainerCase& c, std::ostream* os) {
    *os << c.size << " bytes, " << (c.cbc ? "CBC" : "ECB") << (c.chainText.empty() ? "" : " with a start value");
}

class Containers : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(Containers, MatchTheReferenceAndRestore) {
    const ContainerCase& c = GetParam();
    ScratchDir dir;
    const std::string plain = randomText(c.size, c.size + 1);
    dir.write("plain.bin", plain);
    std::vector<std::string> mode;
    if (c.cbc) mode.push_back(c.chainText.empty() ? "-cbc" : "-cbc:" + c.chainText);

    std::vector<std::string> enc{"e", "-k:Schlüssel1234"};
    enc.insert(enc.end(), mode.begin(), mode.end());
    enc.insert(enc.end(), {"plain.bin", "box.kvx"});
    ASSERT_EQ(runTool(enc, "", dir.path()).exitCode, 0);
    const std::string container = dir.read("box.kvx");
    EXPECT_EQ(container.size(), 10 + 8 * ((c.size + 7) / 8));
    EXPECT_TRUE(container == referenceContainer(plain, "Schlüssel1234", c.cbc, c.chainText))
        << "container differs from the block-by-block reference";

    std::vector<std::string> dec{"d", "-k:Schlüssel1234"};
    dec.insert(dec.end(), mode.begin(), mode.end());
    dec.insert(dec.end(), {"box.kvx", "back.bin"});
    ASSERT_EQ(runTool(dec, "", dir.path()).exitCode, 0);
    EXPECT_TRUE(dir.read("back.bin") == plain) << "restored file differs";

    // A wrong key is not detected: the run ends normally with the restored length.
    std::vector<std::string> wrong{"d", "-k:Schluessel1234"};
    wrong.insert(wrong.end(), mode.begin(), mode.end());
    wrong.insert(wrong.end(), {"box.kvx", "wrong.bin"});
    ASSERT_EQ(runTool(wrong, "", dir.path()).exitCode, 0);
    EXPECT_EQ(dir.read("wrong.bin").size(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Containers,
                         ::testing::Values(ContainerCase{0, false, ""}, ContainerCase{1, false, ""},
                                           ContainerCase{8, false, ""}, ContainerCase{13, false, ""},
                                           ContainerCase{64000, false, ""}, ContainerCase{64001, false, ""},
                                           ContainerCase{13, true, ""}, ContainerCase{64001, true, ""},
                                           ContainerCase{64000 * 2 + 13, true, "Startwert"}),
                         [](const auto& info) {
                             return std::to_string(info.param.size) + (info.param.cbc ? "_cbc" : "_ecb") +
                                    (info.param.chainText.empty() ? "" : "_start");
                         });

// Without a CPU switch the fast engines run; "-486" keeps the reference
// form. Both must write the same container (the same filler too) and
// restore each other's.
TEST(ContainerEngines, FastPathAndReferenceFormWriteTheSameContainer) {
    ScratchDir dir;
    const std::string plain = randomText(3 * 64000 + 2051, 99);
    dir.write("plain.bin", plain);
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"-cbc"}, {"-cbc:Kette"}}) {
        std::vector<std::string> fast{"e", "-k:Motorrad"};
        fast.insert(fast.end(), mode.begin(), mode.end());
        std::vector<std::string> reference = fast;
        reference.push_back("-486");
        const auto withNames = [](std::vector<std::string> args, const char* a, const char* b) {
            args.push_back(a);
            args.push_back(b);
            return args;
        };
        ASSERT_EQ(runTool(withNames(fast, "plain.bin", "fast.kvx"), "", dir.path()).exitCode, 0);
        ASSERT_EQ(runTool(withNames(reference, "plain.bin", "ref.kvx"), "", dir.path()).exitCode, 0);
        EXPECT_TRUE(dir.read("fast.kvx") == dir.read("ref.kvx")) << mode.size();
        fast[0] = "d";
        reference[0] = "d";
        // The plain text is random bytes.
        fast.push_back("-force");
        reference.push_back("-force");
        ASSERT_EQ(runTool(withNames(fast, "ref.kvx", "a.bin"), "", dir.path()).exitCode, 0);
        ASSERT_EQ(runTool(withNames(reference, "fast.kvx", "b.bin"), "", dir.path()).exitCode, 0);
        EXPECT_TRUE(dir.read("a.bin") == plain);
        EXPECT_TRUE(dir.read("b.bin") == plain);
    }
}

// The umlaut of a UTF-8 key counts as its code page 437 code, so a
// container keyed "Schlüssel" opens with the same key typed on the
// original platform, and a key spelled without the umlaut gives another block.
TEST(ContainerKeys, UmlautKeysByItsCodePageCode) {
    ScratchDir dir;
    dir.write("plain.bin", "sixteen bytes!!!");
    ASSERT_EQ(runTool({"e", "-k:Schlüssel", "plain.bin", "a.kvx"}, "", dir.path()).exitCode, 0);
    ASSERT_EQ(runTool({"e", "-k:Schl\x81ssel", "plain.bin", "b.kvx"}, "", dir.path()).exitCode, 0);
    ASSERT_EQ(runTool({"e", "-k:Schlussel", "plain.bin", "c.kvx"}, "", dir.path()).exitCode, 0);
    EXPECT_EQ(dir.read("a.kvx"), dir.read("b.kvx"));
    EXPECT_NE(dir.read("a.kvx"), dir.read("c.kvx"));
    // The glyphs code page 437 shows for control codes count as those codes.
    ASSERT_EQ(runTool({"e", "-k:§¶☺⌂x", "plain.bin", "g.kvx"}, "", dir.path()).exitCode, 0);
    ASSERT_EQ(runTool({"e", "-k:\x15\x14\x01\x7fx", "plain.bin", "h.kvx"}, "", dir.path()).exitCode, 0);
    EXPECT_EQ(dir.read("g.kvx"), dir.read("h.kvx"));
    // The key typed at the prompt is converted the same way.
    ASSERT_EQ(runTool({"e", "plain.bin", "d.kvx"}, "Schlüssel\n", dir.path()).exitCode, 0);
    EXPECT_EQ(dir.read("a.kvx"), dir.read("d.kvx"));
}

TEST(ContainerKeys, EcbRepeatsEqualBlocksAndCbcDoesNot) {
    ScratchDir dir;
    dir.write("plain.bin", std::string(16, 'A'));
    ASSERT_EQ(runTool({"e", "-k:k", "plain.bin", "ecb.kvx"}, "", dir.path()).exitCode, 0);
    ASSERT_EQ(runTool({"e", "-k:k", "-cbc", "plain.bin", "cbc.kvx"}, "", dir.path()).exitCode, 0);
    const std::string ecb = dir.read("ecb.kvx");
    const std::string cbc = dir.read("cbc.kvx");
    EXPECT_EQ(ecb.substr(10, 8), ecb.substr(18, 8));
    EXPECT_NE(cbc.substr(10, 8), cbc.substr(18, 8));
    EXPECT_EQ(ecb.substr(10, 8), cbc.substr(10, 8)) << "a zero start value leaves the first block as in ECB";
}

// An existing destination is replaced by encryption, but left alone when
// decryption refuses the source.
TEST(ContainerKeys, ExistingDestinationReplacedOnlyWhenTheRunGoesAhead) {
    ScratchDir dir;
    dir.write("plain.bin", "abc");
    dir.write("bad.kvx", "KAVEX 0.8 and more");
    dir.write("dest", std::string(100, 'z'));
    ASSERT_EQ(runTool({"d", "-k:k", "bad.kvx", "dest"}, "", dir.path()).exitCode, 1);
    EXPECT_EQ(dir.read("dest"), std::string(100, 'z'));
    ASSERT_EQ(runTool({"e", "-k:k", "plain.bin", "dest"}, "", dir.path()).exitCode, 0);
    EXPECT_EQ(dir.read("dest").size(), 18u);
}

// A termination signal, raised through the seam after the second unit,
// ends the run with the interrupt and leaves nothing: the old destination is
// as it was and no temporary file stays beside it.
// A file system without unnamed files: the named temporary is private
// (0600) until the commit, then takes the mode (and, where the process may,
// the owner and group) of the file it replaces as that file is at the
// commit; a temporary that a run no longer alive left is removed first.
// A process number that no process has.
pid_t deadProcess() {
    pid_t dead = 4'000'000;
    while (::kill(dead, 0) == 0 || errno != ESRCH) ++dead;
    return dead;
}

// The temporary of this process in `dir`, or "".
std::string ownTemporary(const ScratchDir& dir) {
    const std::string own = ".kavex-" + std::to_string(::getpid()) + "-";
    for (const std::string& name : dir.entries())
        if (name.rfind(own, 0) == 0) return name;
    return {};
}

TEST(PendingFiles, TheNamedWayIsPrivateUntilTheCommit) {
    ScratchDir dir;
    dir.write("dest", "old");
    platform::PendingFile file;
    ASSERT_EQ(file.open(dir / "dest", {false, nullptr}), 0);
    const std::string temporary = ownTemporary(dir);
    ASSERT_FALSE(temporary.empty());
    struct stat st {};
    ASSERT_EQ(::stat((dir / temporary).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "readable by others while it holds part of the data";
    ASSERT_EQ(platform::writeFull(file.fd(), "new content", 11), 0);

    // Meanwhile another program put a file of its own mode in its place.
    ASSERT_EQ(::unlink((dir / "dest").c_str()), 0);
    dir.write("dest", "theirs");
    ASSERT_EQ(::chmod((dir / "dest").c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "dest").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(file.commit(), 0);
    EXPECT_EQ(dir.read("dest"), "new content");
    ASSERT_EQ(::stat((dir / "dest").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_FALSE(dir.exists(temporary));
}

// The next run in a folder removes what runs of this host and namespace
// that are gone left there under a temporary's name, and nothing else: not
// a live run's, not another namespace's (a container's, another host's),
// not a user's file that merely starts the same way. Both ways: with
// unnamed files a kill in the instant of a replacement leaves such a name
// too.
TEST(PendingFiles, TheCleanupRemovesOnlyItsOwnDeadNames) {
    const pid_t dead = deadProcess();
    const std::uint64_t mark = platform::namespaceMark();
    if (mark == 0) GTEST_SKIP() << "no PID namespace to be told here (no /proc)";
    const struct {
        const char* name;
        std::string file;
        bool removed;
    } rows[] = {
        {"a dead run's temporary", platform::temporaryNameOf(dead, mark, 0x1234), true},
        {"a live run's temporary", platform::temporaryNameOf(::getppid(), mark, 0x1234), false},
        {"another namespace's", platform::temporaryNameOf(dead, mark ^ 1, 0x1234), false},
        {"a user's .kavex-notes", ".kavex-notes", false},
        {"a user's file with a dead number", ".kavex-" + std::to_string(dead) + "-notes.txt", false},
        {"a temporary's name with more after it", platform::temporaryNameOf(dead, mark, 0x1234) + ".txt", false},
        {"a short random part", platform::temporaryNameOf(dead, mark, 0x1234).substr(0, 40), false},
    };
    for (const bool unnamed : {true, false}) {
        ScratchDir dir;
        for (const auto& row : rows) dir.write(row.file, row.name);
        platform::PendingFile file;
        ASSERT_EQ(file.open(dir / "dest", {unnamed, nullptr}), 0);
        for (const auto& row : rows)
            EXPECT_EQ(dir.exists(row.file), !row.removed) << row.name << (unnamed ? ", unnamed" : ", named");
    }
}

// A kill between the temporary's name and its own (through the seam, in a
// child): the destination is the old file or the new one, whole, and the
// next run leaves nothing else beside it. A new name linked from an unnamed
// file has no such instant.
TEST(PendingFiles, AKillInTheCommitLeavesNothingOnceTheNextRunCame) {
    const struct {
        const char* name;
        bool unnamed;
        bool replacing;
        bool killed;
    } rows[] = {
        {"an unnamed file replacing one", true, true, true},
        {"a named temporary replacing one", false, true, true},
        {"a named temporary for a new name", false, false, true},
        {"an unnamed file for a new name", true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        if (row.replacing) dir.write("dest", "old");
        const pid_t child = ::fork();
        if (child == 0) {
            platform::PendingFile file;
            platform::PendingFile::Seams seams;
            seams.unnamed = row.unnamed;
            seams.named = [] { ::raise(SIGKILL); };
            if (file.open(dir / "dest", seams) != 0 || platform::writeFull(file.fd(), "new", 3) != 0) ::_exit(2);
            ::_exit(file.commit() == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, row.killed) << status;
        {
            platform::PendingFile next;
            ASSERT_EQ(next.open(dir / "other", {row.unnamed, nullptr}), 0);
        }
        const std::vector<std::string> standing = row.replacing || !row.killed ? std::vector<std::string>{"dest"}
                                                                               : std::vector<std::string>{};
        EXPECT_EQ(dir.entries(), standing);
        if (!standing.empty()) {
            EXPECT_EQ(dir.read("dest"), row.killed ? "old" : "new");
        }
    }
}

// A folder sync that fails is the commit's failure: the new name may not
// have reached storage, and the caller is told (a run stops with it).
int failingFolderSync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return EIO;
    return platform::systemStorage.flush(fd);
}

TEST(PendingFiles, AFailedFolderSyncIsTheCommitsFailure) {
    ScratchDir dir;
    platform::StorageOps failing = platform::systemStorage;
    failing.flush = failingFolderSync;
    platform::PendingFile file;
    ASSERT_EQ(file.open(dir / "dest", {true, &failing}), 0);
    ASSERT_EQ(platform::writeFull(file.fd(), "x", 1), 0);
    EXPECT_EQ(file.commit(), EIO);
}

// The system's storage calls end in the kernel's: a filter that ends the
// process at that system call sees each of them made (a flush left out of
// them would hold in every test that runs on the page cache).
TEST(StorageCalls, TheSystemsReachTheKernel) {
    ScratchDir dir;
    dir.write("file", std::string(8192, 'x'));
    const struct {
        const char* name;
        long call;
        std::function<void(int)> use;
    } rows[] = {
        {"a file's data flush", SYS_fdatasync, [](int fd) { (void)platform::systemStorage.flushData(fd); }},
        {"a file's or folder's flush", SYS_fsync, [](int fd) { (void)platform::systemStorage.flush(fd); }},
        {"a drive's flush", SYS_fdatasync, [](int fd) { (void)platform::systemSectorServices.flush(fd); }},
        {"the writeback started", SYS_sync_file_range, [](int fd) { platform::startWriteback(fd, 0, 8192); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open((dir / "file").c_str(), O_RDWR | O_CLOEXEC);
            struct sock_filter code[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(row.call), 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            struct sock_fprog filter = {static_cast<unsigned short>(std::size(code)), code};
            if (fd < 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
                ::_exit(2);
            row.use(fd);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no system call filter here";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "the system call was not made";
    }
}

// A power cut at each step of the commit, and just after it: the
// destination is the old file (or absent) or the new one whole, and once
// the commit has returned, the new one. A flush left out shows here as an
// empty or missing file, which a process crash (the page cache kept) hides.
TEST(PendingFiles, APowerCutLeavesTheOldFileOrTheWholeNewOne) {
    KeyBlock key{};
    convertKeyText("k", key.data(), 7);
    const CipherContext cipher(key, fastestEngine());
    const std::string plain = randomText(300'000, 17);
    std::string container;
    {
        ScratchDir reference;
        reference.write("plain.bin", plain);
        ASSERT_EQ(stopOfRun([&] { encryptFile(cipher, ChainBlock{}, reference / "plain.bin", reference / "box"); }).number, 0);
        container = reference.read("box");
    }
    const struct {
        const char* name;
        bool unnamed;
        bool old;  // a file of that name is there before
        bool run;  // an encryption writes it, else the test itself
    } rows[] = {
        {"a new name", true, false, false},
        {"over an old file", true, true, false},
        {"a named temporary over an old file", false, true, false},
        {"an encryption's destination", true, true, true},
    };
    for (const auto& row : rows) {
        const std::string written = row.run ? container : std::string("new contents, all of them");
        bool committed = false;
        for (std::uint64_t k = 1; !committed; ++k) {
            SCOPED_TRACE(std::string(row.name) + ", the power cut before operation " + std::to_string(k));
            ScratchDir dir;
            dir.write("plain.bin", plain);
            if (row.old) dir.write("dest", "the old file");
            const pid_t pid = ::fork();
            if (pid == 0) {
                powerCut::arm(dir.path(), Landed::nothing, k);
                if (row.run) {
                    RunSeams seams;
                    seams.storage = &powerCut::storage;
                    seams.temporaryWithoutModes = !row.unnamed;
                    const Stop stop =
                        stopOfRun([&] { encryptFile(cipher, ChainBlock{}, dir / "plain.bin", dir / "dest", seams); });
                    if (stop.number != 0) ::_exit(1);
                } else {
                    platform::PendingFile file;
                    if (file.open(dir / "dest", {row.unnamed, &powerCut::storage, nullptr}) != 0 ||
                        platform::writeFull(file.fd(), written.data(), written.size()) != 0 || file.commit() != 0)
                        ::_exit(1);
                }
                powerCut::cut(98);  // after the commit
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 99 || WEXITSTATUS(status) == 98))
                << "the child failed before the cut";
            committed = WEXITSTATUS(status) == 98;
            const bool there = dir.exists("dest");
            const std::string now = there ? dir.read("dest") : std::string();
            if (committed)
                EXPECT_TRUE(there && now == written) << "the commit returned, but the power cut took it back";
            else if (row.old)
                EXPECT_TRUE(now == "the old file" || now == written) << "a part of the new file: " << now.size();
            else
                EXPECT_TRUE(!there || now == written) << "a part of the new file: " << now.size();
        }
    }
}

// A file system that holds no modes (its chmod says so) takes the file as
// it can, as cp does; a chmod that fails otherwise is the commit's failure.
// A close that fails (a write the file system deferred, as NFS reports it)
// is met before the name is given: the commit's failure, the old file
// intact.
TEST(PendingFiles, AFileSystemWithoutModesStillTakesTheFile) {
    const struct {
        const char* name;
        int (*setMode)(int, unsigned);
        int expected;
        int (*close)(int) = nullptr;
    } rows[] = {
        {"ENOSYS", [](int, unsigned) { return errno = ENOSYS, -1; }, 0},
        {"EOPNOTSUPP", [](int, unsigned) { return errno = EOPNOTSUPP, -1; }, 0},
        {"EPERM", [](int, unsigned) { return errno = EPERM, -1; }, 0},
        {"EIO", [](int, unsigned) { return errno = EIO, -1; }, EIO},
        {"a close that fails", nullptr, EIO, [](int fd) { return ::close(fd), errno = EIO, -1; }},
    };
    for (const auto& row : rows) {
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (replacing ? ", replacing a file" : ", a new file"));
            ScratchDir dir;
            if (replacing) dir.write("dest", "old");
            platform::PendingFile file;
            platform::PendingFile::Seams seams;
            seams.setMode = row.setMode;
            seams.close = row.close;
            ASSERT_EQ(file.open(dir / "dest", seams), 0);
            ASSERT_EQ(platform::writeFull(file.fd(), "new", 3), 0);
            EXPECT_EQ(file.commit(), row.expected);
            EXPECT_EQ(dir.read("dest"), row.expected == 0 ? "new" : replacing ? "old" : "");
        }
    }
}

TEST(ContainerInterrupt, LeavesNothingAndTheOldDestinationIntact) {
    ScratchDir dir;
    const std::string plain = randomText(6 << 20, 21);
    dir.write("big.bin", plain);
    dir.write("big.kvx", "the old container");
    platform::installInterruptHandling();
    KeyBlock key{};
    convertKeyText("k", key.data(), 7);
    const CipherContext cipher(key, fastestEngine());
    for (const bool cbc : {false, true}) {
        std::uint64_t units = 0;
        ChainBlock chain;
        chain.cbc = cbc;
        RunSeams seams;
        std::size_t unit = 0;
        seams.tookPath = [&](const RunPath& path) { unit = path.shape.unitBytes; };
        seams.afterUnit = [&](std::uint64_t written) {
            units = written;
            if (written == 2) ::raise(SIGTERM);
        };
        const Stop stop = stopOfRun([&] { encryptFile(cipher, chain, dir / "big.bin", dir / "big.kvx", seams); });
        platform::clearInterrupt();
        EXPECT_EQ(stop.kind, Stop::Kind::interrupt);
        ASSERT_GT(plain.size(), 2 * unit) << "the interrupt came after the last unit";
        EXPECT_EQ(units, 2u) << "no unit after the interrupt";
        EXPECT_EQ(dir.read("big.kvx"), "the old container");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.bin", "big.kvx"}));
    }
}

// One verdict when the console's reader goes away: before the commit the
// run stops (160) with the old file intact; after it the run has done its
// work and ends as done with the new file. Through the tool, a reader that
// goes after the first byte may go at either moment: the exit code still
// says what the file is.
TEST(ContainerVerdict, TheExitCodeSaysWhatTheFileIs) {
    platform::installInterruptHandling();  // a closed pipe is a failed write, as in the tool
    ScratchDir dir;
    const std::string plain = randomText(100'000, 23);
    dir.write("plain.bin", plain);
    const std::string fresh = referenceContainer(plain, "k", false, "");
    KeyBlock key{};
    convertKeyText("k", key.data(), 7);
    const CipherContext cipher(key, fastestEngine());
    // Standard output (the console after the routing) with no reader left.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const int orphan = ends[1];
    const struct {
        const char* name;
        bool beforeCommit;
        int number;
    } rows[] = {{"gone before the commit", true, 160}, {"gone after the commit", false, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("box.kvx", "the old container");
        const int console = ::dup(1);
        const auto orphanConsole = [orphan] { ::dup2(orphan, 1); };
        RunSeams seams;
        if (row.beforeCommit)
            seams.afterUnit = [&](std::uint64_t) { orphanConsole(); };
        else
            seams.committed = orphanConsole;
        const Stop stop = stopOfRun([&] {
            try {
                encryptFile(cipher, ChainBlock{}, dir / "plain.bin", dir / "box.kvx", seams);
            } catch (...) {
                ::dup2(console, 1);
                throw;
            }
            ::dup2(console, 1);
        });
        ::close(console);
        EXPECT_EQ(stop.number, row.number) << stop.location;
        EXPECT_TRUE(dir.read("box.kvx") == (row.number == 0 ? fresh : "the old container"));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"box.kvx", "plain.bin"}));
    }
    ::close(orphan);

    dir.write("box.kvx", "the old container");
    ASSERT_EQ(::mkfifo((dir / "console").c_str(), 0600), 0);
    const int pid = startTool({"e", "-k:k", "plain.bin", "box.kvx"}, dir.path(), "/dev/null", {}, dir / "console");
    const int reader = ::open((dir / "console").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char first = 0;
    EXPECT_EQ(::read(reader, &first, 1), 1);
    ::close(reader);
    const int exitCode = waitTool(pid);
    EXPECT_TRUE(exitCode == 0 || exitCode == 160) << exitCode;
    EXPECT_TRUE(dir.read("box.kvx") == (exitCode == 0 ? fresh : "the old container")) << exitCode;
}

// A name planted at the destination between the start and the commit, in a
// folder all may write (mode 1777): a link to another user's file, or their
// own file. The commit looks at the name without following it and refuses
// what it did not see at the start: the planted thing and what it points to
// stay as they were, nothing of the run is left, and the output never
// becomes another user's. By root, and by a user who is not the planter;
// from an unnamed file, and from a named temporary (a file system without
// unnamed files).
TEST(ContainerCommit, ANameTakenMeanwhileInASharedFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file takes root";
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the other runner reaches the source
    const std::string shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    dir.write("plain.bin", randomText(200'000, 31));
    ASSERT_EQ(::chmod((dir / "plain.bin").c_str(), 0644), 0);
    KeyBlock key{};
    convertKeyText("k", key.data(), 7);
    const CipherContext cipher(key, fastestEngine());
    constexpr uid_t planter = 65534;
    constexpr uid_t otherRunner = 65533;
    const struct {
        const char* name;
        bool link;         // else the planter's own file
        bool wasThere;     // the runner's own file stood at the name at the start
    } rows[] = {{"a link to the planter's file, at a new name", true, false},
                {"the planter's file, at a new name", false, false},
                {"a link to the planter's file, over the runner's file", true, true}};
    for (const auto& [runner, named] : {std::pair{uid_t{0}, false}, std::pair{otherRunner, false},
                                        std::pair{uid_t{0}, true}}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (runner == 0 ? ", as root" : ", as another user") +
                         (named ? ", through a named temporary" : ""));
            std::filesystem::remove_all(shared);
            ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
            ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
            const std::string out = shared + "/out.kvx";
            const std::string victim = dir / "theirs";
            dir.write("theirs", "the planter's own");
            ASSERT_EQ(::chown(victim.c_str(), planter, planter), 0);
            ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
            if (row.wasThere) {
                dir.write("shared/out.kvx", "the runner's old file");
                ASSERT_EQ(::chown(out.c_str(), runner, runner), 0);
            }
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The runner, with root kept aside for the planting.
                if (runner != 0 && ::setresuid(runner, runner, 0) != 0) ::_exit(120);
                RunSeams seams;
                seams.temporaryWithoutModes = named;
                bool planted = false;
                seams.afterUnit = [&](std::uint64_t) {
                    if (planted) return;
                    planted = true;
                    const uid_t self = ::geteuid();
                    if (::seteuid(0) != 0) ::_exit(121);
                    if (row.wasThere) (void)::unlink(out.c_str());
                    const int made = row.link ? ::symlink(victim.c_str(), out.c_str())
                                              : ::link(victim.c_str(), out.c_str());
                    if (made != 0 || ::lchown(out.c_str(), planter, planter) != 0 || ::seteuid(self) != 0)
                        ::_exit(122);
                };
                const Stop stop = stopOfRun([&] { encryptFile(cipher, ChainBlock{}, dir / "plain.bin", out, seams); });
                ::_exit(stop.number == 80 && stop.location.find("nothing was written through it") != std::string::npos
                            ? 0
                            : 100 + (stop.number == 0 ? 1 : 2));
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            struct stat st {};
            ASSERT_EQ(::lstat(out.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), row.link);
            EXPECT_EQ(st.st_uid, planter);
            if (row.link) {
                EXPECT_EQ(std::filesystem::read_symlink(out).string(), victim);
            }
            EXPECT_EQ(dir.read("theirs"), "the planter's own");
            ASSERT_EQ(::stat(victim.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, planter);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
            std::vector<std::string> standing;
            for (const auto& entry : std::filesystem::directory_iterator(shared))
                standing.push_back(entry.path().filename().string());
            EXPECT_EQ(standing, std::vector<std::string>{"out.kvx"}) << "no temporary left";
        }
    }
}

// The last instant: a link planted after the commit's look, as the named
// temporary is about to take the new name in a shared folder. The name is
// taken by a second link, which refuses a name that is there; the rename,
// which would replace it, is never made.
std::string plantAt;
bool planted = false;
void plantLink() { planted = ::symlink("/nowhere/theirs", plantAt.c_str()) == 0; }

TEST(ContainerCommit, ANameTakenInTheLastInstantIsNeverReplaced) {
    ScratchDir dir;
    const std::string shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    plantAt = shared + "/out";
    {
        platform::PendingFile file;
        platform::PendingFile::Seams seams;
        seams.unnamed = false;
        seams.named = plantLink;
        ASSERT_EQ(file.open(plantAt, seams), 0);
        ASSERT_EQ(platform::writeFull(file.fd(), "new", 3), 0);
        EXPECT_EQ(file.commit(), EEXIST);
        EXPECT_TRUE(planted);
    }
    EXPECT_EQ(std::filesystem::read_symlink(plantAt).string(), "/nowhere/theirs");
    std::vector<std::string> standing;
    for (const auto& entry : std::filesystem::directory_iterator(shared))
        standing.push_back(entry.path().filename().string());
    EXPECT_EQ(standing, std::vector<std::string>{"out"});
}

// Another user's file in a sticky folder can be written but not replaced by
// this user: refused as the run starts, before the source is read, instead
// of after the whole run. Root, and the folder's owner, may replace it.
TEST(ContainerCommit, AFileThatCannotBeReplacedIsRefusedAtTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file takes root";
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    dir.write("plain.bin", "plain");
    ASSERT_EQ(::chmod((dir / "plain.bin").c_str(), 0644), 0);
    dir.write("shared/theirs.kvx", "theirs");
    ASSERT_EQ(::chown((dir / "shared/theirs.kvx").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / "shared/theirs.kvx").c_str(), 0666), 0);
    KeyBlock key{};
    convertKeyText("k", key.data(), 7);
    const CipherContext cipher(key, fastestEngine());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresuid(65533, 65533, 65533) != 0) ::_exit(120);
        RunSeams seams;
        bool read = false;
        seams.afterRead = [&](std::uint64_t) { read = true; };
        const Stop stop = stopOfRun(
            [&] { encryptFile(cipher, ChainBlock{}, dir / "plain.bin", dir / "shared/theirs.kvx", seams); });
        ::_exit(stop.number == 5 && stop.location.rfind("create destination", 0) == 0 && !read ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(dir.read("shared/theirs.kvx"), "theirs");
    platform::PendingFile byRoot;
    EXPECT_EQ(byRoot.open(dir / "shared/theirs.kvx"), 0);
}

// A file restored from a container is no more open to the group and others
// than the container: a private container never gives a readable plain
// file, new or replacing one. The owner's bits follow the usual rules.
TEST(ContainerModes, ARestoredFileIsNoMoreOpenThanItsContainer) {
    ScratchDir dir;
    const std::string plain = randomText(1000, 37);
    dir.write("box.kvx", referenceContainer(plain, "k", false, ""));
    KeyBlock key{};
    convertKeyText("k", key.data(), 7);
    const CipherContext cipher(key, fastestEngine());
    const mode_t mask = ::umask(022);
    const struct {
        const char* name;
        unsigned container;
        int old;  // the mode of a file the restore replaces, -1 for a new name
        unsigned expected;
    } rows[] = {
        {"a private container, a new name", 0600, -1, 0600},
        {"a container for the group, a new name", 0640, -1, 0640},
        {"an open container, a new name: the umask", 0666, -1, 0644},
        {"a private container over an open file", 0600, 0664, 0600},
        {"an open container over a file for the group", 0644, 0660, 0640},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(dir / "back.bin");
        ASSERT_EQ(::chmod((dir / "box.kvx").c_str(), row.container), 0);
        if (row.old >= 0) {
            dir.write("back.bin", "old");
            ASSERT_EQ(::chmod((dir / "back.bin").c_str(), static_cast<mode_t>(row.old)), 0);
        }
        const Stop stop =
            // Random text restored over a file: replaced all the same.
            stopOfRun([&] { decryptFile(cipher, ChainBlock{}, dir / "box.kvx", dir / "back.bin", RunSeams{}, -1, true); });
        EXPECT_EQ(stop.number, 0) << stop.location;
        EXPECT_TRUE(dir.read("back.bin") == plain);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "back.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.expected);
    }
    ::umask(mask);
}

// A replaced destination keeps the extended attributes of the file it
// replaces, by either way of the temporary: the user's, and the trusted
// ones where the process may set them (root).
TEST(ContainerModes, AReplacedFileKeepsItsExtendedAttributes) {
    ScratchDir dir;
    dir.write("plain.bin", randomText(70'000, 43));
    dir.write("probe", "");
    if (::setxattr((dir / "probe").c_str(), "user.kavex.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the test folder's file system holds no user attributes (" << std::strerror(errno) << ")";
    KeyBlock key{};
    convertKeyText("k", key.data(), 7);
    const CipherContext cipher(key, fastestEngine());
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        bool unnamed;
    } ways[] = {{"an unnamed temporary", true}, {"a named temporary", false}};
    std::vector<std::pair<std::string, std::string>> kept = {{"user.kavex.note", "the owner's note"},
                                                             {"user.kavex.empty", ""}};
    if (root) kept.emplace_back("trusted.kavex.mark", std::string("\0binary\xff", 8));
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        dir.write("box.kvx", "the old container");
        for (const auto& [name, value] : kept)
            ASSERT_EQ(::setxattr((dir / "box.kvx").c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
        RunSeams seams;
        seams.temporaryWithoutModes = !way.unnamed;
        const Stop stop = stopOfRun([&] { encryptFile(cipher, ChainBlock{}, dir / "plain.bin", dir / "box.kvx", seams); });
        ASSERT_EQ(stop.number, 0) << stop.location;
        ASSERT_NE(dir.read("box.kvx"), "the old container");
        for (const auto& [name, value] : kept) {
            std::string got(64, '\0');
            const ssize_t size = ::getxattr((dir / "box.kvx").c_str(), name.c_str(), got.data(), got.size());
            ASSERT_GE(size, 0) << name << " lost: " << std::strerror(errno);
            got.resize(static_cast<std::size_t>(size));
            EXPECT_EQ(got, value) << name;
        }
    }
}

// A stop that is no interrupt (a failed write) while the reader waits on a
// source pipe that neither writes nor ends: the reader is taken off its wait
// and the stop comes out, instead of a join that waits for the pipe.
TEST(ContainerStop, AFailureEndsARunWhoseSourcePipeWaits) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
    // Held open for writing here, so the pipe never ends.
    const int in = ::open((dir / "in").c_str(), O_RDWR);
    ASSERT_GE(in, 0);
    KeyBlock key{};
    convertKeyText("k", key.data(), 7);
    const CipherContext cipher(key, fastestEngine());
    for (const bool cbc : {false, true}) {
        SCOPED_TRACE(cbc ? "CBC" : "ECB");
        // Three units' worth, then silence.
        std::atomic<bool> fed{false};
        std::thread feed([&] {
            const std::string part(3 << 20, 'p');
            (void)!::write(in, part.data(), part.size());
            fed = true;
        });
        RunSeams seams;
        // Two processors' shape on any machine: the reader has a thread of its own.
        seams.processors = 2;
        bool threads = false;
        seams.tookPath = [&](const RunPath& path) { threads = path.shape.threads; };
        seams.afterUnit = [](std::uint64_t) { throw Stop::error(160, "write unit (seam)"); };
        const Stop stop = stopOfRun([&] {
            encryptFile(cipher, ChainBlock{{}, cbc}, dir / "in", dir / "out.kvx", seams);
        });
        EXPECT_TRUE(threads) << "the reader was the writer's own thread";
        EXPECT_EQ(stop.number, 160) << stop.location;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.kvx"));
        // What the run left unread, taken here so the feeder ends.
        ASSERT_EQ(::fcntl(in, F_SETFL, O_NONBLOCK), 0);
        char sink[65536];
        while (!fed)
            while (::read(in, sink, sizeof sink) > 0) {
            }
        feed.join();
        while (::read(in, sink, sizeof sink) > 0) {
        }
        ASSERT_EQ(::fcntl(in, F_SETFL, 0), 0);
    }
    ::close(in);
}

// ---- File windows: each worker writes its units into the destination -------------

// File runs of one shape on any machine: eight processors' (the windows'
// units are smaller than write()'s), the windows taken from two workers on.
// What a run took is asked of the run (`taken`), never worked out from a
// shape here.
struct WindowRun {
    KeyBlock key{};
    mutable RunPath taken;  // the way the last run took
    WindowRun() { convertKeyText("Fenster", key.data(), 7); }
    // The destination written through file windows or with write().
    Stop encrypt(bool windows, bool cbc, const std::string& from, const std::string& to, RunSeams seams = {}) const {
        const CipherContext cipher(key, fastestEngine());
        return stopOfRun([&] { encryptFile(cipher, ChainBlock{{}, cbc}, from, to, shaped(windows, seams)); });
    }
    Stop decrypt(bool windows, bool cbc, const std::string& from, const std::string& to, RunSeams seams = {}) const {
        const CipherContext cipher(key, fastestEngine());
        // Random bytes restored over the last run's file: replaced all the same.
        return stopOfRun([&] { decryptFile(cipher, ChainBlock{{}, cbc}, from, to, shaped(windows, seams), -1, true); });
    }
    // The unit an encryption of many units takes, through windows or with
    // write(), as a run in `dir` tells it.
    std::size_t unit(bool windows, bool cbc, const ScratchDir& dir) const {
        dir.write("probe.bin", "u");
        EXPECT_EQ(encrypt(windows, cbc, dir / "probe.bin", dir / "probe.kvx").number, 0);
        EXPECT_EQ(taken.windows, windows && !cbc) << "the probe took the other way";
        std::filesystem::remove(dir / "probe.bin");
        std::filesystem::remove(dir / "probe.kvx");
        return taken.planned.unitBytes;
    }

private:
    RunSeams shaped(bool windows, RunSeams seams) const {
        seams.fileWindows = windows;
        seams.windowsOnAnyFileSystem = windows;
        seams.windowWorkers = 2;
        seams.processors = 8;
        taken = {};
        seams.tookPath = [this, told = seams.tookPath](const RunPath& path) {
            taken = path;
            if (told) told(path);
        };
        return seams;
    }
};

void requireFileWindows(const ScratchDir& dir) {
    platform::PendingFile probe;
    ASSERT_EQ(probe.open(dir / "probe"), 0);
    if (!platform::takesFileWindows(probe.fd())) GTEST_SKIP() << "the scratch folder's file system has no file windows";
}

// The run-time choice: a destination of ours (empty, read and write) takes
// windows; a descriptor that may only write, or a file that holds data
// already, does not (and is left as it was).
TEST(FileWindows, AreTakenOnlyWhereAMappingCanBeHad) {
    ScratchDir dir;
    requireFileWindows(dir);
    if (::testing::Test::IsSkipped()) return;
    dir.write("full.bin", "data");
    dir.write("empty.bin", "");
    const platform::Descriptor writeOnly(::open((dir / "empty.bin").c_str(), O_WRONLY));
    const platform::Descriptor holding(::open((dir / "full.bin").c_str(), O_RDWR));
    EXPECT_FALSE(platform::takesFileWindows(writeOnly.get()));
    EXPECT_FALSE(platform::takesFileWindows(holding.get()));
    EXPECT_EQ(dir.read("full.bin"), "data");
    EXPECT_EQ(dir.read("empty.bin"), "");
}

// Both ways of writing give the reference container and restore it, over
// sizes around the units of both shapes (many workers; CBC encryption's one),
// and so do windows of 64 KiB, which units cross (a unit across two windows
// is transformed in its buffer and copied in).
TEST(FileWindows, AndTheWritePathGiveTheSameBitsAcrossUnits) {
    ScratchDir dir;
    requireFileWindows(dir);
    if (::testing::Test::IsSkipped()) return;
    const WindowRun run;
    for (const bool cbc : {false, true}) {
        // Around the units of both paths.
        std::vector<std::size_t> sizes = {0, 1, 8, 13};
        for (const bool windows : {true, false}) {
            const std::size_t unit = run.unit(windows, cbc, dir);
            sizes.insert(sizes.end(), {unit - 1, unit, unit + 1, 3 * unit + 13});
        }
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + (cbc ? " bytes, CBC" : " bytes, ECB"));
            const std::string plain = randomText(size, size + 7);
            dir.write("plain.bin", plain);
            const std::string expected = referenceContainer(plain, "Fenster", cbc, "");
            const struct {
                const char* name;
                bool windows;
                std::uint64_t windowBytes;
                bool pagesRefused;
            } ways[] = {{"file windows", true, RunSeams{}.windowBytes, false},
                        {"small windows", true, 64 << 10, false},
                        {"windows refused: positioned writes by the workers", true, 64 << 10, true},
                        {"write()", false, RunSeams{}.windowBytes, false}};
            for (const auto& way : ways) {
                SCOPED_TRACE(way.name);
                RunSeams seams;
                seams.windowBytes = way.windowBytes;
                seams.windowPagesRefused = way.pagesRefused;
                ASSERT_EQ(run.encrypt(way.windows, cbc, dir / "plain.bin", dir / "box.kvx", seams).number, 0);
                // CBC encryption's one chain has one worker: the writer writes.
                EXPECT_EQ(run.taken.windows, way.windows && !cbc) << "encrypted the other way";
                EXPECT_TRUE(dir.read("box.kvx") == expected) << "container differs from the reference";
                ASSERT_EQ(run.decrypt(way.windows, cbc, dir / "box.kvx", dir / "back.bin", seams).number, 0);
                EXPECT_EQ(run.taken.windows, way.windows) << "decrypted the other way";
                EXPECT_TRUE(dir.read("back.bin") == plain) << "restored file differs";
            }
        }
    }
}

// Pages a window cannot have (a full or failing file system) are written
// in place instead, and that write names the true cause: 101 for a full
// disk, 160 for an I/O error; nothing is left, an old destination intact.
TEST(FileWindows, APageThatCannotBeHadNamesItsTrueCause) {
    ScratchDir dir;
    requireFileWindows(dir);
    if (::testing::Test::IsSkipped()) return;
    const WindowRun run;
    dir.write("plain.bin", randomText(3 << 20, 41));
    const struct {
        int err;
        int number;
        const char* says;
    } rows[] = {{ENOSPC, 101, "(No space left on device)"}, {EIO, 160, "(Input/output error)"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.says);
        dir.write("box.kvx", "the old container");
        RunSeams seams;
        seams.windowPagesRefused = true;
        seams.positionedWriteError = row.err;
        const Stop stop = run.encrypt(true, false, dir / "plain.bin", dir / "box.kvx", seams);
        EXPECT_EQ(stop.number, row.number);
        EXPECT_EQ(stop.location, "write destination '" + (dir / "box.kvx") + "' " + row.says);
        EXPECT_EQ(dir.read("box.kvx"), "the old container");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"box.kvx", "plain.bin"}));
    }
}

// Under an address-space limit that no window fits in (shared hosts, some
// CI runners), the run goes on by positioned writes and is exact.
TEST(FileWindows, AnAddressSpaceLimitIsNoFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow and allocator want address space of their own";
#endif
    ScratchDir dir;
    requireFileWindows(dir);
    if (::testing::Test::IsSkipped()) return;
    const std::string plain = randomText(5 << 20, 43);
    dir.write("plain.bin", plain);
    const std::string expected = referenceContainer(plain, "Fenster", false, "");
    const pid_t child = ::fork();
    if (child == 0) {
        // What the process holds now, and room for its threads and buffers,
        // but not for one window of 1 GiB.
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long long kilobytes = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) kilobytes = std::stoull(line.substr(7));
        const rlim_t limit = (kilobytes << 10) + (std::uint64_t{512} << 20);
        const struct rlimit cap {limit, limit};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
        RunSeams seams;
        seams.windowBytes = std::uint64_t{1} << 30;
        const WindowRun run;
        const Stop stop = run.encrypt(true, false, dir / "plain.bin", dir / "box.kvx", seams);
        ::_exit(stop.number == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run stopped under the limit";
    EXPECT_TRUE(dir.read("box.kvx") == expected) << "container differs from the reference";
}

// A file system without unnamed files or modes (a FUSE FAT, where every
// file may be written by all): the named temporary is no private file, so no
// window maps it (one cut short under a mapping would end the run by SIGBUS),
// and one that another process cuts short stops the run with nothing left.
TEST(FileWindows, ATemporaryOthersCanReachIsNeverMappedAndIsWatched) {
    ScratchDir dir;
    requireFileWindows(dir);
    if (::testing::Test::IsSkipped()) return;
    const std::string plain = randomText(4 << 20, 47);
    dir.write("plain.bin", plain);
    std::filesystem::create_directories(dir / "out");
    const WindowRun run;
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "the temporary cut short after the first unit" : "left alone");
        RunSeams seams;
        seams.temporaryWithoutModes = true;
        bool mapped = false;
        seams.afterUnit = [&](std::uint64_t written) {
            for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) {
                if (entry.path().filename().string().rfind(".kavex-", 0) != 0) continue;
                // Written in order, the temporary ends where the units do;
                // windows grow it ahead of them.
                mapped = mapped ||
                         std::filesystem::file_size(entry.path()) > headerSize + written * run.taken.shape.unitBytes;
                if (cut && written == 1) {
                    ASSERT_EQ(::truncate(entry.path().c_str(), 0), 0);
                }
            }
        };
        const Stop stop = run.encrypt(true, false, dir / "plain.bin", dir / "out/box.kvx", seams);
        EXPECT_FALSE(run.taken.windows) << "the workers were given the temporary's windows";
        EXPECT_FALSE(mapped) << "the workers wrote ahead into the temporary";
        if (cut) {
            EXPECT_EQ(stop.number, 5);
            EXPECT_NE(stop.location.find("(its temporary was changed by another process)"), std::string::npos)
                << stop.location;
            EXPECT_TRUE(std::filesystem::is_empty(dir / "out")) << "something was left";
        } else {
            ASSERT_EQ(stop.number, 0) << stop.location;
            EXPECT_TRUE(dir.read("out/box.kvx") == referenceContainer(plain, "Fenster", false, ""));
            std::filesystem::remove(dir / "out/box.kvx");
        }
    }
}

// A source that grows or shrinks while it is read: what the run sees when
// the change comes after its first unit is read and before the second is,
// what the source holds at most, and the least a run reads of it.
struct SourceChange {
    const char* name;
    std::string read;
    std::string held;
    std::size_t least;
    std::function<void(const std::string&)> apply;
};

std::vector<SourceChange> sourceChanges(const std::string& start, const std::string& more, std::size_t unit) {
    return {
        {"grows", start + more, start + more, start.size(),
         [more](const std::string& path) {
             const platform::Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND));
             ASSERT_EQ(platform::writeFull(fd.get(), more.data(), more.size()), 0);
         }},
        {"shrinks", start.substr(0, unit + 3), start, unit + 3,
         [unit](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), unit + 3), 0); }},
    };
}

// Changed by the reader's seam between the first and second read (units
// read one after the other): the container holds exactly what was read,
// its remainder byte included, either way.
TEST(FileWindows, ASourceThatGrowsOrShrinksGivesExactlyWhatWasRead) {
    ScratchDir dir;
    requireFileWindows(dir);
    if (::testing::Test::IsSkipped()) return;
    const WindowRun run;
    // The larger of both ways' units: cut past the first unit of either.
    const std::size_t unit = std::max(run.unit(true, false, dir), run.unit(false, false, dir));
    const std::string start = randomText(3 * unit + 100, 31), more = randomText(2 * unit + 5, 32);
    for (const SourceChange& change : sourceChanges(start, more, unit))
        for (const bool windows : {true, false}) {
            SCOPED_TRACE(std::string(change.name) + (windows ? ", file windows" : ", write()"));
            dir.write("source.bin", start);
            RunSeams seams;
            seams.afterRead = [&](std::uint64_t units) {
                if (units == 1) change.apply(dir / "source.bin");
            };
            ASSERT_EQ(run.encrypt(windows, false, dir / "source.bin", dir / "box.kvx", seams).number, 0);
            EXPECT_EQ(run.taken.windows, windows);
            EXPECT_EQ(run.taken.shape.fetchers, 0u) << "a hook between reads wants them in turn";
            EXPECT_TRUE(dir.read("box.kvx") == referenceContainer(change.read, "Fenster", false, ""));
            ASSERT_EQ(run.decrypt(windows, false, dir / "box.kvx", dir / "back.bin").number, 0);
            EXPECT_TRUE(dir.read("back.bin") == change.read);
        }
}

// Changed after the first unit is written, while units are fetched at
// positions ahead of the reader, some before the change and some after:
// the run takes the source up to its first short read, so the container
// holds a prefix of what the source held, exactly.
TEST(FileWindows, ASourceChangedUnderTheFetchersGivesAPrefixOfIt) {
    ScratchDir dir;
    requireFileWindows(dir);
    if (::testing::Test::IsSkipped()) return;
    const WindowRun run;
    const std::size_t unit = run.unit(true, false, dir);
    // Many more units than buffers, so that the change falls among the fetches.
    const std::string start = randomText(30 * unit + 100, 33), more = randomText(2 * unit + 5, 34);
    for (const SourceChange& change : sourceChanges(start, more, unit)) {
        SCOPED_TRACE(change.name);
        dir.write("source.bin", start);
        RunSeams seams;
        seams.afterUnit = [&](std::uint64_t written) {
            if (written == 1) change.apply(dir / "source.bin");
        };
        ASSERT_EQ(run.encrypt(true, false, dir / "source.bin", dir / "box.kvx", seams).number, 0);
        EXPECT_TRUE(run.taken.windows);
        EXPECT_GT(run.taken.shape.fetchers, 0u) << "no fetchers ahead of the reader";
        ASSERT_EQ(run.decrypt(true, false, dir / "box.kvx", dir / "back.bin").number, 0);
        const std::string restored = dir.read("back.bin");
        EXPECT_GE(restored.size(), change.least);
        EXPECT_TRUE(restored.size() <= change.held.size() && change.held.compare(0, restored.size(), restored) == 0)
            << "not a prefix of the source";
        EXPECT_TRUE(dir.read("box.kvx") == referenceContainer(restored, "Fenster", false, ""));
    }
}

// A file system that fills up under the run (a small tmpfs, mounted as
// root): both ways end with the runtime stop 101 naming the destination,
// leave nothing, keep the old destination, and give the space back.
TEST(FileWindows, AFullFileSystemIsAStop101ThatLeavesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    ScratchDir dir;
    ASSERT_EQ(::mkdir((dir / "small").c_str(), 0700), 0);
    if (::mount("kavex-test", (dir / "small").c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted here (" << std::strerror(errno) << ")";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir / "small"};
    dir.write("plain.bin", randomText(2 << 20, 41));
    dir.write("small/box.kvx", "the old container");
    const WindowRun run;
    bool haveWindows = false;
    {
        platform::PendingFile probe;
        ASSERT_EQ(probe.open(dir / "small/probe"), 0);
        haveWindows = platform::takesFileWindows(probe.fd());
    }
    for (const bool windows : {true, false}) {
        if (windows && !haveWindows) continue;
        SCOPED_TRACE(windows ? "file windows" : "write()");
        for (const bool cbc : {false, true}) {
            const Stop stop = run.encrypt(windows, cbc, dir / "plain.bin", dir / "small/box.kvx");
            EXPECT_EQ(run.taken.windows, windows && !cbc) << "the other way";
            EXPECT_EQ(stop.number, 101);
            EXPECT_NE(stop.location.find("write destination '" + dir / "small/box.kvx" + "' (No space left on device)"),
                      std::string::npos)
                << stop.location;
            EXPECT_EQ(dir.read("small/box.kvx"), "the old container");
            struct statvfs fs {};
            ASSERT_EQ(::statvfs((dir / "small").c_str(), &fs), 0);
            EXPECT_GE(fs.f_bfree * fs.f_bsize, std::uint64_t{200} << 10) << "the space is given back";
        }
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "small"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"box.kvx"});
    if (!haveWindows)
        GTEST_SKIP() << "tmpfs takes no file windows here (a kernel without MADV_POPULATE_WRITE?): "
                        "the write() way alone ran";
}

// An encryption from an endless pipe to a stream holds its cipher text in a
// temporary until the input ends: it stops at the temporary's bound, or
// where the temporary's file system is full, naming that folder, and the
// temporary goes with the stop (its space given back, nothing sent on).
TEST(StreamTemporary, AnEndlessSourceStopsAtTheBoundOrAFullFolder) {
    ScratchDir dir;
    ASSERT_EQ(::mkdir((dir / "small").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "roomy").c_str(), 0700), 0);
    const bool root = ::geteuid() == 0;
    const bool mounted = root && ::mount("kavex-test", (dir / "small").c_str(), "tmpfs", 0, "size=256k") == 0;
    struct Unmount {
        std::string path;
        bool mounted;
        ~Unmount() {
            if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{dir / "small", mounted};
    KeyBlock key{};
    convertKeyText("k", key.data(), 7);
    const CipherContext cipher(key, fastestEngine());
    const char* before = std::getenv("TMPDIR");
    const std::string kept = before != nullptr ? before : "";
    const struct {
        const char* name;
        std::uint64_t bound;  // 0: as the tool has it
        std::string folder;
        bool needsSmallFileSystem;
        std::string says;
    } rows[] = {
        {"the bound reached", std::uint64_t{1} << 20, dir / "roomy", false,
         "write temporary file for '-' in '" + dir / "roomy" +
             "' (it holds at most 1048576 bytes before the input ends; give the source or the destination as a file)"},
        {"its folder full", 0, dir / "small", true,
         "write temporary file for '-' in '" + dir / "small" + "' (No space left on device)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsSmallFileSystem && !mounted) continue;
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
        RunSeams seams;
        if (row.bound != 0) seams.streamHoldBytes = row.bound;
        ::setenv("TMPDIR", row.folder.c_str(), 1);
        for (const bool cbc : {false, true}) {
            const Stop stop = stopOfRun([&] { encryptFile(cipher, ChainBlock{{}, cbc}, "/dev/zero", "-", seams, out[1]); });
            EXPECT_EQ(stop.number, 101);
            EXPECT_NE(stop.location.find(row.says), std::string::npos) << stop.location;
            char byte = 0;
            EXPECT_EQ(::read(out[0], &byte, 1), -1) << "nothing went into the stream";
            EXPECT_TRUE(std::filesystem::is_empty(row.folder));
            for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code error;
                const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
                EXPECT_NE(target.rfind(row.folder, 0), 0U) << "still open: " << target;
            }
            if (row.needsSmallFileSystem) {
                struct statvfs fs {};
                ASSERT_EQ(::statvfs((dir / "small").c_str(), &fs), 0);
                EXPECT_GE(fs.f_bfree * fs.f_bsize, std::uint64_t{200} << 10) << "the space is given back";
            }
        }
        if (before != nullptr) ::setenv("TMPDIR", kept.c_str(), 1);
        else ::unsetenv("TMPDIR");
        ::close(out[0]);
        ::close(out[1]);
    }
    if (!mounted)
        GTEST_SKIP() << (root ? "no tmpfs could be mounted here" : "mounting a small file system needs root")
                     << ": the bound alone was tried";
}

}  // namespace
}  // namespace kavex::testing
