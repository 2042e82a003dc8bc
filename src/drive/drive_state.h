// What a drive shows of its own state, read only: a FAT volume keeps plain
// text at places its boot sector gives (the start of each FAT copy, FAT32's
// FSInfo sector and backup boot sector), and a sector that is all zero can
// only be plain, while one that decrypts to all zero can only be encrypted.
// Looked at as they stand and as this run's key, mode and start value
// would decrypt them, these places tell a plain drive from one encrypted
// with this key, from one partly encrypted, and from neither. So a run whose
// record is lost, or that was never started, cannot transform a drive a
// second time.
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

namespace kavex {

enum class Seen : std::uint8_t { plain, encrypted, neither };

// No encrypted sector is all zero: such a sector can only be plain.
bool allZero(const std::uint8_t* data, std::size_t size);

struct Finding {
    std::uint64_t sector = 0;
    Seen seen = Seen::neither;
    std::string what;  // "the start of FAT 1", "an all-zero sector", ...
};

// The places of known plain text, then up to `probes` sectors spread over
// the data area (those only when they are or decrypt to all zero). Sectors
// for which `skip` is true are not looked at. A failed read is a stop.
std::vector<Finding> examineDrive(const Drive& drive, const CipherContext& cipher, const ChainBlock& start,
                                  const std::function<bool(std::uint64_t)>& skip = {}, std::size_t probes = 64);

struct DriveVerdict {
    enum class Kind {
        plain,      // plain evidence only
        encrypted,  // encrypted with this key, mode and start value, and nothing else
        partly,     // plain and encrypted places both
        unclear,    // a place of known plain text is neither (another key, or damaged)
    } kind = Kind::unclear;
    bool anyPlain = false;
    bool anyEncrypted = false;
};

DriveVerdict judge(const std::vector<Finding>& findings);

// The findings as the user reads them, at most `most` of each kind.
std::string describe(const std::vector<Finding>& findings, std::size_t most = 3);

// The first finding that contradicts `encryptedAt` (true: the sector should
// be encrypted with this key, false: plain; nothing: either may be).
std::optional<Finding> contradiction(const std::vector<Finding>& findings,
                                     const std::function<std::optional<bool>(std::uint64_t)>& encryptedAt);

}  // namespace kavex
