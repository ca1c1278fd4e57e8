#include "firmware_updater/board_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

class BoardLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumora-lock-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ::setenv("LUMORA_LOCK_DIR", pattern, 1);
    }
    void TearDown() override {
        ::unsetenv("LUMORA_LOCK_DIR");
        std::filesystem::remove_all(folder_);
    }

    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

// Runs `body` in a child process and returns its exit status.
template <typename Body>
int in_child(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(BoardLockTest, OneHolderPerPortUntilItLetsGo) {
    {
        LockAttempt first = lock_board("1-1.2");
        ASSERT_EQ(first.error, 0);
        EXPECT_TRUE(first.lock.held());
        EXPECT_EQ(first.file, folder() + "/lumora_cx3_updater.1-1.2.lock");

        const LockAttempt second = lock_board("1-1.2");
        EXPECT_EQ(second.error, EWOULDBLOCK);
        EXPECT_FALSE(second.lock.held());
        EXPECT_EQ(in_child([] { return lock_board("1-1.2").error == EWOULDBLOCK ? 0 : 1; }), 0)
            << "another process is refused too";

        EXPECT_TRUE(lock_board("1-1.3").lock.held()) << "another port is another board";
    }
    EXPECT_TRUE(lock_board("1-1.2").lock.held());
}

TEST_F(BoardLockTest, AKilledHolderLeavesNoStaleLock) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const LockAttempt attempt = lock_board("2-4");
        const char held = attempt.lock.held() ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(held, 'y');
    EXPECT_EQ(lock_board("2-4").error, EWOULDBLOCK);

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(lock_board("2-4").lock.held());
}

// As in /run/lock: a sticky folder everyone may write to, and each user with
// the umask of their own. A user who has the board through the udev rule may
// lock it after root did, and root after that user.
TEST_F(BoardLockTest, UsersTakeTurnsInASharedStickyFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    ASSERT_EQ(::chmod(folder().c_str(), 01777), 0);
    const uid_t user = 65534;
    const mode_t umask_before = ::umask(077);
    EXPECT_TRUE(lock_board("3-1").lock.held());
    EXPECT_EQ(in_child([&] { return ::setuid(user) == 0 && lock_board("3-1").lock.held() ? 0 : 1; }), 0);
    EXPECT_EQ(in_child([&] { return ::setuid(user) == 0 && lock_board("3-2").lock.held() ? 0 : 1; }), 0);
    EXPECT_TRUE(lock_board("3-2").lock.held());
    ::umask(umask_before);
}

TEST_F(BoardLockTest, AFolderThatIsNotThereIsAnError) {
    ::setenv("LUMORA_LOCK_DIR", (folder() + "/missing").c_str(), 1);
    const LockAttempt attempt = lock_board("1-1");
    EXPECT_EQ(attempt.error, ENOENT);
    EXPECT_FALSE(attempt.lock.held());
}

TEST(LockFolder, IsRunLockUnlessTheEnvironmentSaysOtherwise) {
    ::unsetenv("LUMORA_LOCK_DIR");
    EXPECT_EQ(lock_folder(), "/run/lock");
    ::setenv("LUMORA_LOCK_DIR", "", 1);
    EXPECT_EQ(lock_folder(), "/run/lock");
    ::setenv("LUMORA_LOCK_DIR", "/tmp/locks", 1);
    EXPECT_EQ(lock_folder(), "/tmp/locks");
    ::unsetenv("LUMORA_LOCK_DIR");
}

}  // namespace
