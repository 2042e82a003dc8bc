#include "drive/drive_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace kavex {

namespace {

constexpr char magic[8] = {'K', 'A', 'V', 'E', 'X', 'R', 'E', 'C'};
constexpr std::uint32_t version = 1;
// Room for the digests of a region of 1 MiB in 512-byte sectors.
constexpr std::size_t maxSectors = 2048;
constexpr std::size_t slotBytes = 20480;
constexpr std::size_t headerBytes = 256;
static_assert(headerBytes + 8 * maxSectors + 8 <= slotBytes);

std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Little-endian fields one after the other, through the platform's word access.
class Writer {
public:
    explicit Writer(std::uint8_t* p) : p_(p) {}
    void u8(std::uint8_t v) { p_[at_++] = v; }
    void u32(std::uint32_t v) { platform::store32(take(4), v); }
    void u64(std::uint64_t v) { platform::store64(take(8), v); }
    void block(const Block& b) { std::memcpy(take(8), b.data(), 8); }

private:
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

private:
    const std::uint8_t* take(std::size_t n) {
        at_ += n;
        return p_ + at_ - n;
    }
    const std::uint8_t* p_;
    std::size_t at_ = 0;
};

void encode(const DriveRecordState& s, std::uint64_t sequence, std::uint8_t* slot) {
    std::memset(slot, 0, slotBytes);
    std::memcpy(slot, magic, sizeof magic);
    Writer w(slot + sizeof magic);
    w.u32(version);
    w.u64(sequence);
    w.u32(s.sectorSize);
    w.u64(s.totalSectors);
    w.u8(s.direction == Direction::encryption ? 'e' : 'd');
    w.u8(s.cbc ? 1 : 0);
    w.block(s.check);
    w.u64(s.lo);
    w.u64(s.hi);
    w.block(s.edgeAtHi[0]);
    w.block(s.edgeAtHi[1]);
    w.u8(static_cast<std::uint8_t>(s.op));
    w.u64(s.start);
    w.u32(s.count);
    w.block(s.edge[0]);
    w.block(s.edge[1]);
    Writer sums(slot + headerBytes);
    for (std::uint32_t i = 0; i < s.count; ++i) sums.u64(s.sums[i]);
    Writer tail(slot + slotBytes - 8);
    tail.u64(digest64(slot, slotBytes - 8));
}

bool decode(const std::uint8_t* slot, DriveRecordState& s, std::uint64_t& sequence) {
    if (std::memcmp(slot, magic, sizeof magic) != 0) return false;
    if (Reader(slot + slotBytes - 8).u64() != digest64(slot, slotBytes - 8)) return false;
    Reader r(slot + sizeof magic);
    if (r.u32() != version) return false;
    sequence = r.u64();
    s.sectorSize = r.u32();
    s.totalSectors = r.u64();
    s.direction = r.u8() == 'e' ? Direction::encryption : Direction::decryption;
    s.cbc = r.u8() == 1;
    s.check = r.block();
    s.lo = r.u64();
    s.hi = r.u64();
    s.edgeAtHi[0] = r.block();
    s.edgeAtHi[1] = r.block();
    s.op = static_cast<RegionOp>(r.u8());
    s.start = r.u64();
    s.count = r.u32();
    s.edge[0] = r.block();
    s.edge[1] = r.block();
    if (s.count > maxSectors || s.op > RegionOp::extendBottom) return false;
    Reader sums(slot + headerBytes);
    s.sums.resize(s.count);
    for (auto& v : s.sums) v = sums.u64();
    return true;
}

int makeFolder(const std::string& folder) {
    // Each level in turn, private to the user where it is new.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

}  // namespace

std::uint64_t digest64(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 0x6B617665785F6467ull ^ size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) h = mix(h ^ platform::load64(data + i)) + 0x9E3779B97F4A7C15ull;
    std::uint64_t last = 0;
    for (std::size_t k = 0; i + k < size; ++k) last |= static_cast<std::uint64_t>(data[i + k]) << (8 * k);
    return mix(h ^ last);
}

std::string recordFolder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/kavex";
    if (::geteuid() == 0) return "/var/lib/kavex";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/state/kavex";
}

DriveRecord::DriveRecord(std::uint64_t device, std::uint64_t inode, std::uint64_t size,
                         std::uint64_t sectorZeroDigest)
    : folder_(recordFolder()) {
    char name[160];
    std::snprintf(name, sizeof name, "drive-%llx-%llx-%llu-%016llx.record", static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(sectorZeroDigest));
    path_ = folder_ + "/" + name;
}

DriveRecord::~DriveRecord() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<DriveRecordState> DriveRecord::load(int& err) {
    err = 0;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) err = errno;
        return std::nullopt;
    }
    std::vector<std::uint8_t> slots(2 * slotBytes, 0);
    std::size_t got = 0;
    err = platform::readFull(fd, slots.data(), slots.size(), got);
    ::close(fd);
    if (err != 0) return std::nullopt;
    std::optional<DriveRecordState> newest;
    for (int k = 0; k < 2; ++k) {
        DriveRecordState state;
        std::uint64_t sequence = 0;
        if (got >= (k + 1) * slotBytes && decode(slots.data() + k * slotBytes, state, sequence) &&
            (!newest || sequence > sequence_)) {
            newest = std::move(state);
            sequence_ = sequence;
        }
    }
    if (!newest) err = EBADMSG;
    return newest;
}

namespace {

// One slot at its place, in two halves with the seam between them.
int writeSlot(int fd, const std::vector<std::uint8_t>& slot, std::uint64_t at, const std::function<void()>& halfway) {
    const std::size_t half = slotBytes / 2;
    if (const int err = platform::writeAt(fd, slot.data(), half, at); err != 0) return err;
    if (halfway) halfway();
    return platform::writeAt(fd, slot.data() + half, slotBytes - half, at + half);
}

// A name made or removed in the folder reaches storage.
void syncFolder(const std::string& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

int DriveRecord::save(const DriveRecordState& state, const std::function<void()>& halfway) {
    std::vector<std::uint8_t> slot(slotBytes);
    encode(state, ++sequence_, slot.data());
    const std::uint64_t at = (sequence_ % 2) * slotBytes;
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ >= 0) {
        if (const int err = writeSlot(fd_, slot, at, halfway); err != 0) return err;
        return ::fdatasync(fd_) != 0 ? errno : 0;
    }
    // A new record appears whole: written aside, then renamed into place (the
    // other slot is a hole, which reads as no slot).
    if (const int err = makeFolder(folder_); err != 0) return err;
    const std::string temporary = path_ + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int err = writeSlot(fd, slot, at, halfway);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err == 0 && ::rename(temporary.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        (void)::unlink(temporary.c_str());
        return err;
    }
    syncFolder(folder_);
    fd_ = fd;
    return 0;
}

int DriveRecord::remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return errno;
    // A first record that a crash left half made goes too.
    (void)::unlink((path_ + ".new").c_str());
    syncFolder(folder_);
    return 0;
}

Block recordCheck(const CipherContext& cipher, const ChainBlock& start) {
    // CBC-MAC over a constant, the mode and the start value.
    Block mac = {'K', 'A', 'V', 'E', 'X', 'C', 'H', 'K'};
    ChainBlock ecb;
    cipher.encrypt(mac.data(), 1, ecb);
    mac[0] ^= start.cbc ? 1 : 0;
    cipher.encrypt(mac.data(), 1, ecb);
    for (int i = 0; i < 8; ++i) mac[i] ^= start.value[i];
    cipher.encrypt(mac.data(), 1, ecb);
    return mac;
}

}  // namespace kavex
