#include "boards/utils/fx3_ram_loader.h"

#include <cstdio>
#include <string>

#include "library_uses.h"

bool use_boot_loader_library(std::ostringstream& log) {
    log.str("");
    // A file that cannot be read is refused before any request: -2.
    const int result = LoadApplicativeFirmwareToFx3RAM::download_to_ram(nullptr, "/nonexistent/boot.img");
    std::printf("boot loader: largest image %d bytes, missing file gives %d\n",
                LoadApplicativeFirmwareToFx3RAM::max_image_size, result);
    return result == -2 && log.str().rfind("[HAL][ERROR] ", 0) == 0;
}
