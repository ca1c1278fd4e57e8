/*
 * Checks sha256_hex against fixed published digests, then against the sha256sum program, which
 * hashes files holding the same generated bytes.
 */
#include "firmware_updater/sha256.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/virtual_board/board_files.h"
#include "testing/virtual_board/run_process.h"

namespace {

std::string sha256_of(const std::string& text) {
    return sha256_hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// FIPS 180-4's examples (and the NIST vectors of the empty and the million-byte message).
TEST(Sha256, GivesTheStandardsDigests) {
    EXPECT_EQ(sha256_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
                        "rsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    EXPECT_EQ(sha256_of(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length around the block and padding boundaries, as sha256sum (coreutils) gives them.
TEST(Sha256, AgreesWithSha256sumAtEveryPaddingBoundary) {
    char pattern[] = "/tmp/lumora-sha256-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // A block is 64 bytes and the padding adds at least 9, a marker byte and an 8-byte length. So
    // 55 bytes still fit one block (55 + 9 = 64) and 56 need a second; 119 and 120 are the same
    // step from two blocks to three.
    const std::vector<std::size_t> sizes = {1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4096, 70001};
    std::vector<std::string> command = {"sha256sum"};
    std::vector<std::string> ours;
    std::uint32_t seed = 7;
    for (const std::size_t size : sizes) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& byte : bytes) {
            // The fixed start gives the same bytes on every run. The top byte is taken because the
            // low bits of such a generator repeat after few steps.
            seed = seed * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(seed >> 24);
        }
        command.push_back(folder + "/" + std::to_string(size));
        ASSERT_TRUE(virtual_board::write_file(command.back(), bytes));
        // sha256sum prints the digest, two spaces and the name as given, one line per file in
        // argument order, so the lines can be compared one to one.
        ours.push_back(sha256_hex(bytes.data(), bytes.size()) + "  " + command.back());
    }
    const auto result = virtual_board::run_process(command, std::chrono::seconds(30));
    std::filesystem::remove_all(folder);
    EXPECT_EQ(virtual_board::lines_of(result.out), ours);
}

}  // namespace
