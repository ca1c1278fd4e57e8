// Writes the demo's sample inputs into a folder: an FPGA bitstream, a larger
// one that takes a second or two to flash, a 1 MiB one for the flash at a
// chip's own speed, a controller firmware image and a valid FX3 boot image;
// and for the station's bench (scripts/bench_station.sh) a 256 KiB firmware
// that is a valid boot image too, so that a board boots it from its flash.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pseudo_random(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(seed >> 24);
    }
    return bytes;
}

void append_word(Bytes& image, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        image.push_back(static_cast<unsigned char>(word >> shift));
    }
}

struct Section {
    std::uint32_t address;
    std::uint32_t words;
};

// The sections and an end record whose checksum is the sum of every data word.
Bytes boot_image(std::initializer_list<Section> sections) {
    Bytes image = {'C', 'Y', 0x00, 0xB0};
    std::uint32_t sum = 0;
    for (const Section& section : sections) {
        append_word(image, section.words);
        append_word(image, section.address);
        for (std::uint32_t i = 0; i < section.words; ++i) {
            const std::uint32_t word = section.address ^ (i * 0x9E3779B9u);
            append_word(image, word);
            sum += word;
        }
    }
    append_word(image, 0);
    append_word(image, 0x40000000);
    append_word(image, sum);
    return image;
}

bool write(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const bool written = write(folder + "/fpga.bit", pseudo_random(70000, 1)) &&
                         write(folder + "/fpga-4m.bit", pseudo_random(4 << 20, 3)) &&
                         write(folder + "/fpga-1m.bit", pseudo_random(1 << 20, 4)) &&
                         write(folder + "/firmware.img", pseudo_random(6000, 2)) &&
                         write(folder + "/boot.img", boot_image({{0x40000000, 600}, {0x40003000, 100}})) &&
                         // 4 bytes of header, 8 of section record, 12 of end record: 256 KiB.
                         write(folder + "/firmware-256k.img", boot_image({{0x40000000, 65530}}));
    if (!written) {
        std::fprintf(stderr, "cannot write the samples into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
