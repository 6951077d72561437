#pragma once

#include <cstddef>

// Single-owner pointer of the core headers. Copying moves ownership: the target takes the
// pointer and the source, even one reached through a const reference, becomes empty.
template <class T>
class UniquePtr
{
public:
    UniquePtr() noexcept = default;
    explicit UniquePtr(T* pointer) noexcept : m_pointer(pointer) {}
    UniquePtr(const UniquePtr& other) noexcept : m_pointer(other.Release()) {}
    template <class U>
    UniquePtr(const UniquePtr<U>& other) noexcept : m_pointer(other.Release())
    {
    }
    ~UniquePtr() { delete m_pointer; }

    // Destroys what the target owned, then takes the source's pointer.
    UniquePtr& operator=(const UniquePtr& other) noexcept
    {
        if (this != &other)
        {
            T* taken = other.Release();
            delete m_pointer;
            m_pointer = taken;
        }
        return *this;
    }

    void Swap(UniquePtr& other) noexcept
    {
        T* mine = m_pointer;
        m_pointer = other.m_pointer;
        other.m_pointer = mine;
    }

    T* Get() const noexcept { return m_pointer; }
    T* operator->() const noexcept { return m_pointer; }
    T& operator*() const noexcept { return *m_pointer; }
    explicit operator bool() const noexcept { return m_pointer != nullptr; }
    bool operator==(std::nullptr_t) const noexcept { return m_pointer == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return m_pointer != nullptr; }

    // Gives up ownership without destroying the object.
    T* Release() const noexcept
    {
        T* pointer = m_pointer;
        m_pointer = nullptr;
        return pointer;
    }

private:
    mutable T* m_pointer = nullptr;
};
