#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "NoCopy.h"

// Base of every object held by SmartPtr: a thread-safe reference count, 0 when made.
class SmartPtrTarget_ts : private NoCopy
{
public:
    virtual ~SmartPtrTarget_ts() = default;

    // Returns the count after the increment.
    long IncrementReference() noexcept { return m_references.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Returns the count before the decrement; the caller deletes the object when it was 1.
    long DecrementReference() noexcept { return m_references.fetch_sub(1, std::memory_order_acq_rel); }
    long ReferenceCount() const noexcept { return m_references.load(std::memory_order_acquire); }

protected:
    SmartPtrTarget_ts() = default;

private:
    std::atomic<long> m_references{0};
};

// Intrusive reference-counted pointer: making or copying it claims the target once,
// releasing it (or destroying it) gives the claim back and deletes the target at 0.
template <class T>
class SmartPtr
{
public:
    SmartPtr() noexcept = default;
    SmartPtr(std::nullptr_t) noexcept {}
    explicit SmartPtr(T* target) noexcept : m_target(target) { Claim(); }
    SmartPtr(const SmartPtr& other) noexcept : m_target(other.m_target) { Claim(); }
    SmartPtr(SmartPtr&& other) noexcept : m_target(other.m_target) { other.m_target = nullptr; }

    template <class U>
    SmartPtr(const SmartPtr<U>& other) noexcept : m_target(other.get()) { Claim(); }

    ~SmartPtr() { Release(); }

    SmartPtr& operator=(const SmartPtr& other) noexcept
    {
        SmartPtr(other).Swap(*this);
        return *this;
    }
    SmartPtr& operator=(SmartPtr&& other) noexcept
    {
        SmartPtr(std::move(other)).Swap(*this);
        return *this;
    }
    SmartPtr& operator=(std::nullptr_t) noexcept
    {
        Release();
        return *this;
    }

    // Gives the claim back; the pointer is null afterwards in every case.
    void Release() noexcept
    {
        T* target = m_target;
        m_target = nullptr;
        if (target && target->DecrementReference() == 1)
            delete target;
    }

    void Swap(SmartPtr& other) noexcept { std::swap(m_target, other.m_target); }

    T* get() const noexcept { return m_target; }
    T* operator->() const noexcept { return m_target; }
    T& operator*() const noexcept { return *m_target; }
    explicit operator bool() const noexcept { return m_target != nullptr; }
    bool IsNull() const noexcept { return m_target == nullptr; }

    template <class U>
    bool operator==(const SmartPtr<U>& other) const noexcept { return m_target == other.get(); }
    template <class U>
    bool operator!=(const SmartPtr<U>& other) const noexcept { return m_target != other.get(); }
    bool operator==(std::nullptr_t) const noexcept { return m_target == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return m_target != nullptr; }

private:
    void Claim() noexcept
    {
        if (m_target)
            m_target->IncrementReference();
    }

    T* m_target = nullptr;
};

// Makes a new target and hands it out with one claim.
template <class T, class... Args>
SmartPtr<T> MakeSmartPtr(Args&&... args)
{
    return SmartPtr<T>(new T(std::forward<Args>(args)...));
}
