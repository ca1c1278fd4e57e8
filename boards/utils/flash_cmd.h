#ifndef LUMORA_BOARDS_UTILS_FLASH_CMD_H
#define LUMORA_BOARDS_UTILS_FLASH_CMD_H

// SPI flash programming through the CX3/FX3 controller's vendor requests.
//
// A FlashCmd carries one command set: the request codes and sector sizes of
// one of the board's two flash images. Sector indices count units of
// `sector_size` bytes, erase-sector indices units of `erase_sector_size`
// bytes; both travel in the 16-bit wIndex, so sectors 0..65535 are reachable.
//
// Error counting: the primitives add 1 to the `long&` counter they are given
// for each failure they detect. The writers judge each sector by reading it
// back and add 1 to the caller's `int*` counter for each sector that differs.
//
// A lost board (usb/link_state.h: unplugged, silent, or its flash wedged)
// ends every operation at once: the primitives send nothing more and log
// nothing of their own, and the operation logs one Error line that says what
// happened and how far it got, then returns `board_lost`.
//
// A stop request (usb/stop_request.h) ends the writers before the next erase
// block and the readers before the next sector: the operation logs one Error
// line that names the signal, says how far it got and what the flash holds, and
// returns `stopped`.
//
// Progress: the long operations take an optional Lumora::ProgressObserver.
// Given one, they report the bytes done after each sector and leave out their
// per-sector Info lines ("Write sector"); without one they log as they always
// have.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boards/utils/kept_bytes_guard.h"
#include "log/progress_observer.h"

struct libusb_device_handle;
struct BusyKind;

struct FlashCmd {
    std::uint8_t write_request = 0xC2;
    std::uint8_t read_request = 0xC3;
    std::uint8_t erase_request = 0xC4;
    std::uint8_t status_request = 0xC4;
    std::int32_t sector_size = 256;
    std::int32_t erase_sector_size = 65536;
    std::int32_t test_sector = 700;
    // Told of what a rewrite keeps before it erases the block, and once it is
    // back; unset, nothing is saved. A block whose kept bytes it cannot save is
    // not erased.
    KeptBytesGuard kept_bytes_guard;

    // Result of an operation that ended because its board was lost.
    static constexpr int board_lost = -2;
    // Result of an operation that a stop request ended.
    static constexpr int stopped = -3;
    // wIndex carries 16 bits: sectors 0..65535 of either command set.
    static constexpr long addressable_sectors = 0x10000;

    // Bytes of the addressable sectors: 16 MiB for the controller firmware, 256 MiB for the FPGA.
    std::uint64_t addressable_bytes() const;
    // Appends zeros up to a whole number of sectors, as every image is written.
    void pad_to_whole_sectors(std::vector<unsigned char>& image) const;

    // The controller firmware's set (also what a default FlashCmd holds).
    static FlashCmd fx3_command_set();
    // The FPGA bitstream's set.
    static FlashCmd fpga_command_set();

    // Sector primitives.

    // Polls the status until the flash is ready (true) or a status request
    // fails (false): at once, then with pauses that grow with the time waited
    // (flash_poll_pacing.h). A flash still busy after flash_busy_limit_ms() of
    // polling is wedged: its board is marked lost (false). The primitives'
    // own waits after an erase or a write ask first when the flash is due.
    bool wait_for_status(libusb_device_handle* handle);
    // How a failed read is logged: an Error, or a Warning where the caller
    // recovers from it (a comparison read, whose block is then rewritten).
    enum class ReadFailure { error, warning };
    // `data` always ends with exactly `sector_size` bytes, zero where nothing
    // arrived. True only when the whole sector arrived.
    bool read_sector(libusb_device_handle* handle, int sector, std::vector<unsigned char>& data,
                     long& errors, ReadFailure failure = ReadFailure::error);
    void erase_sector(libusb_device_handle* handle, int erase_sector_index, long& errors);
    // Writes the `sector_size` bytes of `data` at `offset` over an erased sector.
    bool write_sector_over_erased_offset(libusb_device_handle* handle, int sector,
                                         std::vector<unsigned char>& data, unsigned long offset,
                                         long& errors);
    bool write_sector_over_erased(libusb_device_handle* handle, int sector,
                                  std::vector<unsigned char>& data, long& errors);

    // Image writing.

    // The image file for this command set, read once and whole (after `skip`
    // bytes): at most the 65,536 addressable sectors, a larger regular file refused
    // from its size before it is read. Logs why and gives nothing when the file is
    // missing, unreadable, empty, a directory or too large.
    std::optional<std::vector<unsigned char>> read_image_file(const char* path, long skip = 0) const;
    // Writes the file (after `skip` bytes), read by read_image_file, as the
    // in-memory form below does. -1 when the file is refused or the image does
    // not fit in the flash; `board_lost` when the board was lost on the way.
    int flash(libusb_device_handle* handle, const char* path, unsigned long start_sector,
              long last_sector, long skip, int* errors);
    // Pads `image` with zeros to whole sectors, logs its size and writes it
    // through flash_offset_sector, whose result it returns.
    int flash(libusb_device_handle* handle, std::vector<unsigned char> image, unsigned long start_sector,
              long last_sector, int* errors, const Lumora::ProgressObserver* progress = nullptr);
    // Erases, writes and reads back each sector of `data` from `start_sector`
    // (on an erase-sector boundary) up to `last_sector` inclusive, or to the
    // end of the data when `last_sector` is negative. Only those sectors
    // change: where they end inside an erase sector, the rest of it is read
    // (twice) before the erase and written back after it, each sector read
    // back; sectors that read all 0xFF stay erased. -1 when the image would
    // run past the last addressable sector (nothing sent), or when what
    // follows it could not be read (that erase sector is not erased: the
    // flash from it on is unchanged). `board_lost` when the board was lost
    // on the way.
    int flash_offset_sector(libusb_device_handle* handle, std::vector<unsigned char>& data,
                            unsigned long start_sector, long last_sector, int* errors,
                            const Lumora::ProgressObserver* progress = nullptr);

    // How many erase blocks the image's range spans, how many of them a
    // flash_changed_blocks run wrote, and how many of those it wrote without
    // an erase.
    struct ChangedBlocks {
        unsigned long changed = 0;
        unsigned long blocks = 0;
        unsigned long unerased = 0;
    };
    // Pads and logs `image` as flash() does, and writes it from `start_sector`
    // (on an erase-sector boundary), but each erase block is first read as far
    // as it takes to know what it needs: a block that holds the image already
    // is neither erased nor written; a block whose sectors that differ from the
    // image all read 0xFF is not erased, and only those sectors are written
    // (what follows the image there is not touched). Any other block that
    // differs is erased and written as flash_offset_sector writes it, except
    // that its sectors that are all 0xFF in the image are left as the erase
    // leaves them (they are still read back and checked). Every sector of the
    // range is thus compared with the image once it is final. The results of
    // flash_offset_sector; the stop and loss lines count sectors done rather
    // than written.
    int flash_changed_blocks(libusb_device_handle* handle, std::vector<unsigned char> image,
                             unsigned long start_sector, int* errors, ChangedBlocks& blocks,
                             const Lumora::ProgressObserver* progress = nullptr);

    // Checking an image without writing it.

    // Reads back every sector that `image`, padded with zeros to whole sectors
    // as `flash` writes it, covers from `start_sector` on, and compares; read
    // requests only. Logs the padded size ("Size to verify"). Each sector that
    // differs, or did not arrive in full, goes to `differing`, in order. 0; -1
    // when the image would run past the last addressable sector (nothing sent);
    // `board_lost` when the board was lost on the way.
    int verify(libusb_device_handle* handle, std::vector<unsigned char> image, unsigned long start_sector,
               std::vector<long>& differing, const Lumora::ProgressObserver* progress = nullptr);

    // Serial record: places `record` at the first byte of `sector` by rewriting
    // the erase sector that holds it; the rest of that erase sector keeps its
    // contents. -1, with one error counted and nothing erased or written, when
    // the erase sector cannot be read in full or the record does not fit in it;
    // `stopped`, with one error counted and the flash unchanged, when a stop
    // request came before the erase; `board_lost`, with one error counted, when
    // the board was lost on the way. Sectors that hold all 0xFF after the
    // record is placed are left as the erase leaves them, and read back where
    // the record made them so.
    int flash_serial(libusb_device_handle* handle, int* errors, long sector,
                     std::vector<unsigned char> record);
    // The value as two bytes, most significant first.
    int flash_serial(libusb_device_handle* handle, int* errors, long sector, std::uint16_t value);
    // The low 16 bits of a value of any other integer type, through the 16-bit
    // form: flash_serial(handle, &errors, 600, 0xABC) writes 0x0A, 0xBC.
    template <std::integral Value>
        requires(!std::same_as<Value, std::uint16_t>)
    int flash_serial(libusb_device_handle* handle, int* errors, long sector, Value value) {
        return flash_serial(handle, errors, sector, static_cast<std::uint16_t>(value));
    }

    // Other inputs.

    // Two text files of decimal numbers (from their third line on), each
    // number stored as a 32-bit little-endian word: the index words, then the
    // target words, zero-padded to whole sectors.
    int flash_map(libusb_device_handle* handle, long start_sector, const std::string& index_path,
                  const std::string& target_path, int* errors);
    // The file's bytes as they are, zero-padded to whole sectors.
    int flash_calib3d(libusb_device_handle* handle, long start_sector, const std::string& path,
                      int* errors);

    // Self-test on `test_sector` with a counting pattern; each step on its own
    // switch. With the erase, the other sectors of the erase sector are kept as
    // every writer keeps them: read (twice) first, written back after the erase,
    // before the test sector's write. 0; -1 when they could not be read (nothing
    // erased); `stopped` when a stop request came before the erase; `board_lost`.
    int flash_test(libusb_device_handle* handle, int* errors, bool erase, bool write, bool read);

    // Reading back.

    // The reading operations return 0, or `board_lost` with what was read before.
    // Replaces `data` with sectors first..last (inclusive); stops after more than 10 failures.
    int read_sectors(libusb_device_handle* handle, std::vector<unsigned char>& data, int first_sector,
                     long last_sector);
    // Sectors 0..1023.
    int read_sectors(libusb_device_handle* handle, std::vector<unsigned char>& data);
    // Appends sectors from `first_sector` on until one ends in 00 00 or FF FF
    // (that sector included), at most 1000 sectors.
    int read_sectors_until_blank(libusb_device_handle* handle, std::vector<unsigned char>& data,
                                 long first_sector);
    // Sectors 0..1023 into a file.
    int dump_flash_to_file(libusb_device_handle* handle, const char* path);
    // Hexadecimal dump of the first 1000 bytes, 16 a line, as one Trace statement.
    void dump_data(const std::vector<unsigned char>& data);

    // Takes the bytes read, in order; false when it cannot keep them (it says why).
    using ByteSink = std::function<bool(const unsigned char* data, std::size_t size)>;
    // The first `size` bytes of the flash, sector by sector from sector 0, each
    // handed to `keep` only once it arrived in full (the last one cut at
    // `size`). Logs the size ("Size to read"). 0 when every byte was read and
    // kept; -1 when `size` is 0 or more than addressable_bytes() (nothing
    // sent), when a sector did not arrive in full, or when `keep` refused;
    // `board_lost` when the board was lost on the way. Reading stops at the
    // first failure.
    int read_flash(libusb_device_handle* handle, std::uint64_t size, const ByteSink& keep,
                   const Lumora::ProgressObserver* progress = nullptr);

private:
    // wait_for_status after a request of `kind` (null: asking at once, learning nothing).
    bool wait_for_status(libusb_device_handle* handle, const BusyKind* kind);
    // The erase or the sector write of this command set.
    BusyKind erase_busy() const;
    BusyKind write_busy() const;

    // How a writer reports its sector writes: the image writers with a "Write
    // sector" line (left out where a progress observer shows the writing); the
    // serial record in terms of its own, without that line, a refused write a
    // Warning after which the status is still awaited.
    enum class WriteReport { logged, left_out, serial_record };
    // write_sector_over_erased_offset, reporting as `report` says.
    bool write_erased_sector(libusb_device_handle* handle, int sector, std::vector<unsigned char>& data,
                             unsigned long offset, long& errors, WriteReport report);
    // Writes one sector of `data` over its erased sector and reads it back:
    // "Bad flash" and one error in `errors` when it differs. False when the
    // board was lost on the way. What failed first goes to `failure`, if it is empty.
    bool write_checked_sector(libusb_device_handle* handle, int sector, std::vector<unsigned char>& data,
                              unsigned long offset, long& operation_errors, int* errors, WriteReport report,
                              std::string& failure);
    // read_back_checked, saying in `failure` (if it is empty) why the sector did not check.
    bool checked_read_back(libusb_device_handle* handle, int sector, const std::vector<unsigned char>& data,
                           unsigned long offset, long& operation_errors, int* errors, std::string& failure);
    // The status wait after an erase or a write. When retries are allowed, a
    // status request that failed is asked again until the flash is ready, so
    // that nothing is sent to a flash that may still be busy.
    bool await_ready(libusb_device_handle* handle, const BusyKind& kind);
    // Before a retry: the status asked until the flash is ready (a request
    // that fails asked again, at most as often as a step is retried). False
    // when the board is lost or the flash does not answer ready.
    bool settle(libusb_device_handle* handle);
    // Whether retry `retry` of `what`, which failed as `failure`, may start:
    // usb::retry_warning, then its Warning line, then settle.
    bool may_try_again(libusb_device_handle* handle, int retry, const std::string& what,
                       const std::string& failure);

    // The one way every writer changes an erase block. What the writer does not
    // change is kept: read twice before the erase (a damaged answer would
    // otherwise be written back and verify as if it were right), then written
    // back, except where it read all 0xFF, which the erase leaves as it was. A
    // stop request is honoured before the block is touched, never between its
    // erase and its writes; each sector written is read back.
    enum class SectorPart {
        keep,   // holds what it held
        fresh,  // takes the writer's bytes: written and read back
        check,  // takes the writer's all-0xFF bytes: left as the erase leaves it, and read back
        leave,  // not the rewrite's to touch (the writer's own step, or the image already there)
    };
    struct BlockRewrite {
        long first_sector = 0;          // the block's first sector
        std::vector<SectorPart> parts;  // one per sector of the block, in order
        // False: the block is known blank where it takes the writer's bytes, and it is not erased.
        bool erase = true;
        // The writer's bytes of the block's sector i at data_offset + i * sector_size.
        std::vector<unsigned char>* data = nullptr;
        std::size_t data_offset = 0;
        WriteReport report = WriteReport::logged;
        // Changes what is kept, once it is read, before it is written back (the serial record).
        // A sector it leaves all 0xFF that did not read so is read back after the erase.
        std::function<void(std::vector<unsigned char>& kept)> patch;
        // Told the bytes of `data` done after each of the writer's sectors.
        const Lumora::ProgressObserver* progress = nullptr;
        // The tries the block has had already (--retries): an unerased block's own.
        int tries_before = 0;
    };
    struct RewriteEnd {
        enum class How { done, unreadable, unsteady, unsaved, stopped, board_lost };
        How how = How::done;
        // board_lost: where; `kept_read` when it was lost before the block was touched.
        long sector = 0;
        SectorPart part = SectorPart::keep;
        bool kept_read = false;
        std::string unsaved_because = {};  // unsaved: the guard's reason
        // done: the block was erased (a block meant to be written without an
        // erase is erased when a retry of it rewrites it whole).
        bool erased = false;
    };
    // The erase block from `first_sector` with every sector kept, to be erased
    // and written back as the logged image writers write.
    BlockRewrite kept_block(long first_sector) const;
    // Reads the kept sectors of `block` into `kept`, each at its place in the
    // block's bytes (`erase_sector_size` of them).
    RewriteEnd read_kept_sectors(libusb_device_handle* handle, const BlockRewrite& block,
                                 std::vector<unsigned char>& kept);
    // Hands the kept sectors of `block` that hold anything but 0xFF to the
    // guard, when there is one and they are; `guarded` then says they were saved.
    RewriteEnd save_kept_bytes(const BlockRewrite& block, const std::vector<unsigned char>& kept, bool& guarded);
    // read_kept_sectors, tried again as often as retries allow when a read fails
    // or the two reads differ.
    RewriteEnd read_kept_block(libusb_device_handle* handle, const BlockRewrite& block,
                               std::vector<unsigned char>& kept);
    RewriteEnd rewrite_block(libusb_device_handle* handle, const BlockRewrite& block, long& operation_errors,
                             int* errors);
    // One try at the block once what it keeps is in memory (`kept`, and
    // `as_read` before the patch): the erase, then each sector written or
    // checked. `bad` gets the sectors that did not read back as they should;
    // `failure` what went wrong first (empty when nothing did).
    struct BlockTry {
        RewriteEnd end;
        std::vector<long> bad;
        std::string failure;
        // Every kept sector written back and read back as it was.
        bool kept_back = false;
    };
    BlockTry write_block_once(libusb_device_handle* handle, const BlockRewrite& block,
                              std::vector<unsigned char>& kept, const std::vector<unsigned char>& as_read,
                              long& operation_errors);
    // The block erased and written from memory, again as often as retries allow
    // while a try fails (what it keeps is never read again after an erase); the
    // sectors of the last try that did not read back count in `errors`;
    // `kept_back` says whether that try put every kept sector back.
    RewriteEnd write_block_from_memory(libusb_device_handle* handle, const BlockRewrite& block,
                                       std::vector<unsigned char>& kept, const std::vector<unsigned char>& as_read,
                                       long& operation_errors, int* errors, bool& kept_back);
    // An unerased block whose try `retry` failed, as a block to keep, erase and
    // write whole: what it did not write is kept.
    static BlockRewrite erased_rewrite(const BlockRewrite& block, int retry);

    struct ImageWrite;
    // flash_offset_sector, with `changed` set: flash_changed_blocks.
    int write_image(libusb_device_handle* handle, std::vector<unsigned char>& data, unsigned long start_sector,
                    long last_sector, int* errors, const Lumora::ProgressObserver* progress,
                    ChangedBlocks* changed);
    // One erase block of an image: what lies past the image in the block is
    // kept, the block erased and the image's sectors written, all in one go,
    // so that a run stopped between blocks leaves each wholly old or new.
    int flash_block(libusb_device_handle* handle, ImageWrite& write, unsigned long first);
    // What the image asks of the erase block that starts at its sector `first`:
    // erased and written, or (`erase` false) only its sectors in
    // `blank_to_write` written.
    BlockRewrite image_block(ImageWrite& write, unsigned long first, bool erase,
                             const std::vector<bool>& blank_to_write) const;
};

#endif
