// Digests that tell the contents a sector had from what it holds now. They
// are not cryptographic: the record that keeps them is authenticated as a
// whole (drive_record.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavex {

std::uint64_t digest64(const std::uint8_t* data, std::size_t size);

// The unit the record keeps a digest of: storage writes at least this much
// whole, so a sector torn by a power cut is old or new in each piece.
constexpr std::size_t pieceBytes = 512;

// One piece, fast: four independent multiply-rotate lanes, mixed at the end.
std::uint64_t pieceDigest(const std::uint8_t* piece);

}  // namespace kavex
