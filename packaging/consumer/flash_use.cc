/*
 * Prints the request codes of both flash command sets and checks the log line and the sector size
 * of the FPGA one.
 */
#include "boards/utils/flash_cmd.h"

#include <cstdio>
#include <vector>

#include "library_uses.h"

bool use_flash_library(std::ostringstream& log) {
    const FlashCmd firmware = FlashCmd::fx3_command_set();
    FlashCmd fpga = FlashCmd::fpga_command_set();
    std::printf("flash: firmware requests %02x %02x %02x, sector %d bytes; fpga requests %02x %02x %02x, sector %d bytes\n",
                firmware.write_request, firmware.read_request, firmware.erase_request, firmware.sector_size,
                fpga.write_request, fpga.read_request, fpga.erase_request, fpga.sector_size);
    // The comparison below is with the whole text, so lines of earlier checks have to go first.
    log.str("");
    fpga.dump_data(std::vector<unsigned char>(4, 0xA5));
    // A hardware-layer Trace statement: it went through the log library.
    return log.str() == "[HAL][TRACE] 0 : a5 a5  a5  a5  \n" && fpga.sector_size == 4096;
}
