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
} // namespace

void* KeptBlocks::Take(size_t bytes)
{
    if (bytes == c_pieceBytes)
        return PieceStore::Take();
    if (bytes >= c_smallMinBytes && bytes <= c_smallBytes)
        return SmallStore::Take();
    if (bytes > c_smallBytes && bytes <= c_mediumBytes)
        return MediumStore::Take();
    return ::operator new(bytes);
}

void KeptBlocks::Give(void* block, size_t bytes) noexcept
{
    if (!block)
        return;
    if (bytes == c_pieceBytes)
        return PieceStore::Give(block);
    if (bytes >= c_smallMinBytes && bytes <= c_smallBytes)
        return SmallStore::Give(block);
    if (bytes > c_smallBytes && bytes <= c_mediumBytes)
        return MediumStore::Give(block);
    ::operator delete(block);
}
