#include "firmware_updater/board_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Plain files stand for the boards' device nodes: flock and the permission
// checks of open treat a usbfs node like any other file.
class BoardLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumora-lock-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(::chmod(pattern, 0755), 0) << "other users reach the nodes, as in /dev";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // A node of `mode` belonging to `user`, as udev leaves it.
    std::string node(const std::string& name, mode_t mode = 0660, uid_t user = 0) const {
        const std::string path = folder_ + "/" + name;
        std::ofstream{path};
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        if (user != 0) {
            EXPECT_EQ(::chown(path.c_str(), user, static_cast<gid_t>(-1)), 0);
        }
        return path;
    }

    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

constexpr uid_t nobody = 65534;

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

// Drops root's groups too: they would open a node of group root.
bool become(uid_t user) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0;
}

// The lock error `user` gets on `path`, as a child exit status (0: held).
int lock_error_as(uid_t user, const std::string& path) {
    return in_child([&] { return become(user) ? lock_board(path).error : 255; });
}

TEST_F(BoardLockTest, OneHolderPerNodeUntilItLetsGo) {
    const std::string board = node("001");
    const std::string other_board = node("002");
    {
        LockAttempt first = lock_board(board);
        ASSERT_EQ(first.error, 0);
        EXPECT_TRUE(first.lock.held());

        const LockAttempt second = lock_board(board);
        EXPECT_EQ(second.error, EWOULDBLOCK);
        EXPECT_FALSE(second.lock.held());
        EXPECT_EQ(in_child([&] { return lock_board(board).error == EWOULDBLOCK ? 0 : 1; }), 0)
            << "another process is refused too";

        EXPECT_TRUE(lock_board(other_board).lock.held()) << "another node is another board";
    }
    EXPECT_TRUE(lock_board(board).lock.held());
}

TEST_F(BoardLockTest, AKilledHolderLeavesNoStaleLock) {
    const std::string board = node("004");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const LockAttempt attempt = lock_board(board);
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
    EXPECT_EQ(lock_board(board).error, EWOULDBLOCK);

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(lock_board(board).lock.held());
}

// The node of the operator (whom the udev rule gives it) and the node of a
// board left to root: the operator takes turns with root on their own board;
// on root's board they can neither take the lock nor, opening the node for
// reading as any program may try, stand in root's way.
TEST_F(BoardLockTest, OnlyUsersWhoMayOpenTheNodeTakeOrBlockTheLock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const std::string operators_board = node("005", 0660, nobody);
    const std::string roots_board = node("006", 0660);
    EXPECT_EQ(lock_error_as(nobody, operators_board), 0);
    {
        const LockAttempt root_holds = lock_board(operators_board);
        ASSERT_TRUE(root_holds.lock.held());
        EXPECT_EQ(lock_error_as(nobody, operators_board), EWOULDBLOCK);
    }

    EXPECT_EQ(lock_error_as(nobody, roots_board), EACCES);
    const int blocked = in_child([&] {
        if (!become(nobody)) {
            return 255;
        }
        const int fd = ::open(roots_board.c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    });
    EXPECT_EQ(blocked, 0);
    EXPECT_TRUE(lock_board(roots_board).lock.held());
}

// A user who may read the node but not write it may not use the board: the
// lock asks for the access libusb needs.
TEST_F(BoardLockTest, ANodeOthersMayOnlyReadIsNotTheirsToLock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    EXPECT_EQ(lock_error_as(nobody, node("007", 0644)), EACCES);
}

TEST_F(BoardLockTest, ANodeThatIsNotThereIsAnError) {
    const LockAttempt attempt = lock_board(folder() + "/missing");
    EXPECT_EQ(attempt.error, ENOENT);
    EXPECT_FALSE(attempt.lock.held());
}

TEST(UsbfsNode, IsNamedAfterBusAndAddressAsUdevNamesIt) {
    EXPECT_EQ(usbfs_node(1, 5), "/dev/bus/usb/001/005");
    EXPECT_EQ(usbfs_node(12, 127), "/dev/bus/usb/012/127");
    EXPECT_EQ(usbfs_node(255, 1), "/dev/bus/usb/255/001");
}

}  // namespace
