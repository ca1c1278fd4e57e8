/*
 * Reads an image file whole into memory, or says why it cannot. The path is first judged by
 * `stat`, then opened through ReadOnlyFile and judged again by `fstat`, so that the descriptor
 * being read has the last word. A reading loop gathers the bytes up to one past the expected
 * count, and that count is checked once the loop ends. Refusals travel back as ImageFileError
 * values, which a separate function turns into a sentence.
 */
#include "boards/utils/image_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "boards/utils/read_only_file.h"

namespace {

using ImageOrError = std::variant<std::vector<unsigned char>, ImageFileError>;

// Rounds up to a multiple of `unit`: 5001 in units of 4096 gives 9096 / 4096 = 2 units, so 8192. A
// unit of 0 or 1 leaves the size as it is, which also avoids dividing by zero.
std::size_t round_up(std::size_t size, std::size_t unit) {
    return unit <= 1 ? size : (size + unit - 1) / unit * unit;
}

// Appends the file's bytes until its end, at most `cap` + 1 of them: one byte
// more than expected is enough to know that there are too many. Returns the
// errno of a failed read, 0 otherwise.
int read_at_most(int fd, std::size_t cap, std::vector<unsigned char>& bytes) {
    unsigned char chunk[65536];
    while (bytes.size() <= cap) {
        // With a cap of 5000 and 5000 bytes held, this still asks for 1 more: only then does a
        // read of 0 prove the end.
        const std::size_t wanted = std::min(sizeof chunk, cap + 1 - bytes.size());
        const ssize_t got = ::read(fd, chunk, wanted);
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            if (errno == EINTR) {
                // A signal came before any data did, so the same read is simply tried again.
                continue;
            }
            return errno;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return 0;
}

ImageOrError read_open_file(const ReadOnlyFile& file, std::size_t max_bytes, std::size_t unit) {
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) {
        return ImageFileError{ImageFileProblem::cannot_stat, errno, max_bytes};
    }
    const bool regular = S_ISREG(status.st_mode);
    const auto size = static_cast<std::size_t>(status.st_size);
    // Checked again on the descriptor: since the `stat` the file may have grown or been replaced
    // by another.
    if (regular && size > max_bytes) {
        return ImageFileError{ImageFileProblem::too_large, 0, max_bytes};
    }
    // A regular file says how much is coming; anything else may bring up to the limit.
    const std::size_t cap = regular ? size : max_bytes;
    std::vector<unsigned char> bytes;
    // The extra byte is the one that proves a file too long; with room for it, no insert has to
    // reallocate.
    bytes.reserve(round_up(cap + 1, unit));
    if (const int error = read_at_most(file.fd(), cap, bytes); error != 0) {
        return ImageFileError{ImageFileProblem::read_failed, error, max_bytes};
    }
    if (regular) {
        struct stat after {};
        // A short count means that the file shrank, one byte too many that it grew. The second
        // `fstat` catches a size that changed after the last read.
        if (bytes.size() != size || ::fstat(file.fd(), &after) != 0 || after.st_size != status.st_size) {
            return ImageFileError{ImageFileProblem::changed_while_read, 0, max_bytes};
        }
    } else if (bytes.size() > max_bytes) {
        return ImageFileError{ImageFileProblem::too_large, 0, max_bytes};
    }
    if (bytes.empty()) {
        return ImageFileError{ImageFileProblem::empty, 0, max_bytes};
    }
    return bytes;
}

}  // namespace

ImageOrError read_image_file(const std::string& path, std::size_t max_bytes, std::size_t unit) {
    // The size decides before the file is opened: a file too large for its
    // target is refused without a byte of it read.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return ImageFileError{ImageFileProblem::cannot_stat, errno, max_bytes};
    }
    if (S_ISDIR(status.st_mode)) {
        return ImageFileError{ImageFileProblem::is_directory, 0, max_bytes};
    }
    if (S_ISREG(status.st_mode) && static_cast<std::size_t>(status.st_size) > max_bytes) {
        return ImageFileError{ImageFileProblem::too_large, 0, max_bytes};
    }
    const ReadOnlyFile file(path.c_str());
    if (!file.is_open()) {
        // errno is still the one from `open`, as the constructor makes no other call when that
        // fails.
        return ImageFileError{ImageFileProblem::cannot_open, errno, max_bytes};
    }
    try {
        return read_open_file(file, max_bytes, unit);
    } catch (const std::bad_alloc&) {
        return ImageFileError{ImageFileProblem::out_of_memory, 0, max_bytes};
    }
}

std::string describe_image_file_error(const std::string& path, const ImageFileError& error) {
    const std::string reason = error.error_number != 0 ? std::strerror(error.error_number) : "";
    switch (error.problem) {
    case ImageFileProblem::cannot_stat:
    case ImageFileProblem::cannot_open: return "Cannot open " + path + ": " + reason;
    case ImageFileProblem::is_directory: return "Cannot read " + path + ": it is a directory";
    case ImageFileProblem::too_large:
        return "Cannot read " + path + ": it is larger than " + std::to_string(error.max_bytes) + " bytes";
    case ImageFileProblem::read_failed: return "Cannot read " + path + ": " + reason;
    case ImageFileProblem::empty: return "Cannot read " + path + ": it holds no byte";
    case ImageFileProblem::changed_while_read: return "File changed size while it was read: " + path;
    case ImageFileProblem::out_of_memory: return "Cannot read " + path + ": not enough memory";
    }
    // Serves only values outside the enumerators, as each of those returns above.
    return "Cannot read " + path;
}
