/*
 * Checks read_image_file against real files, pipes, a device and a socket, comparing the bytes
 * returned or the exact sentence of the refusal. The fixture gives each test a fresh temporary
 * folder and deletes it afterwards, so file names can repeat between tests. Contents come from a
 * computed pattern, and a helper folds reading and describing into one string, which lets most
 * refusals be checked in a single comparison.
 */
#include "boards/utils/image_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "image_file_XXXXXX";
        // `mkdtemp` overwrites the six X in place, so it needs a writable string, and folder_ can
        // be set only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    std::string file(const std::string& name, const Bytes& bytes) const {
        // The temporary stream dies at the end of this statement, which flushes and closes the
        // file before its path is handed out.
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }

private:
    std::string folder_;
};

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Gives 1, 8, 15 and so on. As 7 and 256 share no factor, the values repeat only after 256
        // bytes, so a byte dropped or shifted shows up in the comparison.
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    return bytes;
}

// The refusal, with the sentence that reports it.
std::string refusal(const std::string& path, std::size_t max_bytes) {
    const auto result = read_image_file(path, max_bytes);
    const auto* error = std::get_if<ImageFileError>(&result);
    // An unexpected success becomes a text too, so the comparison in the test fails and shows it.
    return error == nullptr ? "accepted" : describe_image_file_error(path, *error);
}

// The limit is inclusive: 5000 bytes against a limit of 5000 must pass.
TEST_F(ImageFileTest, ReadsTheWholeFileUpToExactlyTheLimit) {
    const Bytes contents = pattern(5000);
    const auto result = read_image_file(file("image.bin", contents), 5000);
    ASSERT_TRUE(std::holds_alternative<Bytes>(result));
    EXPECT_EQ(std::get<Bytes>(result), contents);
}

// The writers pad the image to whole sectors: that must not move it.
TEST_F(ImageFileTest, RoomToPadToWholeUnitsIsReservedOnce) {
    auto result = read_image_file(file("image.bin", pattern(5000)), 1 << 20, 4096);
    ASSERT_TRUE(std::holds_alternative<Bytes>(result));
    Bytes& image = std::get<Bytes>(result);
    const unsigned char* before = image.data();
    // The reader reserved 5001 rounded up to 4096s, which is 8192, so growing to that size must
    // keep the same storage.
    image.resize(8192, 0);
    EXPECT_EQ(image.data(), before);
}

TEST_F(ImageFileTest, OneByteOverTheLimitIsRefused) {
    const std::string over = file("over.bin", pattern(5001));
    EXPECT_EQ(refusal(over, 5000), "Cannot read " + over + ": it is larger than 5000 bytes");
}

// Refused from its size: reading 300 MB would take seconds and the memory.
TEST_F(ImageFileTest, HugeSparseFileIsRefusedFromItsSize) {
    const std::string huge = path("huge.bin");
    {
        std::ofstream create(huge);
    }
    // `truncate` sets the length without writing any data, so the file is large in size only.
    ASSERT_EQ(::truncate(huge.c_str(), 300L * 1000 * 1000), 0);
    EXPECT_EQ(refusal(huge, 16 << 20), "Cannot read " + huge + ": it is larger than 16777216 bytes");
}

// The device is not a regular file, so its size says nothing and the limit becomes the cap. Reads
// of 65536 and 34465 bytes make 100001, one too many, and end the loop.
TEST_F(ImageFileTest, EndlessDeviceIsReadOneBytePastTheLimitOnly) {
    EXPECT_EQ(refusal("/dev/zero", 100000), "Cannot read /dev/zero: it is larger than 100000 bytes");
}

TEST_F(ImageFileTest, PipeIsReadToItsEnd) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const Bytes contents = pattern(3000);
    // The bytes fit in the pipe's buffer, so this write returns although nobody is reading yet.
    ASSERT_EQ(::write(ends[1], contents.data(), contents.size()), 3000);
    ::close(ends[1]);
    // Linux's /proc gives the pipe a path that can be opened. The write end has to be closed by
    // now, or the reader would wait for more data instead of finding the end.
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(ends[0]);

    const auto result = read_image_file(pipe_path, 3000);
    ::close(ends[0]);
    ASSERT_TRUE(std::holds_alternative<Bytes>(result)) << refusal(pipe_path, 3000);
    EXPECT_EQ(std::get<Bytes>(result), contents);
}

TEST_F(ImageFileTest, PipeLongerThanTheLimitIsRefused) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], pattern(3001).data(), 3001), 3001);
    ::close(ends[1]);
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(ends[0]);
    // The read end stays open until after this call, because the path exists only as long as the
    // descriptor does.
    EXPECT_EQ(refusal(pipe_path, 3000), "Cannot read " + pipe_path + ": it is larger than 3000 bytes");
    ::close(ends[0]);
}

TEST_F(ImageFileTest, EachUnusableFileIsRefusedWithItsReason) {
    const std::string missing = path("missing.bin");
    const std::string empty = file("empty.bin", {});
    const std::string folder = path("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // This one already fails in `stat`, whose sentence is the same as that of a failed `open`.
    EXPECT_EQ(refusal(missing, 100), "Cannot open " + missing + ": No such file or directory");
    EXPECT_EQ(refusal(empty, 100), "Cannot read " + empty + ": it holds no byte");
    EXPECT_EQ(refusal(folder, 100), "Cannot read " + folder + ": it is a directory");
    // Nobody writes to it: it must read as empty, not wait for a writer.
    EXPECT_EQ(refusal(fifo, 100), "Cannot read " + fifo + ": it holds no byte");
}

TEST_F(ImageFileTest, SocketCannotBeOpened) {
    const std::string socket_path = path("socket");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and its last byte is left out of the copy, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    // Binding creates the socket's entry in the folder. `stat` accepts it as neither directory nor
    // regular file, which leaves the refusal to `open`.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    const auto result = read_image_file(socket_path, 100);
    ::close(fd);
    ASSERT_TRUE(std::holds_alternative<ImageFileError>(result));
    EXPECT_EQ(std::get<ImageFileError>(result).problem, ImageFileProblem::cannot_open);
}

}  // namespace
