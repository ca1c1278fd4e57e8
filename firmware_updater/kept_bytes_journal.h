#ifndef LUMORA_FIRMWARE_UPDATER_KEPT_BYTES_JOURNAL_H
#define LUMORA_FIRMWARE_UPDATER_KEPT_BYTES_JOURNAL_H

// A journal of kept bytes: the sectors of one erase block that a rewrite had
// to keep (what follows an image there, the rest of the serial record's
// block), saved before the block is erased and removed once they are back.
// Whoever finds one left after a crash, a kill or a lost board puts them back
// with --restore.
//
// The file, version 1: text lines, each "key value", in this order, then the
// bytes, then the checksum line:
//
//   lumora_cx3_updater kept bytes journal 1
//   flash FPGA                      (or firmware)
//   sector-size 4096                (that flash's: 4096, or 256)
//   sectors 597 598 599 600         (ascending, all in one 64 KiB erase block)
//   port 2-1                        (as --list and --port write it)
//   board HOLM                      (the device table's name)
//   written 2027-01-01T11:05:22Z    (UTC)
//   data 16384                      (sector-size times the number of sectors)
//   <the sectors' bytes, in the order listed>
//   crc32 1a2b3c4d                  (of every byte before this line)

#include <string>
#include <variant>
#include <vector>

#include "firmware_updater/operation.h"

struct KeptBytesJournal {
    FlashImage flash = FlashImage::none;
    long sector_size = 0;
    std::vector<long> sectors;
    std::string port;
    std::string board;
    std::string written;
    std::vector<unsigned char> data;  // sector_size bytes per sector, in the order of `sectors`
};

// The file's bytes.
std::vector<unsigned char> encode_journal(const KeptBytesJournal& journal);

// The journal a file's bytes hold, or why they hold none (a sentence without
// its subject: "its checksum does not match its contents").
std::variant<KeptBytesJournal, std::string> decode_journal(const std::vector<unsigned char>& bytes);

// The bytes of the journal file at `path`, checked whole; or why there is none
// to use: missing, a symbolic link (never followed), not a regular file,
// empty, too large, or bytes that decode_journal refuses.
std::variant<std::vector<unsigned char>, std::string> read_journal_file(const std::string& path);

// The bytes journal.sectors[index] is to hold: an offset into journal.data.
std::size_t offset_of_sector(const KeptBytesJournal& journal, std::size_t index);

#endif
