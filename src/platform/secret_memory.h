// Memory for key material and plain text: kept out of core dumps and swap,
// wiped when it is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

namespace kavex::platform {

// Clears memory that held key material, in a way the compiler keeps.
void wipe(void* data, std::size_t size);
// Clears the stack below the caller's frame. The frames of the calls that
// took a key text apart are dead once they return, but keep its bytes
// until a deeper call writes over them; so do the register images that a
// signal leaves there.
void wipeDeadStack();

// No core dump (and no debugger of the same user) sees this process's
// memory from here on: it holds key material.
void keepSecretsFromDumps();
// Memory for key material and plain text: page-aligned, left out of core
// dumps (even privileged ones), and kept out of swap where the locked-memory
// limit allows (best effort). nullptr when it cannot be had.
void* allocateSecret(std::size_t size);
// Wipes and returns memory of allocateSecret.
void releaseSecret(void* data, std::size_t size);

// Containers of key material and plain text: all their memory comes from
// allocateSecret, so it stays out of core dumps and is wiped when a growth
// or their end gives it back. std::bad_alloc when none can be had.
template <class T>
struct SecretAllocator {
    using value_type = T;
    SecretAllocator() = default;
    template <class U>
    explicit SecretAllocator(const SecretAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* data = allocateSecret(n * sizeof(T));
        if (data == nullptr) throw std::bad_alloc();
        return static_cast<T*>(data);
    }
    void deallocate(T* p, std::size_t n) { releaseSecret(p, n * sizeof(T)); }
    friend bool operator==(const SecretAllocator&, const SecretAllocator&) { return true; }
};

// A key or start-value text. A string would keep a short one inline, in
// its own object on the stack or wherever the string lies, out of reach of
// any allocator; these bytes are only ever in secret memory, however short
// the text. Reserve before reading into it, so that it need not grow.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) { append(text); }
    SecretText(std::size_t size, char fill) { bytes_.assign(size, fill); }
    SecretText(const SecretText& other) : SecretText(std::string_view(other)) {}
    SecretText(SecretText&&) noexcept = default;
    SecretText& operator=(const SecretText& other) {
        if (this != &other) *this = SecretText(other);
        return *this;
    }
    SecretText& operator=(SecretText&&) noexcept = default;
    ~SecretText() = default;  // the allocator wipes

    void reserve(std::size_t capacity) { bytes_.reserve(capacity); }
    void push_back(char c) { bytes_.push_back(c); }
    void append(std::string_view text) {
        bytes_.reserve(bytes_.size() + text.size());
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    // Wiped, and its memory given back.
    void clear() { bytes_ = Bytes(); }
    // Cut to its first `size` characters; what is cut is wiped.
    void resize(std::size_t size) {
        if (size >= bytes_.size()) return;
        wipe(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }
    void pop_back() { resize(bytes_.size() - 1); }
    char back() const { return bytes_.back(); }
    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }
    std::size_t capacity() const { return bytes_.capacity(); }
    char* data() { return bytes_.data(); }
    const char* data() const { return bytes_.data(); }
    const char* begin() const { return bytes_.data(); }
    const char* end() const { return bytes_.data() + bytes_.size(); }
    operator std::string_view() const { return {bytes_.data(), bytes_.size()}; }
    friend bool operator==(const SecretText& a, const SecretText& b) { return a.bytes_ == b.bytes_; }

private:
    using Bytes = std::vector<char, SecretAllocator<char>>;
    Bytes bytes_;
};

// A data buffer of secret memory for a run's units, sectors and record
// slots. Runtime stop 203 when the memory cannot be had.
class WorkBuffer {
public:
    explicit WorkBuffer(std::size_t size);
    ~WorkBuffer();
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* base_;  // the pages, from allocateSecret
    std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace kavex::platform
