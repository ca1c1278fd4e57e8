#ifndef LUMORA_BOARDS_UTILS_IMAGE_FILE_H
#define LUMORA_BOARDS_UTILS_IMAGE_FILE_H

// The one way an image file (flash image, boot image, calibration data) is
// read: once, whole, and never past what its target can hold, so that the
// bytes checked are the bytes sent and no file can exhaust the memory.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

enum class ImageFileProblem {
    cannot_stat,
    is_directory,
    too_large,
    cannot_open,
    read_failed,
    empty,
    changed_while_read,
    out_of_memory,
};

struct ImageFileError {
    ImageFileProblem problem;
    int error_number = 0;       // errno of the call that failed, 0 when none did
    std::size_t max_bytes = 0;  // the limit the file was read against
};

// The whole file, at most `max_bytes`. A regular file larger than that is refused
// from its size, before it is read; a pipe or a device is read up to one byte past
// the limit. The buffer is reserved once, rounded up to whole `unit`s so that the
// caller can pad the image to whole sectors in place. A FIFO without a writer reads
// as empty instead of blocking.
std::variant<std::vector<unsigned char>, ImageFileError> read_image_file(const std::string& path,
                                                                         std::size_t max_bytes,
                                                                         std::size_t unit = 1);

// One sentence that names the file and says what is wrong with it.
std::string describe_image_file_error(const std::string& path, const ImageFileError& error);

#endif
