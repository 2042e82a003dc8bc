// What a drive shows of its own state, read only. A FAT volume keeps plain
// text and structure at places its boot sector gives: the start of each FAT
// copy, FAT32's FSInfo sector and backup boot sector, the FAT itself (entries
// in range, end-of-chain marks), the root directory and every directory that
// it leads to (32-byte entries of a known shape); and a sector that is all
// zero can only be plain, while one that decrypts to all zero can only be
// encrypted. Looked at as they stand and as this run's key, mode and start
// value would decrypt them, these places tell a plain drive from one
// encrypted with this key, from one partly encrypted, and from neither; how
// far over the volume they reach says where nothing shows either form. So a
// run whose record is lost, or that was never started, cannot transform a
// drive a second time unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "cipher/context.h"
#include "drive/drive.h"
#include "drive/witness.h"

namespace kavex {

enum class Seen : std::uint8_t { plain, encrypted, neither };

// No encrypted sector is all zero: such a sector can only be plain.
bool allZero(const std::uint8_t* data, std::size_t size);

struct Finding {
    std::uint64_t sector = 0;
    Seen seen = Seen::neither;
    std::string what;  // "the start of FAT 1", "an all-zero sector", ...
    // A data sector that decrypts to all zero in a cluster that a FAT sector
    // showing itself plain gives to a file: the file's own bytes (a container
    // made with this key, say) explain it as well as a run would.
    bool inPlainFile = false;
};

struct Examination {
    // The places of known plain text (plain, encrypted or neither), then
    // every other sector that showed a form (plain or encrypted only).
    std::vector<Finding> findings;
    // With CBC: whether sector 1's first block, the only one a start value
    // alone decides, showed this start value, and whether it showed another
    // one (the rest of sector 1 decrypts to all zero, its first block not).
    bool startChecked = false;
    bool otherStart = false;
    // Where a FAT start is neither plain nor this run's: the mode under
    // which this key decrypts it as a FAT start ("with -cbc", ...), if any.
    std::string otherMode;
    // The pieces the probes are spread over: evidence reaches the volume's
    // end when the last piece holds a sector that showed a form.
    std::uint64_t probeGrid = 1;
    // The first clusters of the directories found, breadth first.
    std::vector<std::uint64_t> directories;
};

// Looks at the volume: the places of known plain text, the FAT copies whole,
// the root directory and the first cluster of up to `maxDirectories`
// directories it leads to, sector 1 and the sectors at every boundary of the
// grid of `regionSectors` (where a killed run leaves its first mark), one
// sector in the middle of every piece of the probe grid (at least 64 pieces)
// and 64 more spread over the data area. A failed read is a stop.
Examination examineDrive(const Drive& drive, const CipherContext& cipher, const ChainBlock& start,
                         std::uint64_t regionSectors, std::size_t maxDirectories = witnessDirectories);

struct DriveVerdict {
    enum class Kind {
        plain,      // plain evidence only
        encrypted,  // encrypted with this key, mode and start value, and nothing else
        partly,     // plain and encrypted places both
        unclear,    // a place of known plain text is neither (another key, or damaged)
    } kind = Kind::unclear;
    bool anyPlain = false;
    bool anyEncrypted = false;
    // Every encrypted finding lies in a file of a plain FAT (Finding).
    bool encryptedInPlainFilesOnly = false;
    // The last sector that showed a form (0: none did).
    std::uint64_t reach = 0;
};

DriveVerdict judge(const std::vector<Finding>& findings);

// The findings as the user reads them, at most `most` of each kind.
std::string describe(const std::vector<Finding>& findings, std::size_t most = 3);

// "a, b and c", as the messages list things.
std::string listed(const std::vector<std::string>& items);

// The first finding that contradicts `encryptedAt` (true: the sector should
// be encrypted with this key, false: plain; nothing: either may be).
std::optional<Finding> contradiction(const std::vector<Finding>& findings,
                                     const std::function<std::optional<bool>(std::uint64_t)>& encryptedAt);

// The shape tests, for the tests: a FAT sector (entries `firstEntry` on)
// whose entries are all free, in range, bad or end of chain, where chance
// would pass random bytes at most once in 2^64; a directory sector of
// entries of the shape every FAT driver writes.
enum class ShapeTest : std::uint8_t { passes, fails, tooWeak };
ShapeTest fatSectorShape(const std::uint8_t* sector, const FatGeometry& g, std::uint64_t index);
bool directorySectorShape(const std::uint8_t* sector, std::size_t size);

}  // namespace kavex
