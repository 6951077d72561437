#include "Buffer.h"

#include <mutex>
#include <new>

namespace
{
// One size of kept blocks: a few per thread, more in a store shared by all threads. Blocks
// move between the two by half a thread's store at a time, so that a thread that only takes
// (or only gives) goes to the shared store's lock once in that many blocks.
template <size_t Bytes, size_t PerThread, size_t Shared>
class Store
{
    static constexpr size_t c_batch = PerThread / 2;

public:
    static void* Take()
    {
#if !defined(__SANITIZE_ADDRESS__)
        if (!t_gone)
        {
            Kept& kept = Mine();
            if (kept.count == 0)
            {
                Common& common = TheCommon();
                std::lock_guard<std::mutex> guard(common.lock);
                while (kept.count < c_batch && common.count > 0)
                    kept.blocks[kept.count++] = common.blocks[--common.count];
            }
            if (kept.count > 0)
                return kept.blocks[--kept.count];
        }
#endif
        return ::operator new(Bytes);
    }

    static void Give(void* block) noexcept
    {
#if !defined(__SANITIZE_ADDRESS__)
        if (!t_gone)
        {
            Kept& kept = Mine();
            if (kept.count == PerThread)
            {
                Common& common = TheCommon();
                std::unique_lock<std::mutex> guard(common.lock);
                while (kept.count > PerThread - c_batch && common.count < Shared)
                    common.blocks[common.count++] = kept.blocks[--kept.count];
                guard.unlock();
                while (kept.count > PerThread - c_batch)
                    ::operator delete(kept.blocks[--kept.count]);
            }
            kept.blocks[kept.count++] = block;
            return;
        }
#endif
        // Under AddressSanitizer every block goes back to the heap, so that each use after
        // its release is seen.
        ::operator delete(block);
    }

private:
    static inline thread_local bool t_gone = false;  // this thread's store is gone: blocks go straight back

    struct Kept
    {
        void* blocks[PerThread] = {};
        size_t count = 0;
        ~Kept()
        {
            t_gone = true;
            while (count > 0)
                ::operator delete(blocks[--count]);
        }
    };

    static Kept& Mine()
    {
        thread_local Kept kept;
        return kept;
    }

    struct Common
    {
        std::mutex lock;
        void* blocks[Shared] = {};
        size_t count = 0;
    };

    // Never destroyed: threads may give blocks back during static destruction.
    static Common& TheCommon()
    {
        static Common* s_common = new Common;
        return *s_common;
    }
};

using PieceStore = Store<KeptBlocks::c_pieceBytes, 4, 64>;
using SmallStore = Store<KeptBlocks::c_smallBytes, 32, 512>;
using MediumStore = Store<KeptBlocks::c_mediumBytes, 16, 256>;

// Room of a size no store keeps.
struct Heap
{
    size_t bytes;
    void* Take() const { return ::operator new(bytes); }
    void Give(void* block) const noexcept { ::operator delete(block); }
};

// Runs use with the store that keeps room of bytes: a block goes back where it came from.
template <class Use>
decltype(auto) WithStoreFor(size_t bytes, Use use)
{
    if (bytes == KeptBlocks::c_pieceBytes)
        return use(PieceStore{});
    if (bytes >= KeptBlocks::c_smallMinBytes && bytes <= KeptBlocks::c_smallBytes)
        return use(SmallStore{});
    if (bytes > KeptBlocks::c_smallBytes && bytes <= KeptBlocks::c_mediumBytes)
        return use(MediumStore{});
    return use(Heap{bytes});
}
} // namespace

void* KeptBlocks::Take(size_t bytes)
{
    return WithStoreFor(bytes, [](const auto& store) { return store.Take(); });
}

void KeptBlocks::Give(void* block, size_t bytes) noexcept
{
    if (block)
        WithStoreFor(bytes, [block](const auto& store) { store.Give(block); });
}
