#include "drive/drive_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drive/digest.h"
#include "drive/witness.h"
#include "platform/bytes.h"
#include "platform/descriptor.h"
#include "platform/drive_target.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/private_folder.h"
#include "platform/secret_memory.h"
#include "platform/stop.h"
#include "platform/storage.h"

namespace kavex {

using platform::WorkBuffer;

namespace {

constexpr char fileMagic[8] = {'K', 'A', 'V', 'E', 'X', 'R', 'E', 'C'};
constexpr char slotMagic[8] = {'K', 'A', 'V', 'E', 'X', 'S', 'L', 'T'};
constexpr std::uint32_t version = 3;
constexpr std::size_t fileHeaderBytes = 4096;
constexpr std::size_t slotHeaderBytes = 256;
constexpr std::size_t macAt = slotHeaderBytes - 8;
// A region of at most 1 GiB: a slot of at most 16 MiB of digests.
constexpr std::uint64_t maxRegionBytes = std::uint64_t{1} << 30;
// Groups of the witness: the reserved sectors, up to four FATs, the root
// directory and the directories.
constexpr std::size_t maxWitnessGroups = 7;
// Where the directories' clusters are folded into a slot's MAC, apart from
// the region's pieces.
constexpr std::uint64_t directoriesAt = std::uint64_t{1} << 62;
// And the bytes under the seal, in words after the directories.
constexpr std::uint64_t sealCoverAt = std::uint64_t{1} << 61;
constexpr std::size_t sealCoverWords = sealBytes / 8;

// Little-endian fields one after the other, through the platform's word access.
class Writer {
public:
    explicit Writer(std::uint8_t* p) : p_(p) {}
    void u8(std::uint8_t v) { p_[at_++] = v; }
    void u32(std::uint32_t v) { platform::store32(take(4), v); }
    void u64(std::uint64_t v) { platform::store64(take(8), v); }
    void block(const Block& b) { std::memcpy(take(8), b.data(), 8); }
    void bytes(const void* b, std::size_t n) { std::memcpy(take(n), b, n); }

private:
    // Moves on first and returns the old position. There is no bounds check here or in Reader: the
    // caller must provide a buffer that holds the fields, and must limit counts read from a file
    // before using them.
    std::uint8_t* take(std::size_t n) {
        at_ += n;
        return p_ + at_ - n;
    }
    std::uint8_t* p_;
    std::size_t at_ = 0;
};

class Reader {
public:
    explicit Reader(const std::uint8_t* p) : p_(p) {}
    std::uint8_t u8() { return p_[at_++]; }
    std::uint32_t u32() { return platform::load32(take(4)); }
    std::uint64_t u64() { return platform::load64(take(8)); }
    Block block() {
        Block b;
        std::memcpy(b.data(), take(8), 8);
        return b;
    }
    // Consumes the n bytes whether or not they match, so the fields after it stay aligned.
    bool same(const void* b, std::size_t n) { return std::memcmp(take(n), b, n) == 0; }

private:
    const std::uint8_t* take(std::size_t n) {
        at_ += n;
        return p_ + at_ - n;
    }
    const std::uint8_t* p_;
    std::size_t at_ = 0;
};

void writeVolume(Writer& w, const DriveIdentity& v) {
    w.u64(v.sectorZeroDigest);
    w.u64(v.totalSectors);
    w.u32(v.sectorSize);
}

// The three fields are read before the comparison, since a short-circuited && would leave the
// reader in the middle of the identity. The order must be that of writeVolume, 20 bytes in all.
bool sameVolume(Reader& r, const DriveIdentity& v) {
    const std::uint64_t digest = r.u64();
    const std::uint64_t total = r.u64();
    const std::uint32_t size = r.u32();
    return digest == v.sectorZeroDigest && total == v.totalSectors && size == v.sectorSize;
}

std::uint64_t piecesOf(std::uint64_t sectors, std::uint32_t sectorSize) { return sectors * sectorSize / pieceBytes; }

// A CBC-MAC under `cipher` of `size` bytes (a multiple of 8).
Block cbcMac(const CipherContext& cipher, const std::uint8_t* data, std::size_t size) {
    // The cipher works in place, so it gets a copy and the caller's bytes stay as they are.
    WorkBuffer copy(size);
    std::memcpy(copy.data(), data, size);
    // Chaining starts from a zero block, and the last ciphertext block left in the chain is the
    // result.
    ChainBlock chain{Block{}, true};
    cipher.encrypt(copy.data(), size / 8, chain);
    return chain.value;
}

// Makes an 8-byte value from the run's cipher, mode, start value and volume. The direction is left
// out on purpose of use: encryption and decryption with the same settings get the same value, so
// the opposite command can read the record and undo the run.
Block derived(const CipherContext& cipher, const char (&label)[9], const ChainBlock& start,
              const DriveIdentity& volume) {
    // The fields take 44 bytes (8 label, 4 mode and padding, 4 version, 8 start value, 20 volume),
    // and the last 4 stay zero to complete six blocks. The length is fixed, so inputs of different
    // lengths cannot be confused under the CBC-MAC.
    std::uint8_t text[48] = {};
    Writer w(text);
    w.bytes(label, 8);
    w.u8(start.cbc ? 1 : 0);
    w.u8(0);
    w.u8(0);
    w.u8(0);
    w.u32(version);
    w.block(start.value);
    writeVolume(w, volume);
    return cbcMac(cipher, text, sizeof text);
}

// The fields of a slot's header, the MAC left out.
void encodeHeader(const DriveRecordState& s, const DriveIdentity& volume, const Block& check, std::uint64_t sequence,
                  std::uint8_t* header) {
    std::memset(header, 0, slotHeaderBytes);
    Writer w(header);
    w.bytes(slotMagic, sizeof slotMagic);
    w.u64(sequence);
    writeVolume(w, volume);
    w.u64(s.regionSectors);
    w.u8(s.direction == Direction::encryption ? 'e' : 'd');
    w.u8(s.cbc ? 1 : 0);
    w.block(check);
    w.u64(s.lo);
    w.u64(s.hi);
    w.block(s.edgeAtHi[0]);
    w.block(s.edgeAtHi[1]);
    w.u8(static_cast<std::uint8_t>(s.op));
    w.u64(s.start);
    w.u64(s.count);
    w.block(s.edge[0]);
    w.block(s.edge[1]);
    w.u64(s.ahead);
    w.u64(s.aheadDigest);
    w.u64(s.sums.size());
    w.u64(s.directories.size());
    // The fields up to and including this count take 152 bytes. With 7 groups of 8 bytes the
    // header ends at 208, clear of the MAC at 248. A new field or a higher group limit must keep
    // to that room.
    w.u8(static_cast<std::uint8_t>(s.witness.size()));
    for (const Block& tag : s.witness) w.block(tag);
}

// The MAC's fold of a slot's body: the region's digests, then the
// directories' clusters.
Block bodyTag(const RecordKey& key, const DriveRecordState& s) {
    Block tag{};
    key.foldSums(s.sums.data(), s.sums.size(), 0, tag);
    key.foldSums(s.directories.data(), s.directories.size(), directoriesAt, tag);
    std::uint64_t cover[sealCoverWords];
    for (std::size_t i = 0; i < sealCoverWords; ++i) cover[i] = platform::load64(s.sealCover.data() + 8 * i);
    key.foldSums(cover, sealCoverWords, sealCoverAt, tag);
    return tag;
}

// invalid means no slot of this volume, such as a hole; otherKey means the check value differs;
// damaged means the check value fits but a count, the MAC or the operation does not.
enum class SlotIs { invalid, otherKey, damaged, ours };

SlotIs decodeSlot(const std::uint8_t* slot, std::size_t slotSize, const DriveIdentity& volume, const RecordKey& key,
                  DriveRecordState& s, std::uint64_t& sequence) {
    Reader r(slot);
    if (!r.same(slotMagic, sizeof slotMagic)) return SlotIs::invalid;
    sequence = r.u64();
    if (!sameVolume(r, volume)) return SlotIs::invalid;
    s.regionSectors = r.u64();
    s.direction = r.u8() == 'e' ? Direction::encryption : Direction::decryption;
    s.cbc = r.u8() == 1;
    const Block check = r.block();
    s.lo = r.u64();
    s.hi = r.u64();
    s.edgeAtHi[0] = r.block();
    s.edgeAtHi[1] = r.block();
    const std::uint8_t op = r.u8();
    s.op = op <= static_cast<std::uint8_t>(RegionOp::extendBottom) ? static_cast<RegionOp>(op) : RegionOp::none;
    s.start = r.u64();
    s.count = r.u64();
    s.edge[0] = r.block();
    s.edge[1] = r.block();
    s.ahead = r.u64();
    s.aheadDigest = r.u64();
    const std::uint64_t sums = r.u64();
    const std::uint64_t directories = r.u64();
    const std::size_t groups = r.u8();
    if (check != key.check()) return SlotIs::otherKey;
    if (sums > (slotSize - slotHeaderBytes) / 8 || directories > witnessDirectories ||
        sums + directories + sealCoverWords > (slotSize - slotHeaderBytes) / 8 || groups > maxWitnessGroups)
        return SlotIs::damaged;
    s.witness.resize(groups);
    for (Block& tag : s.witness) tag = r.block();
    s.sums.resize(sums);
    s.directories.resize(directories);
    Reader body(slot + slotHeaderBytes);
    for (auto& v : s.sums) v = body.u64();
    for (auto& v : s.directories) v = body.u64();
    for (std::size_t i = 0; i < sealCoverWords; ++i) platform::store64(s.sealCover.data() + 8 * i, body.u64());
    const Block tag = bodyTag(key, s);
    Block stored;
    std::memcpy(stored.data(), slot + macAt, 8);
    if (key.mac(slot, macAt, tag) != stored) return SlotIs::damaged;
    return op > static_cast<std::uint8_t>(RegionOp::extendBottom) ? SlotIs::damaged : SlotIs::ours;
}

// The file header: what the record is of, and the target it was made on.
constexpr std::size_t maxTargetPath = fileHeaderBytes - 128;

// This header carries no MAC. Its region size is checked later against the one inside an
// authenticated slot, and its target serves to recognise a copy of the drive.
void encodeFileHeader(std::uint8_t* header, const DriveIdentity& volume, std::uint64_t regionSectors,
                      const Drive& drive) {
    std::memset(header, 0, fileHeaderBytes);
    Writer w(header);
    w.bytes(fileMagic, sizeof fileMagic);
    w.u32(version);
    writeVolume(w, volume);
    w.u64(regionSectors);
    w.u64(drive.targetDevice());
    w.u64(drive.targetInode());
    const std::string& path = drive.path();
    const std::size_t n = std::min(path.size(), maxTargetPath);
    w.u32(static_cast<std::uint32_t>(n));
    w.bytes(path.data(), n);
}

struct RecordedTarget {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string path;
};

// The region size of a header of this volume, 0 when it is none (or its
// regions are larger than any run makes).
std::uint64_t decodeFileHeader(const std::uint8_t* header, const DriveIdentity& volume, RecordedTarget& target) {
    Reader r(header);
    if (!r.same(fileMagic, sizeof fileMagic) || r.u32() != version || !sameVolume(r, volume)) return 0;
    const std::uint64_t regionSectors = r.u64();
    // Divided, not multiplied: a product past 2^64 would wrap to a small size.
    if (regionSectors == 0 || regionSectors > maxRegionBytes / std::max(volume.sectorSize, std::uint32_t{1})) return 0;
    target.device = r.u64();
    target.inode = r.u64();
    const std::uint32_t n = r.u32();
    if (n > maxTargetPath) return 0;
    target.path.assign(reinterpret_cast<const char*>(header) + 8 + 4 + 20 + 8 + 8 + 8 + 4, n);
    return regionSectors;
}

// Whether the target a record was made on is still there under its name and
// still holds `volume` (its sector 0 unchanged at the same place, or
// sealed by the run).
bool stillHolds(const RecordedTarget& target, const DriveIdentity& volume, std::uint64_t base) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    platform::Descriptor fd;
    if (target.path.empty() || platform::identifyTarget(target.path, device, inode, fd) != 0) return false;
    if (device != target.device || inode != target.inode) return false;
    std::uint8_t sector[512];
    return platform::readAt(fd.get(), sector, sizeof sector, base) == 0 &&
           bootDigest(sector) == volume.sectorZeroDigest;
}

// The newest of a record's two slots of `size` bytes each, of which `got`
// bytes were read, into `loaded`; none where no slot is whole.
DriveRecord::Found newestSlot(const std::uint8_t* slots, std::size_t got, std::uint64_t size,
                              std::uint64_t regionSectors, const DriveIdentity& volume, const RecordKey& key,
                              DriveRecord::Loaded& loaded) {
    DriveRecord::Found found = DriveRecord::Found::none;
    for (std::uint64_t k = 0; k < 2; ++k) {
        if (got < (k + 1) * size) break;
        DriveRecordState slot;
        std::uint64_t sequence = 0;
        const SlotIs is = decodeSlot(slots + k * size, size, volume, key, slot, sequence);
        if (is == SlotIs::ours && slot.regionSectors == regionSectors &&
            (found != DriveRecord::Found::ours || sequence > loaded.place.sequence)) {
            found = DriveRecord::Found::ours;
            loaded.state = std::move(slot);
            loaded.place.sequence = sequence;
        } else if (is == SlotIs::damaged && found != DriveRecord::Found::ours) {
            found = DriveRecord::Found::damaged;
        } else if (is == SlotIs::otherKey && found == DriveRecord::Found::none) {
            found = DriveRecord::Found::otherKey;
            loaded.state = std::move(slot);
        }
    }
    // A file whose slots are all spoilt is a first record torn by a crash
    // only when it never got past its rename, which it cannot.
    if (found == DriveRecord::Found::none) loaded.why = "it holds no whole slot";
    return found == DriveRecord::Found::none ? DriveRecord::Found::unusable : found;
}

}  // namespace

RecordKey::RecordKey(const CipherContext& cipher, const ChainBlock& start, const DriveIdentity& volume) {
    // The MAC runs under a key of its own, derived from the drive's cipher, and the local copy is
    // wiped once the context is built.
    Block macKey = derived(cipher, "KAVEXMAC", start, volume);
    mac_ = std::make_unique<CipherContext>(macKey, cipher.engine());
    platform::wipe(macKey.data(), macKey.size());
    // A different label gives a value unrelated in use to the MAC key, because this one is stored
    // readable in each slot header.
    check_ = derived(cipher, "KAVEXCHK", start, volume);
}

RecordKey::~RecordKey() = default;

// XORs into `tag` without clearing it, so several lists can be folded into one tag; the caller
// sets it to zero first. An empty list leaves it unchanged.
void RecordKey::foldSums(const std::uint64_t* sums, std::size_t n, std::uint64_t first, Block& tag) const {
    // Each digest is masked by the encryption of its position, then
    // encrypted: the XOR of the results moves with any digest, any position
    // and any swap, and cannot be steered without the key.
    constexpr std::size_t chunk = 4096;
    WorkBuffer work(chunk * 8);
    for (std::size_t done = 0; done < n; done += chunk) {
        const std::size_t m = std::min(chunk, n - done);
        // Positions run on across chunks, so the chunk size has no effect on the tag: 5000 digests
        // are done as 4096 and 904, and the second chunk starts at first + 4096.
        for (std::size_t i = 0; i < m; ++i) platform::store64(work.data() + 8 * i, first + done + i);
        ChainBlock ecb;
        mac_->encrypt(work.data(), m, ecb);
        for (std::size_t i = 0; i < m; ++i)
            platform::store64(work.data() + 8 * i, platform::load64(work.data() + 8 * i) ^ sums[done + i]);
        mac_->encrypt(work.data(), m, ecb);
        for (std::size_t i = 0; i < m; ++i)
            for (int b = 0; b < 8; ++b) tag[b] ^= work.data()[8 * i + b];
    }
}

// Joins the header's CBC-MAC with the body's tag and encrypts the XOR once more, so that a change
// in the body tag does not show directly in the stored MAC. `size` must be a multiple of 8.
Block RecordKey::mac(const std::uint8_t* header, std::size_t size, const Block& sumsTag) const {
    Block out = cbcMac(*mac_, header, size);
    for (int b = 0; b < 8; ++b) out[b] ^= sumsTag[b];
    ChainBlock ecb;
    mac_->encrypt(out.data(), 1, ecb);
    return out;
}

// New records go here. A relative XDG_STATE_HOME is ignored, an absolute one wins even for root,
// and without HOME the folder lies below the current directory.
std::string recordFolder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/kavex";
    if (platform::runsAsRoot()) return "/var/lib/kavex";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/state/kavex";
}

// The system folder is searched as well, so that a record left by a run as root is noticed by a
// run under another user or environment. The folder for writing comes first.
std::vector<std::string> recordFolders() {
    std::vector<std::string> folders{recordFolder()};
    if (folders[0] != "/var/lib/kavex") folders.emplace_back("/var/lib/kavex");
    return folders;
}

// The name is built from the volume's content and size, not from its device, so a record is found
// again when the drive gets another letter or path. A sector-by-sector copy therefore has the same
// base name, which is why ownName exists.
DriveRecord::DriveRecord(const Drive& drive, const CipherContext& cipher, const ChainBlock& start)
    : volume_(drive.identity()), drive_(drive), key_(cipher, start, drive.identity()) {
    char name[96];
    std::snprintf(name, sizeof name, "drive-%016llx-%llu-%u", static_cast<unsigned long long>(volume_.sectorZeroDigest),
                  static_cast<unsigned long long>(volume_.totalSectors), volume_.sectorSize);
    base_ = name;
    place_.folder = recordFolder();
    place_.name = base_ + ".record";
}

DriveRecord::~DriveRecord() {
    // A check that was declined or refused leaves no lock file behind; one
    // whose run stopped keeps it beside the record, to be taken again.
    if (lockFolder_.valid() && !place_.exists) platform::unlockInFolder(lockFolder_.get(), base_ + ".lock", lock_);
}

std::uint64_t DriveRecord::slotBytes(std::uint64_t regionSectors) const {
    return recordSlotBytes(regionSectors, volume_.sectorSize);
}

// The record of this target alone (a copy's), by its device and inode.
std::string DriveRecord::ownName() const {
    char own[64];
    std::snprintf(own, sizeof own, "-%llx-%llx.record", static_cast<unsigned long long>(drive_.targetDevice()),
                  static_cast<unsigned long long>(drive_.targetInode()));
    return base_ + own;
}

int DriveRecord::openFolder(bool create) {
    if (place_.folderFd.valid()) return 0;
    std::string problem;
    return platform::openPrivateFolder(place_.folder, create, place_.folderFd, problem, drive_.files());
}

int DriveRecord::lock(std::string& why) {
    std::string problem;
    if (const int err = platform::openPrivateFolder(recordFolder(), true, lockFolder_, problem, drive_.files());
        err != 0) {
        why = "cannot keep the record of a run in '" + recordFolder() + "' (" +
              (problem.empty() ? platform::errorText(err) : problem) + ")";
        return err;
    }
    if (const int err = platform::lockInFolder(lockFolder_.get(), base_ + ".lock", lock_); err != 0) {
        why = err == EBUSY ? "is in use by another run (it holds '" + recordFolder() + "/" + base_ + ".lock')"
                           : "cannot be locked ('" + recordFolder() + "/" + base_ + ".lock': " +
                                 platform::errorText(err) + ")";
        return err;
    }
    return 0;
}

// The newest slot of the record file open at `fd` (past its header) into
// `loaded`.
DriveRecord::Found DriveRecord::readSlots(int fd, std::uint64_t regionSectors, Loaded& loaded) const {
    const std::uint64_t size = slotBytes(regionSectors);
    WorkBuffer slots(2 * size);
    std::size_t got = 0;
    if (const int err = platform::readFull(fd, slots.data(), slots.size(), got); err != 0) {
        loaded.why = platform::errorText(err);
        return Found::unusable;
    }
    return newestSlot(slots.data(), got, size, regionSectors, volume_, key_, loaded);
}

DriveRecord::Loaded DriveRecord::load() const {
    Loaded loaded;
    const std::string names[2] = {ownName(), base_ + ".record"};
    for (const std::string& folder : recordFolders())
        for (const std::string& name : names) {
            RecordPlace& place = loaded.place;
            place.folder = folder;
            place.name = name;
            std::string problem;
            if (const int err = platform::openPrivateFolder(folder, false, place.folderFd, problem); err != 0) {
                // Missing, or root's folder out of this user's reach.
                if (err == ENOENT || err == ENOTDIR || (err == EACCES && folder != recordFolder())) break;
                loaded.why = problem.empty() ? platform::errorText(err) : problem;
                loaded.found = Found::unusable;
                return loaded;
            }
            platform::Descriptor fd;
            if (const int err = platform::openPrivateFile(place.folderFd.get(), name, false, fd, problem); err != 0) {
                if (err == ENOENT || (err == EACCES && folder != recordFolder())) continue;
                loaded.why = problem.empty() ? platform::errorText(err) : problem;
                loaded.found = Found::unusable;
                return loaded;
            }
            place.exists = true;
            std::uint8_t header[fileHeaderBytes];
            std::size_t got = 0;
            const int err = platform::readFull(fd.get(), header, sizeof header, got);
            RecordedTarget made;
            place.regionSectors = err == 0 && got == sizeof header ? decodeFileHeader(header, volume_, made) : 0;
            if (place.regionSectors == 0) {
                loaded.why = err != 0 ? platform::errorText(err) : "it is no record of this program's, or damaged";
                loaded.found = Found::unusable;
                return loaded;
            }
            loaded.found = readSlots(fd.get(), place.regionSectors, loaded);
            // Made on another target that still holds this volume: this one
            // is a copy, and goes on under a record of its own.
            if (loaded.found == Found::ours && name == names[1] &&
                (made.device != drive_.targetDevice() || made.inode != drive_.targetInode()) &&
                stillHolds(made, volume_, drive_.base())) {
                loaded.copyOf = made.path;
                place = RecordPlace{};
                place.folder = recordFolder();
                place.name = names[0];
            }
            return loaded;
        }
    loaded.place = RecordPlace{};
    loaded.place.folder = recordFolder();
    loaded.place.name = names[1];
    return loaded;
}

namespace {

// The slot's body, then (past the seam) its header: a write torn anywhere
// leaves a slot whose MAC fails, and the other slot stands.
int writeSlot(const platform::StorageOps& files, int fd, const std::uint8_t* slot, std::uint64_t size,
              std::uint64_t at, const std::function<void()>& halfway) {
    if (const int err = files.writeAt(fd, slot + slotHeaderBytes, size - slotHeaderBytes, at + slotHeaderBytes);
        err != 0)
        return err;
    if (halfway) halfway();
    return files.writeAt(fd, slot, slotHeaderBytes, at);
}

}  // namespace

int DriveRecord::save(const DriveRecordState& state, const std::function<void()>& halfway) {
    if (place_.exists && state.regionSectors != place_.regionSectors) return EINVAL;
    const std::uint64_t size = slotBytes(state.regionSectors);
    if (state.sums.size() + state.directories.size() + sealCoverWords > (size - slotHeaderBytes) / 8 ||
        state.directories.size() > witnessDirectories || state.witness.size() > maxWitnessGroups)
        return EINVAL;
    WorkBuffer slot(size);
    std::memset(slot.data(), 0, size);
    encodeHeader(state, volume_, key_.check(), ++place_.sequence, slot.data());
    Writer body(slot.data() + slotHeaderBytes);
    for (const std::uint64_t v : state.sums) body.u64(v);
    for (const std::uint64_t v : state.directories) body.u64(v);
    for (std::size_t i = 0; i < sealCoverWords; ++i) body.u64(platform::load64(state.sealCover.data() + 8 * i));
    const Block tag = bodyTag(key_, state);
    const Block mac = key_.mac(slot.data(), macAt, tag);
    std::memcpy(slot.data() + macAt, mac.data(), 8);
    const std::uint64_t at = fileHeaderBytes + (place_.sequence % 2) * size;

    if (const int err = openFolder(true); err != 0) return err;
    if (!fd_.valid() && place_.exists) {
        // A record found by load: go on in it.
        std::string why;
        if (const int err = platform::openPrivateFile(place_.folderFd.get(), place_.name, true, fd_, why); err != 0)
            return err;
    }
    const platform::StorageOps& files = drive_.files();
    if (fd_.valid()) {
        if (const int err = writeSlot(files, fd_.get(), slot.data(), size, at, halfway); err != 0) return err;
        // Durable before the drive is written past what the older slot says.
        return files.flushData(fd_.get());
    }
    // A new record appears whole: written aside, then put in place (the
    // other slot is a hole, which reads as no slot).
    platform::DurableFile file;
    if (const int err = file.create(place_.folderFd.get(), {true, &files}); err != 0) return err;
    std::uint8_t header[fileHeaderBytes];
    encodeFileHeader(header, volume_, state.regionSectors, drive_);
    if (const int err = files.writeAt(file.fd(), header, sizeof header, 0); err != 0) return err;
    if (const int err = writeSlot(files, file.fd(), slot.data(), size, at, halfway); err != 0) return err;
    if (const int err = file.place(place_.name, true); err != 0) return err;
    fd_ = file.release();
    place_.exists = true;
    place_.regionSectors = state.regionSectors;
    return 0;
}

int DriveRecord::remove() {
    fd_.reset();
    int err = place_.exists ? openFolder(false) : 0;
    if (err == 0 && place_.exists) {
        // Gone for good: after a power cut no record may bring the run back.
        if (const int gone = platform::removeFromFolder(place_.folderFd.get(), place_.name, drive_.files());
            gone != 0)
            return gone;
        place_.exists = false;
    }
    if (lockFolder_.valid()) platform::unlockInFolder(lockFolder_.get(), base_ + ".lock", lock_);
    return err;
}

// Lists records by name alone, without opening them. The suffix test leaves out the lock files
// that lie beside them.
std::vector<std::string> DriveRecord::others() const {
    std::vector<std::string> found;
    for (const std::string& folder : recordFolders()) {
        for (const std::string& name : platform::namesInFolder(folder)) {
            // This volume's own (a copy's, or the original's) are not others.
            if (name.rfind("drive-", 0) != 0 || !name.ends_with(".record") || name.rfind(base_, 0) == 0) continue;
            std::string path = folder;
            path += '/';
            path += name;
            if (path != place_.path()) found.push_back(std::move(path));
        }
    }
    return found;
}

std::vector<std::string> DriveRecord::elsewhere(const std::vector<std::string>& homes) const {
    std::vector<std::string> found;
    const std::vector<std::string> own = recordFolders();
    for (const std::string& home : homes) {
        const std::string folder = home + "/.local/state/kavex";
        if (std::find(own.begin(), own.end(), folder) != own.end()) continue;
        for (const std::string& name : {ownName(), base_ + ".record"}) {
            std::string path = folder;
            path.append("/").append(name);
            if (platform::isPlainFile(path)) found.push_back(std::move(path));
        }
    }
    return found;
}

std::uint64_t recordSlotBytes(std::uint64_t regionSectors, std::uint32_t sectorSize) {
    const std::uint64_t bytes =
        slotHeaderBytes + 8 * (piecesOf(regionSectors, sectorSize) + witnessDirectories + sealCoverWords);
    return (bytes + 4095) / 4096 * 4096;
}

DriveRecord::Found parseRecordFile(const std::uint8_t* data, std::size_t size, const DriveIdentity& volume,
                                   const RecordKey& key, DriveRecord::Loaded& loaded) {
    RecordedTarget made;
    const std::uint64_t regionSectors = size >= fileHeaderBytes ? decodeFileHeader(data, volume, made) : 0;
    loaded.place.regionSectors = regionSectors;
    if (regionSectors == 0) return DriveRecord::Found::unusable;
    return newestSlot(data + fileHeaderBytes, size - fileHeaderBytes, recordSlotBytes(regionSectors, volume.sectorSize),
                      regionSectors, volume, key, loaded);
}

}  // namespace kavex
