// A piece of a stream converted for one interface type: whole messages (binary) or whole
// lines (text), held once and shared by reference by every session that subscribes to the
// stream, so that N subscribers of a stream cost about what one costs. The dispatcher cuts a
// stream block into pieces of at most kStreamPieceSize bytes (a byte-array block, which
// cannot be cut, makes one piece of its own size), so that a client whose socket has begun a
// piece and then stalls holds at most that one small piece on its own.
//
// A piece's bytes and its reference count lie in one storage taken from the process-wide
// StreamPieceMemory (the sessions' chunk pool, charged to their memory budget, once the
// server has installed it; the heap before that), which gets it back when the last
// reference goes. The dispatcher sets the storage of a block's pieces aside before it takes
// the block from its buffer (StreamPieceReservation), from what the memory holds ready: it
// never waits for memory to be mapped or faulted in, and a block it cannot cover waits.
//
// Ownership: shared by its references (StreamPieceRef); the last one gives the storage back.
// Lifetime: from StreamPiece::make until the last reference goes; the memory it came from
//   must outlive it.
// Thread-safety: the bytes are written by the maker alone, before it hands out the first
//   copy of the reference (fill(), setLength()); from then on they are read-only and may be
//   read from any thread. References may be copied and dropped on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace trlab {

// Where pieces' storage comes from. Any thread.
class StreamPieceMemory {
  public:
    // Storage of at least `bytes`, or null when there is none. It may have to be mapped: the
    // dispatcher takes a whole chunk's storage from a reservation instead.
    virtual unsigned char* take(std::size_t bytes) = 0;
    // Gives back storage that take(bytes) or reserve() returned (`bytes`: what the piece asked).
    virtual void give(unsigned char* storage, std::size_t bytes) = 0;
    // Sets aside `count` storages of StreamPiece::kStorage bytes, appended to `storage`, all or
    // none, from what is ready: never maps, faults pages in or waits. False, with none set
    // aside, when there are not as many: more is asked for. Memory with nothing ready sets
    // nothing aside (true): pieces then come from take().
    virtual bool reserve(std::size_t /*count*/, std::vector<unsigned char*>& /*storage*/) {
        return true;
    }
    // Gives back storages reserve() set aside and no piece took; empties `storage`.
    virtual void unreserve(std::vector<unsigned char*>& storage) { storage.clear(); }
    // A piece holding `footprint` bytes was begun by its first reader (`on`), or its last
    // reader that had begun it let go of it.
    virtual void pinned(std::size_t /*footprint*/, bool /*on*/) {}

  protected:
    ~StreamPieceMemory() = default;
};

// Installs the memory pieces come from (null: the heap again). Set before streams run; the
// memory must outlive every piece taken from it.
void SetStreamPieceMemory(StreamPieceMemory* memory);

class StreamPieceRef;
class StreamPieceReservation;

class StreamPiece {
  public:
    // The storage of a piece, its header included: one chunk of the sessions' pool.
    static constexpr std::size_t kStorage = 64u << 10;

    // A new piece with room for `capacity` bytes, or an empty reference when there is no
    // memory for it. A piece that takes a whole chunk takes its storage from `reserved`
    // while it holds some.
    static StreamPieceRef make(std::uint32_t capacity, StreamPieceReservation* reserved = nullptr);

    const unsigned char* data() const { return bytes(); }
    std::uint32_t length() const { return length_; }
    std::uint32_t capacity() const { return capacity_; }
    // The memory it holds (footprintOf its storage).
    std::size_t footprint() const { return footprintOf(storage_); }
    // The memory a piece of `storage` bytes (its header included) holds: a chunk of the
    // sessions' pool when it takes more than half of one, else (a slow stream's few samples)
    // its own storage, so that small pieces do not each hold a chunk; its own storage when it
    // is larger than a chunk.
    static std::size_t footprintOf(std::size_t storage) {
        return storage <= kStorage / 2 || storage > kStorage ? storage : kStorage;
    }
    // The maker's side, before the piece is shared.
    unsigned char* fill() { return bytes(); }
    void setLength(std::uint32_t length) { length_ = length; }

    // Readers that have begun to send the piece to their clients (and so cannot give it up
    // until they have sent the rest) say so, each once: its memory then counts as what nobody
    // can give up (StreamPieceMemory::pinned) until the last of them lets go.
    void pin();
    void unpin();

    StreamPiece(const StreamPiece&) = delete;
    StreamPiece& operator=(const StreamPiece&) = delete;

  private:
    friend class StreamPieceRef;
    StreamPiece(std::uint32_t capacity, std::size_t storage, StreamPieceMemory* memory)
        : capacity_(capacity), storage_(storage), memory_(memory) {}
    unsigned char* bytes() const {
        return reinterpret_cast<unsigned char*>(const_cast<StreamPiece*>(this)) + kHeader;
    }
    void release();

    std::atomic<std::uint32_t> references_{1};
    std::atomic<std::uint32_t> pins_{0};
    std::uint32_t length_ = 0;
    const std::uint32_t capacity_;
    const std::size_t storage_;
    StreamPieceMemory* const memory_;  // null: the heap

  public:
    // Bytes of the storage before the piece's own.
    static constexpr std::size_t kHeader = 32;
    // The most a piece cut from a stream block holds.
    static constexpr std::uint32_t kMostBytes = static_cast<std::uint32_t>(kStorage - kHeader);
};

// Storage of whole chunks set aside for the pieces of one stream block before the block is
// taken from its buffer (StreamPieceMemory::reserve), so that the block is converted whole
// from what was ready, or waits.
//
// Ownership: holds what it set aside until a piece takes it or release() gives it back (also
//   when destroyed); the memory it came from must outlive it.
// Thread-safety: one user at a time (the dispatcher's thread).
class StreamPieceReservation {
  public:
    StreamPieceReservation() = default;
    ~StreamPieceReservation() { release(); }
    StreamPieceReservation(const StreamPieceReservation&) = delete;
    StreamPieceReservation& operator=(const StreamPieceReservation&) = delete;

    // Sets aside `count` more from the installed memory, all or none; false when it has not
    // as many ready (then it has asked for more).
    bool add(std::size_t count);
    // Gives back what no piece took.
    void release();
    // Storages set aside and not taken yet.
    std::size_t left() const { return storage_.size(); }

  private:
    friend class StreamPiece;
    StreamPieceMemory* memory_ = nullptr;  // where storage_ came from
    std::vector<unsigned char*> storage_;
};

// A counted reference to a piece; empty when default-made or moved from.
class StreamPieceRef {
  public:
    StreamPieceRef() = default;
    StreamPieceRef(const StreamPieceRef& other) : piece_(other.piece_) {
        if (piece_ != nullptr) {
            piece_->references_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    StreamPieceRef(StreamPieceRef&& other) noexcept
        : piece_(std::exchange(other.piece_, nullptr)) {}
    StreamPieceRef& operator=(StreamPieceRef other) noexcept {
        std::swap(piece_, other.piece_);
        return *this;
    }
    ~StreamPieceRef() { reset(); }

    void reset() {
        if (piece_ != nullptr) {
            std::exchange(piece_, nullptr)->release();
        }
    }
    StreamPiece* get() const { return piece_; }
    StreamPiece* operator->() const { return piece_; }
    StreamPiece& operator*() const { return *piece_; }
    explicit operator bool() const { return piece_ != nullptr; }

  private:
    friend class StreamPiece;
    explicit StreamPieceRef(StreamPiece* piece) : piece_(piece) {}
    StreamPiece* piece_ = nullptr;
};

}  // namespace trlab
