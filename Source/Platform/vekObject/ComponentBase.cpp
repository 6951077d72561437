/*
 * Supplies what concrete components share: it routes prototype settings to registered properties,
 * remembers how the initialisation and shutdown hooks answered, and asks the owner about the
 * object's state. The object may call _ExecInitialize and _ExecShutdown many times, and a stored 1
 * marks a hook as finished. Interface helpers must be added before the object's construction
 * completes, because that is when they are resolved.
 */
#include "ComponentBase.h"

#include <cctype>
#include <strings.h>

namespace
{
constexpr const char* c_breakOnAttribute = "break_on";
constexpr const char* c_breakInitialize = "Initialize";
constexpr const char* c_breakShutdown = "Shutdown";
constexpr const char* c_breakDeactivate = "Deactivate";
} // namespace

void PropertyTable::Register(const char* name, IPropertyBase* property)
{
    // A later property of the same name replaces the earlier one; a null name is filed under the
    // empty string.
    m_entries[name ? name : ""] = property;
}

IPropertyBase* PropertyTable::Find(const std::string& name) const
{
    const auto found = m_entries.find(name);
    return found == m_entries.end() ? nullptr : found->second;
}

ComponentBase::ComponentBase(IComponentOwner* owner) : m_owner(owner)
{
}

ComponentBase::~ComponentBase() = default;

void ComponentBase::SetProperty(const std::string& name, XmlNode<char>* node)
{
    // A name without a registered property is ignored. The match is exact, unlike that of
    // attribute names below.
    if (IPropertyBase* property = m_properties.Find(name))
        property->ReadFromNode(node);
}

void ComponentBase::SetAttribute(const std::string& name, const std::string& value)
{
    if (strcasecmp(name.c_str(), c_breakOnAttribute) == 0)
        SetBreaks(value);
}

IComponentOwner* ComponentBase::GetOwner() const
{
    return m_owner;
}

bool ComponentBase::PleaseBreakBeforeDeactivate() const
{
    return m_breakOnDeactivate;
}

void ComponentBase::ResolveInterfaceHelpers()
{
    for (IInterfaceHelperObject* helper : m_interfaceHelpers)
        if (helper)
            helper->Resolve(m_owner);
}

int ComponentBase::_ExecInitialize()
{
    // Object::Initialize asks all components again while one is unfinished. If A answered 1 and B
    // answered 0, the next pass runs only B's hook.
    if (m_initResult == 1)
        return 1;
    // Answering 0 without running the hook keeps a dying object from reaching eInitialized through
    // an unfinished component.
    if (MyObjectIsDying())
        return 0;
    m_initResult = OnInitialize();
    return m_initResult;
}

int ComponentBase::_ExecShutdown()
{
    if (m_shutdownResult == 1)
        return 1;
    // This runs whatever m_initResult holds, so OnShutdown cannot assume that OnInitialize
    // succeeded.
    m_shutdownResult = OnShutdown();
    return m_shutdownResult;
}

void ComponentBase::AddInterfaceHelper(IInterfaceHelperObject* helper)
{
    m_interfaceHelpers.push_back(helper);
}

void ComponentBase::Register(const char* name, IPropertyBase* property)
{
    m_properties.Register(name, property);
}

// Without an owner, all three state queries answer false, so a false from one does not imply a
// true from another.
bool ComponentBase::MyObjectIsGoingLive() const
{
    return m_owner && m_owner->IsGoingLive();
}

bool ComponentBase::MyObjectIsLive() const
{
    return m_owner && m_owner->IsLive();
}

bool ComponentBase::MyObjectIsDying() const
{
    return m_owner && m_owner->IsDying();
}

ObjectHandle ComponentBase::GetMyObjectHandle() const
{
    return m_owner ? m_owner->GetMyObjectHandle() : ObjectHandle();
}

void ComponentBase::RequestMyObjectDeactivate() const
{
    if (m_owner)
        m_owner->RequestMyObjectDeactivate();
}

void ComponentBase::SetBreaks(const std::string& value)
{
    size_t start = 0;
    // For "Initialize, Shutdown" (size 20), the comma at 10 ends the first piece and start becomes
    // 11; the second piece runs to 20, and start 21 ends the loop.
    while (start <= value.size())
    {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        size_t first = start;
        size_t last = comma;
        // The cast matters because isspace is undefined for negative char values, which UTF-8
        // bytes can give.
        while (first < last && std::isspace(static_cast<unsigned char>(value[first])))
            ++first;
        while (last > first && std::isspace(static_cast<unsigned char>(value[last - 1])))
            --last;
        const std::string piece = value.substr(first, last - first);
        // Empty pieces, as from a doubled or trailing comma, are skipped, and unknown names set no
        // flag.
        if (!piece.empty())
        {
            if (strcasecmp(piece.c_str(), c_breakInitialize) == 0)
                m_breakOnInitialize = true;
            else if (strcasecmp(piece.c_str(), c_breakShutdown) == 0)
                m_breakOnShutdown = true;
            else if (strcasecmp(piece.c_str(), c_breakDeactivate) == 0)
                m_breakOnDeactivate = true;
        }
        start = comma + 1;
    }
}
