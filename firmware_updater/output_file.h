#ifndef LUMORA_FIRMWARE_UPDATER_OUTPUT_FILE_H
#define LUMORA_FIRMWARE_UPDATER_OUTPUT_FILE_H

// A file that is written whole or not at all. Its bytes go to a temporary file
// beside it (same folder, so same file system), which takes the file's name
// only once complete: the rename replaces a file of that name in one step.
// Until then the file's name shows what it showed before, and an output file
// destroyed before it is committed takes its temporary file with it.

#include <cstddef>
#include <optional>
#include <string>

class OutputFile {
public:
    // Logs why and gives nothing when the file cannot be written there: the
    // folder is missing or not writable, or the name is taken by something
    // other than a regular file (a directory, a device).
    static std::optional<OutputFile> create(const std::string& path);
    // The same for its owner only (mode 0600), and quiet: why it cannot be
    // written goes to `failure` (until the output is gone), for the caller's own line.
    static std::optional<OutputFile> create_private(const std::string& path, std::string& failure);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless the output was committed.
    ~OutputFile();

    // Appends the bytes; logs why and returns false when they cannot be written.
    bool write(const unsigned char* data, std::size_t size);
    // Puts the bytes on disk and gives the file its name, and puts the name on
    // disk too (the folder); logs why and returns false when it cannot (the
    // temporary file is then gone too).
    bool commit();

    const std::string& path() const { return path_; }

private:
    OutputFile(std::string path, std::string temporary, int fd, std::string* failure);
    static std::optional<OutputFile> create(const std::string& path, std::string* failure);
    void discard();
    // Logged, or kept in failure_.
    void report(const std::string& reason) const;
    void forced_stop_removes(const std::string& path) const;

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    std::string* failure_ = nullptr;
};

#endif
