/*
 * Keeps an Object's claim count in step with the life of its handles, and forwards lifecycle
 * queries and requests to the object when there is one.
 */
#include "ObjectHandle.h"

#include <utility>

#include "Object.h"

ObjectHandle::ObjectHandle(Object* object) : m_object(object)
{
    if (m_object)
        m_object->Claim();
}

ObjectHandle::ObjectHandle(const ObjectHandle& other) : m_object(other.m_object)
{
    if (m_object)
        m_object->Claim();
}

// The claim travels with the pointer, so the count is untouched and the emptied source has nothing
// to release.
ObjectHandle::ObjectHandle(ObjectHandle&& other) noexcept : m_object(std::exchange(other.m_object, nullptr))
{
}

ObjectHandle& ObjectHandle::operator=(ObjectHandle other) noexcept
{
    // The by-value parameter already carries its own claim; after the swap its destructor releases
    // the old object, which also makes self-assignment harmless.
    std::swap(m_object, other.m_object);
    return *this;
}

ObjectHandle::~ObjectHandle()
{
    if (Object* object = std::exchange(m_object, nullptr))
        object->Release();
}

bool ObjectHandle::IsGoingLive() const
{
    return m_object && m_object->IsGoingLive();
}

bool ObjectHandle::IsLive() const
{
    return m_object && m_object->IsLive();
}

bool ObjectHandle::IsDying() const
{
    return m_object && m_object->IsDying();
}

bool ObjectHandle::IsInitialized() const
{
    return m_object && m_object->IsInitialized();
}

void ObjectHandle::CustomizationComplete()
{
    if (m_object)
        m_object->CustomizationComplete();
}

void ObjectHandle::RequestDeactivation()
{
    if (Object* object = std::exchange(m_object, nullptr))
    {
        object->RequestDeactivation();
        // Released only after the request, because the manager may delete an object once its
        // claims reach zero.
        object->Release();
    }
}
