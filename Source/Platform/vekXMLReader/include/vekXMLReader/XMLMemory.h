#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include <vekXML/XMLError.h>

template <class Ch>
class XmlNode;
template <class Ch>
class XmlAttribute;

namespace XmlDetail
{

// The pool that a document's nodes, attributes and copied strings come from. Items are
// never freed one by one: Clear (or the pool's end) releases every dynamic block at once.
// The first c_staticSize bytes live inside the pool itself and need no allocation.
template <class Ch>
class XmlMemoryPool
{
public:
    static constexpr size_t c_staticSize = 65536;
    static constexpr size_t c_alignment = 8;
    // Room for the link to the previous block and for aligning both it and the items.
    static constexpr size_t c_blockOverhead = 22;
    static constexpr size_t c_dynamicSize = c_staticSize + c_blockOverhead;

    using AllocFunction = void* (*)(size_t);
    using FreeFunction = void (*)(void*);

    XmlMemoryPool() noexcept { _Reset(); }
    ~XmlMemoryPool() { Clear(); }
    XmlMemoryPool(const XmlMemoryPool&) = delete;
    XmlMemoryPool& operator=(const XmlMemoryPool&) = delete;

    XmlNode<Ch>* AllocNode(int type) { return new (AllocImpl(sizeof(XmlNode<Ch>))) XmlNode<Ch>(this, type); }
    XmlAttribute<Ch>* AllocAttr() { return new (AllocImpl(sizeof(XmlAttribute<Ch>))) XmlAttribute<Ch>(this); }

    // A copy of length characters; a terminator is added only when asked.
    Ch* AllocString(const Ch* source, size_t length, bool terminate)
    {
        Ch* copy = static_cast<Ch*>(AllocImpl((length + (terminate ? 1 : 0)) * sizeof(Ch)));
        for (size_t index = 0; index < length; ++index)
            copy[index] = source[index];
        if (terminate)
            copy[length] = Ch(0);
        return copy;
    }

    // Releases the dynamic blocks, newest first, and starts again in the static block.
    void Clear() noexcept
    {
        while (m_newestBlock)
        {
            char* block = m_newestBlock;
            char* previous = *reinterpret_cast<char**>(_Align(block));
            if (m_free)
                m_free(block);
            else
                delete[] block;
            m_newestBlock = previous;
        }
        _Reset();
    }

    void SetAllocator(AllocFunction allocate, FreeFunction release) noexcept
    {
        m_alloc = allocate;
        m_free = release;
    }

    void* AllocImpl(size_t size)
    {
        char* result = _Align(m_position);
        if (size > size_t(m_end - result))
        {
            const size_t blockSize = (size > c_staticSize ? size : c_staticSize) + c_blockOverhead;
            char* block = m_alloc ? static_cast<char*>(m_alloc(blockSize)) : new (std::nothrow) char[blockSize];
            if (!block)
                XmlErrorHandler("out of memory", nullptr);
            char* link = _Align(block);
            *reinterpret_cast<char**>(link) = m_newestBlock;
            m_newestBlock = block;
            m_end = block + blockSize;
            result = _Align(link + sizeof(char*));
        }
        m_position = result + size;
        return result;
    }

private:
    static char* _Align(char* pointer) noexcept
    {
        const uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
        return pointer + ((c_alignment - (value & (c_alignment - 1))) & (c_alignment - 1));
    }

    void _Reset() noexcept
    {
        m_position = m_staticBlock;
        m_end = m_staticBlock + c_staticSize;
    }

    char m_staticBlock[c_staticSize];
    char* m_position = nullptr;
    char* m_end = nullptr;
    // Each dynamic block holds, at its first aligned address, the block made before it;
    // the chain ends with null (the static block is not in it).
    char* m_newestBlock = nullptr;
    AllocFunction m_alloc = nullptr;
    FreeFunction m_free = nullptr;
};
} // namespace XmlDetail
