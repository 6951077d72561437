#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <memory>
#include <utility>
#include <vector>

#include <vekCore/SignalledObject.h>
#include <vekCore/SmartPtr.h>

#include "vekHttpExport.h"

// Storage policy of buffers whose content needs no wiping when released.
struct InsecureBuffer
{
};

// Blocks kept for the next request instead of going back to the heap, in three sizes: one
// body piece (64 KiB), whose release makes the heap consolidate and trim on every request, and
// blocks of 512 bytes and of 2 KiB for the per-request objects that are made on one thread and
// released on another, which the heap serves under the maker's lock (room of 129 bytes to
// 2 KiB goes to the smallest that holds it). Each thread keeps a few of each; beyond that they
// go to a store shared by all threads (bounded), since a block is often taken on one thread
// and given on another. Room of any other size is the heap's. One store for the whole process,
// whichever library takes or gives.
class VEKHTTP_API KeptBlocks
{
public:
    static constexpr size_t c_pieceBytes = 65536;
    static constexpr size_t c_smallMinBytes = 129;  // less is what the heap's per-thread cache serves well
    static constexpr size_t c_smallBytes = 512;
    static constexpr size_t c_mediumBytes = 2048;

    // Room for bytes; Give takes it back with the same count.
    static void* Take(size_t bytes);
    static void Give(void* block, size_t bytes) noexcept;
};

// Objects of a class made on one thread and released on another take their room from
// KeptBlocks.
struct KeptBlockObject
{
    static void* operator new(size_t bytes) { return KeptBlocks::Take(bytes); }
    static void operator delete(void* block, size_t bytes) noexcept { KeptBlocks::Give(block, bytes); }
};

// Releases room taken from KeptBlocks, of the count it was taken with.
struct KeptBlockRelease
{
    size_t bytes = 0;
    void operator()(void* block) const noexcept { KeptBlocks::Give(block, bytes); }
};

// Leaves new bytes uninitialised: room handed out by Allocate is written before it is
// committed, so zero-filling it first would only touch every byte twice. Storage comes from
// KeptBlocks.
template <class T>
struct UninitialisedAllocator : std::allocator<T>
{
    T* allocate(size_t count)
    {
        if (count > std::numeric_limits<size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(KeptBlocks::Take(count * sizeof(T)));
    }
    void deallocate(T* block, size_t count) noexcept { KeptBlocks::Give(block, count * sizeof(T)); }
    template <class U>
    struct rebind
    {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* place) noexcept
    {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Arguments>
    void construct(U* place, Arguments&&... arguments)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};

// A growable byte buffer with a read position and an event that is set once the
// content is complete. Writers Allocate room, fill it and Commit what they wrote.
template <class StoragePolicy>
class Buffer : public SmartPtrTarget_ts
{
public:
    // Room for n more bytes after the committed content; valid until the next Allocate.
    char* Allocate(size_t count)
    {
        if (m_bytes.size() < m_committed + count)
            m_bytes.resize(m_committed + count);
        return m_bytes.data() + m_committed;
    }

    void Commit(size_t count) { m_committed = std::min(m_committed + count, m_bytes.size()); }

    void CommitAndComplete(size_t count)
    {
        Commit(count);
        m_ready.Set();
    }

    // Copies up to count bytes on from the read position; returns how many it copied.
    size_t ReadBytes(void* destination, size_t count)
    {
        const size_t available = m_committed - m_readPosition;
        const size_t copied = std::min(count, available);
        if (copied)
            std::memcpy(destination, m_bytes.data() + m_readPosition, copied);
        m_readPosition += copied;
        return copied;
    }

    // Empties the content and rewinds the read position; the ready event is cleared.
    void Reset()
    {
        m_bytes.clear();
        m_committed = 0;
        m_readPosition = 0;
        m_ready.Reset();
    }

    // Takes over the other buffer's content, and its room, without copying; the other is
    // left empty. Neither ready event changes.
    void TakeContent(Buffer& source)
    {
        if (&source == this)
            return;
        m_bytes = std::move(source.m_bytes);
        m_committed = source.m_committed;
        m_readPosition = 0;
        source.m_bytes.clear();
        source.m_committed = 0;
        source.m_readPosition = 0;
    }

    // The room held, committed or not.
    size_t GetCapacity() const { return m_bytes.capacity(); }

    const char* GetContent() const { return m_bytes.data(); }
    size_t GetSize() const { return m_committed; }
    SignalledObject& ReadyEvent() { return m_ready; }

private:
    std::vector<char, UninitialisedAllocator<char>> m_bytes;
    size_t m_committed = 0;
    size_t m_readPosition = 0;
    SignalledObject m_ready;
};
