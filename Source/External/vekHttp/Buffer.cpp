#include "Buffer.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
// Every block goes back to the heap, so that the sanitizer sees each use after its release.
void* PieceBlocks::Take()
{
    return ::operator new(c_pieceBlockBytes);
}

void PieceBlocks::Give(void* block) noexcept
{
    ::operator delete(block);
}
#else
#include <mutex>

namespace
{
thread_local bool t_gone = false;  // this thread's store is gone: blocks go straight back

struct Kept
{
    void* blocks[PieceBlocks::c_pieceBlocksKept] = {};
    size_t count = 0;
    ~Kept()
    {
        t_gone = true;
        while (count > 0)
            ::operator delete(blocks[--count]);
    }
};

Kept& Mine()
{
    thread_local Kept kept;
    return kept;
}

// Never destroyed: threads may give blocks back during static destruction.
struct Shared
{
    std::mutex lock;
    void* blocks[PieceBlocks::c_pieceBlocksShared] = {};
    size_t count = 0;
};

Shared& TheShared()
{
    static Shared* s_shared = new Shared;
    return *s_shared;
}
} // namespace

void* PieceBlocks::Take()
{
    if (!t_gone)
    {
        Kept& kept = Mine();
        if (kept.count > 0)
            return kept.blocks[--kept.count];
    }
    {
        Shared& shared = TheShared();
        std::lock_guard<std::mutex> guard(shared.lock);
        if (shared.count > 0)
            return shared.blocks[--shared.count];
    }
    return ::operator new(c_pieceBlockBytes);
}

void PieceBlocks::Give(void* block) noexcept
{
    if (!t_gone)
    {
        Kept& kept = Mine();
        if (kept.count < c_pieceBlocksKept)
        {
            kept.blocks[kept.count++] = block;
            return;
        }
    }
    {
        Shared& shared = TheShared();
        std::lock_guard<std::mutex> guard(shared.lock);
        if (shared.count < c_pieceBlocksShared)
        {
            shared.blocks[shared.count++] = block;
            return;
        }
    }
    ::operator delete(block);
}
#endif
