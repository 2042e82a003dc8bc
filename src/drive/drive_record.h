// The record of a drive run in flight, kept outside the drive in the user's
// state folder, so that a run stopped at any moment (a crash or a power cut
// included) can be finished or undone.
//
// The drive is in three parts: sectors [lo, hi) are transformed by the
// run's direction, the rest are as they were before the run. One region at
// the edge of that range is in flight: before any of its sectors is
// written, the record holds a digest of each 512-byte piece of it as it was
// (its old contents) and the cipher block before it. After a crash every
// piece of the region is then old or new, told by its digest or by the
// digest of its inverse transform, so the region can be completed exactly
// even where a large sector was torn. The record also holds the digest of
// the sector the next region begins with; that sector is written first and
// made durable before the rest of its region, so a record that the drive
// has moved past (a newer slot lost) is recognised and refused.
//
// The record is the key owner's: a check value and a MAC, both under keys
// derived from the run's key and bound to the volume, cover every slot, so
// a record cannot be forged, or replayed onto another drive, without the
// key. It holds no key material and no plain text beyond digests and the
// cipher blocks at region edges.
//
// The file holds a small header and two slots, written in turn with a rising
// sequence number: a write torn by a crash spoils only the slot being
// written, and the other still tells a state the drive is in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "cipher/context.h"
#include "drive/digest.h"
#include "drive/drive.h"
#include "platform/descriptor.h"

namespace kavex {

enum class RegionOp : std::uint8_t {
    none = 0,
    extend = 1,        // [hi, hi + count) transformed by the run's direction
    shrinkTop = 2,     // [hi - count, hi) turned back, from the top (undoing an encryption)
    shrinkBottom = 3,  // [lo, lo + count) turned back, from the bottom (undoing a decryption)
    extendBottom = 4,  // [lo - count, lo) transformed (finishing a decryption below a partial undo)
};

struct DriveRecordState {
    std::uint64_t regionSectors = 0;  // the size of every region but the edge ones
    Direction direction = Direction::encryption;  // of the run that started it
    bool cbc = false;
    std::uint64_t lo = 1;
    std::uint64_t hi = 1;
    // The two cipher blocks before hi (in the cipher form of the drive, as it
    // was or became); [1] is the chain value at hi.
    Block edgeAtHi[2]{};
    // The region in flight.
    RegionOp op = RegionOp::none;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    Block edge[2]{};  // the two cipher blocks before the region; edge[1] is its chain value
    std::uint64_t ahead = 0;        // the sector the next region begins with; 0: none
    std::uint64_t aheadDigest = 0;  // its digest as it was before the run
    std::vector<std::uint64_t> sums;  // per 512-byte piece of the region, of its old contents
    // The witness (witness.h) of the drive outside the region in flight, and
    // the first clusters of the directories it covers.
    std::vector<Block> witness;
    std::vector<std::uint64_t> directories;
    // The bytes of sector 0 under the run's seal, as they were.
    std::array<std::uint8_t, sealBytes> sealCover{};
};

// The keys of a record, derived from the run's key, mode and start value
// and bound to one volume. The check value tells a record of another key,
// mode or start value from a damaged or forged one; the MAC proves a slot.
// Like the drive itself, the check value lets whoever reads the record test
// guessed keys against it offline; it shows nothing else of the key.
class RecordKey {
public:
    RecordKey(const CipherContext& cipher, const ChainBlock& start, const DriveIdentity& volume);
    ~RecordKey();
    RecordKey(const RecordKey&) = delete;
    RecordKey& operator=(const RecordKey&) = delete;

    const Block& check() const { return check_; }
    // Folds the digests of pieces `first` .. `first + n - 1` of a region into
    // `tag` (a keyed, order-bound sum; the pieces may come in any chunks).
    void foldSums(const std::uint64_t* sums, std::size_t n, std::uint64_t first, Block& tag) const;
    // The MAC of a slot's header bytes and the folded tag of its digests.
    Block mac(const std::uint8_t* header, std::size_t size, const Block& sumsTag) const;

private:
    std::unique_ptr<CipherContext> mac_;
    Block check_{};
};

// The folders of the records: the user's ($XDG_STATE_HOME/kavex, else
// /var/lib/kavex for root, else ~/.local/state/kavex) and root's, where a
// run as root keeps them.
std::string recordFolder();
std::vector<std::string> recordFolders();

// Where a record lives: its folder (opened on first use), its file's name
// there, and, for a file that is there, its region size and the sequence
// number of its newest slot.
struct RecordPlace {
    std::string folder;
    std::string name;
    platform::Descriptor folderFd;
    bool exists = false;
    std::uint64_t regionSectors = 0;
    std::uint64_t sequence = 0;
    std::string path() const { return folder + "/" + name; }
};

// The record of one volume's run, made once for the run and kept by it:
// its lock, and the place it is written to.
class DriveRecord {
public:
    enum class Found { none, ours, otherKey, damaged, unusable };

    // What a look for the record found. ours: `state` is its newest slot
    // whose MAC holds. otherKey: `state` is the newest slot read (unproven).
    // damaged: slots of this key, but none whose MAC holds. unusable: it
    // cannot be read or used (`why` says why). `place` is where it lives;
    // with ours, `copyOf` names the target the record was made on when
    // that is another one that still holds this volume (this one is a
    // copy): `place` is then a record of this target's own, not yet made,
    // and the other's stays.
    struct Loaded {
        Found found = Found::none;
        DriveRecordState state;
        std::string why;
        std::string copyOf;
        RecordPlace place;
    };

    // The record of `drive`'s volume under the run's key, mode and start
    // value, whether it exists or not; until a place is adopted, a new one
    // in the user's folder.
    DriveRecord(const Drive& drive, const CipherContext& cipher, const ChainBlock& start);
    ~DriveRecord();
    DriveRecord(const DriveRecord&) = delete;
    DriveRecord& operator=(const DriveRecord&) = delete;

    const RecordKey& key() const { return key_; }
    // Where the record is (or would be made).
    std::string path() const { return place_.path(); }
    // Runs on one volume exclude each other, whatever path reaches it: a
    // lock by the volume's name in the user's record folder, held until
    // the record goes. 0, or an errno (`why` says why: EBUSY, or a record
    // folder that cannot be made or used).
    int lock(std::string& why);
    // Looks for the record in every folder (this target's own first, made
    // when a run went on on a copy) and reads its newest slot.
    Loaded load() const;
    // The run goes on in (or makes) the record at `place`.
    void adopt(RecordPlace place) { place_ = std::move(place); }
    // Writes the state as the next slot and makes it durable. The first
    // write creates the file whole, through a temporary and a rename.
    // `halfway` is called between the two halves of a slot's bytes (a seam
    // for a crash while the record is written). 0 or an errno.
    int save(const DriveRecordState& state, const std::function<void()>& halfway = {});
    // The run is complete: the record goes, and its lock. 0 or an errno.
    int remove();
    // Other records in the folders: runs of other volumes, or left behind.
    std::vector<std::string> others() const;
    // Files under this volume's record names in the state folders of the
    // users whose `homes` are given, the runner's own folders left out: a
    // run another user stopped keeps its record there. Named, never read.
    std::vector<std::string> elsewhere(const std::vector<std::string>& homes) const;

private:
    std::uint64_t slotBytes(std::uint64_t regionSectors) const;
    std::string ownName() const;
    Found readSlots(int fd, std::uint64_t regionSectors, Loaded& loaded) const;
    int openFolder(bool create);
    DriveIdentity volume_;
    const Drive& drive_;
    RecordKey key_;
    std::string base_;  // the volume's name, of its record and lock
    RecordPlace place_;
    platform::Descriptor fd_;  // the record, once written
    platform::Descriptor lock_;
    platform::Descriptor lockFolder_;
};

// The bytes of each of a record file's two slots, after its header.
std::uint64_t recordSlotBytes(std::uint64_t regionSectors, std::uint32_t sectorSize);

// The bytes of a whole record file read as load() reads the file it finds:
// its header (unusable where it is none of `volume`'s) and its newest slot
// under `key`. For a fuzz target.
DriveRecord::Found parseRecordFile(const std::uint8_t* data, std::size_t size, const DriveIdentity& volume,
                                   const RecordKey& key, DriveRecord::Loaded& loaded);

}  // namespace kavex
