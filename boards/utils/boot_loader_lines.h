#ifndef LUMORA_BOARDS_UTILS_BOOT_LOADER_LINES_H
#define LUMORA_BOARDS_UTILS_BOOT_LOADER_LINES_H

// The RAM download's own lines, outside the log: on standard output, where
// scripts have always read them. A thread that keeps them (a
// BootLoaderLines alive on it) gets each line in its list, and on standard
// output only when it asked for that too.

#include <string>
#include <vector>

void print_boot_loader_line(const std::string& line);

class BootLoaderLines {
public:
    explicit BootLoaderLines(bool also_print);
    ~BootLoaderLines();
    BootLoaderLines(const BootLoaderLines&) = delete;
    BootLoaderLines& operator=(const BootLoaderLines&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }

private:
    friend void print_boot_loader_line(const std::string& line);
    bool also_print_;
    std::vector<std::string> lines_;
    BootLoaderLines* outer_;
};

#endif
