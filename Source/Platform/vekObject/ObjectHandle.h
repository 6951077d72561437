#pragma once

#include "vekObjectExport.h"

class Object;

// The host's reference to an object. A handle that is not empty holds one claim; copying
// claims again and destroying releases, and releasing the last claim asks for the
// object's deactivation. An empty handle answers false to every query.
class VEKOBJECT_API ObjectHandle
{
public:
    ObjectHandle() noexcept = default;
    explicit ObjectHandle(Object* object);
    ObjectHandle(const ObjectHandle& other);
    ObjectHandle(ObjectHandle&& other) noexcept;
    ObjectHandle& operator=(ObjectHandle other) noexcept;
    ~ObjectHandle();

    bool Exists() const noexcept { return m_object != nullptr; }
    bool IsGoingLive() const;
    bool IsLive() const;
    bool IsDying() const;
    bool IsInitialized() const;

    void CustomizationComplete();
    // Asks for the deactivation, then drops this handle's claim; the handle is empty after.
    void RequestDeactivation();

    Object* Get() const noexcept { return m_object; }

private:
    Object* m_object = nullptr;
};
