#include "search/key_search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "file/restored_sample.h"
#include "platform/secret_memory.h"

namespace kavex::search {

namespace {

// The mask of the bytes of block k (from 0) that hold plain bytes, not filler.
std::uint64_t restoredMask(std::size_t k, std::uint64_t restored) {
    std::uint64_t mask = 0;
    for (std::size_t b = 0; b < 8; ++b)
        if (8 * k + b < restored) mask |= std::uint64_t{0xFF} << (8 * b);
    return mask;
}

// The test needs no more: with 64 bits a false key passes about once in
// 2^64, and the confirmation checks far more.
constexpr unsigned enoughTestBits = 64;

// What a block tells a false key from the key by.
double blockBits(const KnownBlock& block) {
    const auto known = static_cast<unsigned>(__builtin_popcountll(block.mask));
    const unsigned bytes = known / 8;  // a text block's mask is of whole bytes
    return block.text ? static_cast<double>(bytes) * textByteBits : known;
}

}  // namespace

std::optional<Evidence> Evidence::make(std::vector<std::uint8_t> body, std::uint64_t restored, const SearchMode& mode,
                                       const KnownPlain& known) {
    Evidence evidence;
    evidence.mode_ = mode;
    evidence.known_ = known;
    body.resize(body.size() / 8 * 8);
    evidence.restored_ = std::min<std::uint64_t>(restored, body.size());
    evidence.sample_ = static_cast<std::size_t>(std::min<std::uint64_t>(evidence.restored_, sampleBytes));
    evidence.body_ = std::move(body);
    const std::vector<std::uint8_t>& data = evidence.body_;
    // In CBC with an unknown start value the first block's plain text is
    // out of reach until the key is known.
    const std::size_t first = mode.cbc && !mode.startKnown ? 1 : 0;
    const std::size_t blocks = static_cast<std::size_t>((evidence.restored_ + 7) / 8);
    double bits = 0;
    for (std::size_t k = first; k < blocks && bits < enoughTestBits; ++k) {
        if (!known.text && 8 * k >= known.bytes.size()) break;
        KnownBlock block;
        block.cipher = wordOf(data.data() + 8 * k);
        const std::uint64_t chain =
            !mode.cbc ? 0 : k == 0 ? wordOf(mode.start.data()) : wordOf(data.data() + 8 * (k - 1));
        std::uint64_t plain = 0;
        if (known.text) {
            block.text = true;
            block.mask = k * 8 < evidence.sample_ ? ~std::uint64_t{0} : 0;
        } else {
            for (std::size_t b = 0; b < 8; ++b)
                if (known.knows(8 * k + b)) {
                    block.mask |= std::uint64_t{0xFF} << (8 * b);
                    plain |= std::uint64_t{known.bytes[8 * k + b]} << (8 * b);
                }
        }
        block.mask &= restoredMask(k, evidence.restored_);
        if (block.mask == 0) continue;
        block.expected = (plain ^ chain) & block.mask;
        // The same cipher block under the same chain and plain text (ECB
        // over a repeated pattern) would test the same bits again.
        const auto same = [&block](const KnownBlock& b) {
            return b.cipher == block.cipher && b.mask == block.mask && b.expected == block.expected &&
                   b.text == block.text;
        };
        if (std::any_of(evidence.test_.begin(), evidence.test_.end(), same)) continue;
        bits += blockBits(block);
        evidence.test_.push_back(block);
    }
    if (evidence.test_.empty()) return std::nullopt;
    return evidence;
}

unsigned Evidence::testBits() const {
    double bits = 0;
    for (const KnownBlock& block : test_) bits += blockBits(block);
    return static_cast<unsigned>(bits);
}

unsigned Evidence::confirmationBits() const {
    const std::size_t first = mode_.cbc && !mode_.startKnown ? 8 : 0;
    // Text: each byte a text byte. Bytes: each known byte eight; the start
    // must then not look random (a chance of about 2^-20 for a false key's
    // output), where there are 512 bytes.
    if (known_.text)
        return sample_ > first ? static_cast<unsigned>(static_cast<double>(sample_ - first) * textByteBits) : 0;
    return givenBits() + (sample_ >= 512 && asksForOrder_ ? 20 : 0);
}

unsigned Evidence::givenBits() const {
    const std::size_t first = mode_.cbc && !mode_.startKnown ? 8 : 0;
    unsigned bits = 0;
    for (std::size_t i = first; i < known_.bytes.size() && i < restored_; ++i)
        if (known_.knows(i)) bits += 8;
    return bits + known_.shapeBits;
}

void Evidence::settleFor(double spaceBits) {
    if (!known_.text) asksForOrder_ = givenBits() < spaceBits + 16;
}

bool Evidence::confirms(KeyWord key) const {
    KeySchedule schedule;
    buildKeySchedule(keyBlockOf(key), schedule);
    const auto decrypt = [&](std::size_t at, std::uint8_t* out) {
        std::memcpy(out, body_.data() + at, 8);
        decryptBlock(schedule.subkeys, roundStep186, out);
        if (mode_.cbc) xorBlock(out, at == 0 ? mode_.start.data() : body_.data() + at - 8);
    };
    const std::size_t first = mode_.cbc && !mode_.startKnown ? 8 : 0;
    std::vector<std::uint8_t> plain((sample_ + 7) / 8 * 8);
    for (std::size_t at = 0; at < plain.size(); at += 8) decrypt(at, plain.data() + at);
    bool confirmed = true;
    if (known_.text) {
        for (std::size_t i = first; i < sample_; ++i) confirmed = confirmed && textByte(plain[i]);
    } else {
        const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(known_.bytes.size(), restored_));
        std::uint8_t block[8];
        for (std::size_t at = first / 8 * 8; at < end && confirmed; at += 8) {
            bool any = false;
            for (std::size_t b = at; b < at + 8; ++b) any = any || known_.knows(b);
            if (!any) continue;
            if (at < plain.size()) std::memcpy(block, plain.data() + at, 8);
            else decrypt(at, block);
            for (std::size_t b = at; b < at + 8 && b < end; ++b)
                confirmed = confirmed && (!known_.knows(b) || block[b - at] == known_.bytes[b]);
        }
        if (sample_ >= 512 && asksForOrder_) confirmed = confirmed && !looksRandom(plain.data() + first, sample_ - first, sample_ - first);
    }
    if (confirmed && known_.shapes) {
        confirmed = known_.shapes([&](std::size_t at, std::size_t size, std::uint8_t* out) {
            if (at % 8 != 0 || size % 8 != 0 || at < first || at + size > body_.size()) return false;
            for (std::size_t b = 0; b < size; b += 8) decrypt(at + b, out + b);
            return true;
        });
    }
    platform::wipe(&schedule, sizeof schedule);
    return confirmed;
}

std::optional<Block> Evidence::startValue(KeyWord key) const {
    if (!mode_.cbc || mode_.startKnown || known_.text || body_.size() < 8) return std::nullopt;
    for (std::size_t b = 0; b < 8; ++b)
        if (!known_.knows(b)) return std::nullopt;
    KeySchedule schedule;
    buildKeySchedule(keyBlockOf(key), schedule);
    Block start;
    std::memcpy(start.data(), body_.data(), 8);
    decryptBlock(schedule.subkeys, roundStep186, start.data());
    xorBlock(start.data(), known_.bytes.data());
    platform::wipe(&schedule, sizeof schedule);
    return start;
}

SearchOutcome searchKeys(const SearchRun& run) {
    const std::uint64_t end = run.space->count();
    const std::uint64_t perPass = run.engine->keysPerPass;
    const std::uint64_t chunk = perPass * 16;
    const std::uint64_t chunks = run.begin >= end ? 0 : (end - run.begin + chunk - 1) / chunk;
    constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

    // Each shared value on a cache line of its own: `found`, read on every
    // pass, and the constants the threads read must not share one with the
    // counters every chunk writes, or every thread rereads the line from
    // another core on every pass (a fifth of the time on 15 cores).
    struct alignas(64) Shared {
        std::atomic<std::uint64_t> value;
    };
    Shared next{0}, tested{0}, found{none};
    struct alignas(64) Flag {
        std::atomic<bool> value;
    };
    Flag finished{false}, stopped{false};
    std::mutex mutex;
    std::condition_variable done;
    unsigned running = std::max(1u, run.threads);

    // The constants by value: each thread's copy is its own.
    const auto work = [&, perPass, chunk, chunks, end, begin = run.begin, evidence = run.evidence, engine = run.engine,
                       space = run.space] {
        std::vector<KeyWord> keys(perPass);
        std::vector<std::uint64_t> alive(perPass / 64);
        std::vector<std::uint32_t> passed(perPass);
        for (;;) {
            if (found.value.load() != none) break;
            // Asked before a chunk is taken: every chunk taken is finished,
            // so the chunks tested are always the first ones.
            if (run.stopRequested()) {
                stopped.value = true;
                break;
            }
            const std::uint64_t c = next.value.fetch_add(1);
            if (c >= chunks) break;
            const std::uint64_t start = begin + c * chunk;
            const std::uint64_t stop = std::min(end, start + chunk);
            KeySpace::Walk walk(*space, start);
            for (std::uint64_t p = start; p < stop && found.value.load() == none; p += perPass) {
                const std::size_t n = static_cast<std::size_t>(std::min(perPass, stop - p));
                // A whole pass from the space's own words where they lie
                // so, without a copy (a tenth of a pass on one core).
                KeyWord high = 0;
                const KeyWord* pass = n == perPass ? walk.inPlace(n, high) : nullptr;
                if (pass == nullptr) {
                    walk.take(keys.data(), n);
                    std::fill(keys.begin() + static_cast<std::ptrdiff_t>(n), keys.end(), keys[0]);
                    pass = keys.data();
                }
                engine->test(pass, high, evidence->test(), alive.data());
                const std::size_t count = passedKeys(*engine, alive.data(), passed.data());
                for (std::size_t i = 0; i < count && passed[i] < n; ++i) {
                    if (!evidence->confirms(pass[passed[i]] | high)) continue;
                    std::uint64_t seen = found.value.load();
                    const std::uint64_t index = p + passed[i];
                    while (index < seen && !found.value.compare_exchange_weak(seen, index)) {}
                    break;
                }
            }
            tested.value.fetch_add(stop - start);
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0) {
            finished.value = true;
            done.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < std::max(1u, run.threads); ++t) threads.emplace_back(work);
    std::thread last(work);
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished.value) {
            done.wait_for(lock, std::chrono::seconds(1));
            if (!finished.value && run.progress) {
                lock.unlock();
                run.progress(tested.value.load());
                lock.lock();
            }
        }
    }
    for (std::thread& t : threads) t.join();
    last.join();

    SearchOutcome outcome;
    outcome.tested = tested.value.load();
    if (found.value.load() != none) outcome.found = found.value.load();
    if (!outcome.found && stopped.value.load() && next.value.load() < chunks) {
        outcome.stopped = true;
        outcome.resumeAt = run.begin + next.value.load() * chunk;
    }
    return outcome;
}

}  // namespace kavex::search
