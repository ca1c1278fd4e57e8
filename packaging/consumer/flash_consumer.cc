// The installed header comes first, so that it has to compile on its own.
#include "boards/utils/flash_cmd.h"

#include <cstdio>
#include <vector>

int main() {
    FlashCmd firmware = FlashCmd::fx3_command_set();
    const FlashCmd fpga = FlashCmd::fpga_command_set();
    // Reaches the log library behind the flash library: its link must resolve.
    firmware.dump_data(std::vector<unsigned char>(16, 0xA5));
    std::printf("firmware: requests %02x %02x %02x, sector %d bytes\n", firmware.write_request,
                firmware.read_request, firmware.erase_request, firmware.sector_size);
    std::printf("fpga: requests %02x %02x %02x, sector %d bytes\n", fpga.write_request, fpga.read_request,
                fpga.erase_request, fpga.sector_size);
    return 0;
}
