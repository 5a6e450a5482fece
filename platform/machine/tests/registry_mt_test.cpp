// Several writers on one registry database: processes (one of them killed
// while it writes) and threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/text.h"
#include "machine/registry.h"

extern char** environ;

namespace machine::registry {
namespace {

// Set only in the environment of a spawned child. It turns a second run of this same test binary
// into a writer process.
constexpr char kWriterEnv[] = "ZX_REGISTRY_TEST_WRITER";
constexpr char16_t kKeyPath[] = u"MACHINE\\SOFTWARE\\Writers";

// Every writer and reader gets the key through this call, so whichever comes first makes it and
// the rest get the existing one. The id 0 stands for failure; the writer process turns it into
// exit code 3.
KeyId writers_key(Store& s) {
    CreateOptions o;
    o.create_intermediate = true;
    KeyId k = 0;
    if (s.create(s.root(), kKeyPath, o, &k, nullptr) != STATUS_SUCCESS) return 0;
    return k;
}

// The index is the only thing that varies under one prefix, so writers with different prefixes
// never touch the same value: "a" and 7 give a7, "b" and 7 give b7.
std::u16string value_name(const std::string& prefix, uint32_t i) {
    return base::to_u16(prefix + std::to_string(i));
}

// The writer process: "<db>|<report fd>|<name prefix>|<count, 0 = until killed>".
// Writes REG_DWORD values prefix0, prefix1, ... and reports each index
// through the pipe once the write returned success.
int run_writer_if_asked() {
    const char* spec = std::getenv(kWriterEnv);
    if (!spec) return 0;
    std::string s(spec);
    // A spec such as "/tmp/d/registry.db|5|a|2000" splits into the path, descriptor 5, prefix "a"
    // and count 2000. Neither the path nor the prefix may contain a bar.
    size_t a = s.find('|'), b = s.find('|', a + 1), c = s.find('|', b + 1);
    std::string db = s.substr(0, a);
    int fd = std::stoi(s.substr(a + 1, b - a - 1));
    std::string prefix = s.substr(b + 1, c - b - 1);
    uint32_t count = static_cast<uint32_t>(std::stoul(s.substr(c + 1)));
    try {
        auto store = Store::open_file(db);
        KeyId k = writers_key(*store);
        if (!k) _exit(3);
        for (uint32_t i = 0; count == 0 || i < count; ++i) {
            // Each failure has its own exit code, so the parent's check of the exit status tells a
            // refused write (2) from a missing key (3), a broken pipe write (4) or an exception
            // (5).
            if (store->set_value(k, value_name(prefix, i), REG_DWORD, &i, sizeof i) != STATUS_SUCCESS) _exit(2);
            // The report must follow the successful write: the parent takes each index it receives
            // as a promise that the value is stored. Four bytes go through a pipe in one piece, so
            // a kill cannot leave half an index.
            if (write(fd, &i, sizeof i) != sizeof i) _exit(4);
        }
    } catch (...) {
        _exit(5);
    }
    // Leaving with _exit skips static destructors and keeps the child from ever reaching main,
    // where it would run the tests itself.
    _exit(0);
}
// Initialising this constant runs the check before main. In the ordinary test process the variable
// is unset, the function returns 0 and the tests go on.
[[maybe_unused]] const int writer_ran = run_writer_if_asked();

class WritersTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zxregmt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        db_ = (dir_ / "registry.db").string();
        Store::open_file(db_);  // create the database before the writers race for it
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Starts a writer process; returns its pid and the read end of its report pipe.
    pid_t spawn_writer(const std::string& prefix, uint32_t count, int* report) {
        // Both ends are inherited by the child, which learns the number of its write end from the
        // spec string.
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        std::string spec = std::string(kWriterEnv) + "=" + db_ + "|" + std::to_string(p[1]) + "|" + prefix + "|" +
                           std::to_string(count);
        // The array only points into spec and the current environment, so both must stay alive and
        // unmoved until posix_spawn returns. The null entry ends the list.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(spec.data());
        env.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        char* argv[] = {self.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
        // While the parent held this end open, read_reports would never see the end of the pipe.
        // Closing it here also keeps a writer spawned later from inheriting it.
        close(p[1]);
        *report = p[0];
        return pid;
    }

    // Reads reported indices until n were read or the pipe closes.
    static void read_reports(int fd, std::vector<uint32_t>* out, size_t n = SIZE_MAX) {
        // The limit counts what the vector already holds, so a second call on the same vector goes
        // on where the first stopped. End of file, an error or a short read ends the loop.
        uint32_t i;
        while (out->size() < n && read(fd, &i, sizeof i) == sizeof i) out->push_back(i);
    }

    std::filesystem::path dir_;
    std::string db_;
};

TEST_F(WritersTest, KilledWriterLosesNoCommittedValue) {
    int fd;
    pid_t pid = spawn_writer("v", 0, &fd);
    std::vector<uint32_t> reported;
    // Waiting for 500 reports shows that the endless writer is in full swing, so the kill lands
    // among its writes.
    read_reports(fd, &reported, 500);
    ASSERT_EQ(reported.size(), 500u) << "the writer stopped early";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Reports still in the pipe outlive their sender, and the read ends once the dead writer's end
    // is closed. A value may have been stored without being reported; the test makes no claim
    // about that one.
    read_reports(fd, &reported);  // what it reported before it died
    close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A writer that had left by itself with an error code would fail here, so the test cannot pass
    // without a real kill.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto store = Store::open_file(db_);
    KeyId k = writers_key(*store);
    for (uint32_t i : reported) {
        Value v;
        ASSERT_EQ(store->query_value(k, value_name("v", i), &v), STATUS_SUCCESS) << "lost v" << i;
        ASSERT_EQ(v.data.size(), 4u);
        uint32_t got;
        std::memcpy(&got, v.data.data(), 4);
        EXPECT_EQ(got, i);
    }
}

TEST_F(WritersTest, TwoWriterProcessesLoseNothing) {
    constexpr uint32_t kEach = 2000;
    int fa, fb;
    pid_t a = spawn_writer("a", kEach, &fa);
    pid_t b = spawn_writer("b", kEach, &fb);
    std::vector<uint32_t> ra, rb;
    // Each pipe has its own reader, so neither writer waits on a full pipe while the other is
    // being read. Both readers end when their writer exits.
    std::thread t([&] { read_reports(fb, &rb); });
    read_reports(fa, &ra);
    t.join();
    close(fa);
    close(fb);
    for (pid_t p : {a, b}) {
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(ra.size(), kEach);
    EXPECT_EQ(rb.size(), kEach);

    auto store = Store::open_file(db_);
    KeyId k = writers_key(*store);
    KeyInfo info;
    ASSERT_EQ(store->query_key(k, &info), STATUS_SUCCESS);
    // The prefixes keep the names apart, so 2 * 2000 = 4000 values must be there; a smaller count
    // means that one process undid a write of the other.
    EXPECT_EQ(info.values, 2 * kEach);
    for (const char* prefix : {"a", "b"})
        for (uint32_t i = 0; i < kEach; ++i) {
            Value v;
            ASSERT_EQ(store->query_value(k, value_name(prefix, i), &v), STATUS_SUCCESS) << prefix << i;
        }
}

TEST_F(WritersTest, ThreadsOnSharedAndSeparateConnections) {
    auto shared = Store::open_file(db_);
    auto own = Store::open_file(db_);
    constexpr uint32_t kEach = 500;
    auto work = [](Store* s, const char* prefix) {
        KeyId k = writers_key(*s);
        for (uint32_t i = 0; i < kEach; ++i) {
            // A failed assertion in here ends only this thread's function. The count after the
            // joins then comes out short as well.
            ASSERT_EQ(s->set_value(k, value_name(prefix, i), REG_DWORD, &i, 4), STATUS_SUCCESS);
            Value v;
            ASSERT_EQ(s->query_value(k, value_name(prefix, i), &v), STATUS_SUCCESS);
        }
    };
    // Two threads share one connection and the third has its own on the same file, which tests
    // locking inside a Store and between two of them at once.
    std::thread t1(work, shared.get(), "s1-"), t2(work, shared.get(), "s2-"), t3(work, own.get(), "o-");
    t1.join();
    t2.join();
    t3.join();
    KeyId k = writers_key(*shared);
    KeyInfo info;
    ASSERT_EQ(shared->query_key(k, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.values, 3 * kEach);
}

// Openers racing to make a missing store all open the one that was made,
// whole, and leave no half-made file behind.
TEST(FreshStore, OpenersRacingToMakeItAllGetTheSameStore) {
    char tmpl[] = "/tmp/zxregmt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl, db = dir / "registry.db";
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // The results start as failures, so a thread that throws before its create cannot pass for a
    // success. Each thread writes only its own element, and the joins come before the reads.
    std::vector<NTSTATUS> results(kThreads, STATUS_UNSUCCESSFUL);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            try {
                auto s = Store::open_file(db);
                KeyId k;
                CreateOptions o;
                // Intermediate keys are not asked for, so this succeeds only if MACHINE\SOFTWARE
                // is already there: an opener that got a half-made store would fail.
                results[i] = s->create(s->root(), u"MACHINE\\SOFTWARE\\T" + base::to_u16(std::to_string(i)), o, &k,
                                       nullptr);
            } catch (const RegistryError& e) {
                ADD_FAILURE() << e.what();
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], STATUS_SUCCESS) << i;
    auto s = Store::open_file(db);
    KeyId software;
    ASSERT_EQ(s->open(s->root(), u"MACHINE\\SOFTWARE", &software), STATUS_SUCCESS);
    KeyInfo info;
    ASSERT_EQ(s->query_key(software, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.subkeys, 1u + kThreads);  // Classes and the threads' keys
    s.reset();
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace machine::registry
