#include "boards/utils/boot_loader_lines.h"

#include <cstdio>

namespace {

thread_local BootLoaderLines* kept = nullptr;

}  // namespace

BootLoaderLines::BootLoaderLines(bool also_print) : also_print_(also_print), outer_(kept) { kept = this; }

BootLoaderLines::~BootLoaderLines() { kept = outer_; }

// As puts writes it: the line and a newline, in stdout's own buffering.
void print_boot_loader_line(const std::string& line) {
    if (kept != nullptr) {
        kept->lines_.push_back(line);
        if (!kept->also_print_) {
            return;
        }
    }
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}
