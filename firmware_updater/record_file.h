#ifndef LUMORA_FIRMWARE_UPDATER_RECORD_FILE_H
#define LUMORA_FIRMWARE_UPDATER_RECORD_FILE_H

// --record FILE: a station's log of every board it served. Each result is
// appended as one line, written whole with one write() under an exclusive
// lock of the file and put on disk before the next: several runs, and the
// boards of one run, append to one file without ever tearing a line.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class RecordFile {
public:
    // Opened for appending (created when missing, as any new file); logs why
    // and gives nothing when it cannot be: its folder is missing, it is a
    // directory or other than a regular file, or it may not be written.
    static std::optional<RecordFile> open(const std::string& path);

    RecordFile(RecordFile&& other) noexcept;
    RecordFile& operator=(RecordFile&& other) noexcept;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    ~RecordFile();

    // Logs why and returns false when the line could not be written whole.
    bool append(const nlohmann::ordered_json& object) const;

private:
    RecordFile(std::string path, int fd);

    std::string path_;
    int fd_ = -1;
};

#endif
