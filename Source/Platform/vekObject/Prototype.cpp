#include "Prototype.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <vekCrypto/Crypt_AES_256.h>
#include <vekCrypto/SecretText.h>
#include <vekCrypto/WholeFile.h>

#include "ComponentBase.h"
#include "ComponentFactory.h"
#include "ObjectManager.h"

Prototype::Registry Prototype::m_factories;
std::vector<std::string> Prototype::s_prototypeRepos;

namespace
{
constexpr char c_keyFileName[] = "key.pvk";
constexpr char c_filePattern[] = "*.proto";
constexpr char c_prototypeElement[] = "Prototype";
constexpr char c_extendAttribute[] = "extend";
constexpr char c_unreadableFile[] = "the prototype file cannot be read";

std::string _Text(const XmlBase<char>* item)
{
    return std::string(item->Name(), item->NameLen());
}

std::string _Value(const XmlBase<char>* item)
{
    return std::string(item->Value(), item->ValueLen());
}

bool _Named(const XmlBase<char>* item, const char* name)
{
    return XmlStrCmp(item->Name(), item->NameLen(), name, XmlDetail::XmlStrLen(name));
}

// The key file of the working folder; an absent, unreadable or oversized one, or one that
// is not a regular file (a FIFO, a device), gives no key at all, which is not the empty key.
bool _ReadKey(const std::string& workingFolder, std::string& key)
{
    return ReadWholeFile(workingFolder + "/" + c_keyFileName, c_maxKeyFileBytes, key).Ok();
}

void _SearchFolders(const std::vector<std::string>& folders, const std::string& key)
{
    PrototypeBuilder builder(key);
    for (const std::string& folder : folders)
    {
        FileFindA search(&builder, folder, c_filePattern, 0);
        search.Search();
    }
}

void _LoadWithWorkingKey(const std::vector<std::string>& folders)
{
    std::string key;
    if (_ReadKey(FileFindA::WorkingDir(), key))
        _SearchFolders(folders, key);
    WipeSecret(key);
}
} // namespace

Prototype::Prototype(const std::string& name, const std::string& path, const std::string& key)
    : m_name(name), m_path(path)
{
    // Only a regular file is read, so a FIFO or a device found under the name cannot block
    // or flood the load; the file's own size bounds the read.
    if (!ReadWholeFile(m_path, SIZE_MAX, m_text).Ok())
        throw std::runtime_error(c_unreadableFile);
    {
        Crypt_AES_256 cipher(key);
        cipher.DecryptInPlace(m_text, 0);
    }
    m_document.Parse<0>(m_text.data());

    const XmlNode<char>* root = m_document.FirstNode();
    while (root && !(root->Type() == XmlNode<char>::c_element && _Named(root, c_prototypeElement)))
        root = root->NextSibling();
    if (root)
    {
        for (const XmlAttribute<char>* attribute = root->FirstAttr(); attribute; attribute = attribute->NextAttr())
            if (_Named(attribute, c_extendAttribute))
            {
                m_extend = _Value(attribute);
                break;
            }
        // Sized once: a prototype of many components would otherwise hold the old and the
        // new array at once while the vector grows, and up to twice what it needs after.
        size_t componentCount = 0;
        for (const XmlNode<char>* element = root->FirstNode(); element; element = element->NextSibling())
            ++componentCount;
        m_components.reserve(componentCount);
        for (XmlNode<char>* element = root->FirstNode(); element; element = element->NextSibling())
        {
            ComponentSpec spec;
            spec.name = _Text(element);
            for (XmlNode<char>* property = element->FirstNode(); property; property = property->NextSibling())
                spec.properties[_Text(property)] = property;
            for (const XmlAttribute<char>* attribute = element->FirstAttr(); attribute;
                 attribute = attribute->NextAttr())
                spec.attributes[_Text(attribute)] = _Value(attribute);
            m_components.push_back(std::move(spec));
        }
    }
    // Registered only once nothing more can throw, so the registry never names a
    // prototype whose constructor failed. The one loaded first keeps the name.
    m_factories.emplace(m_name, this);
}

Prototype::~Prototype()
{
    m_components.clear();
    m_document.Clear();
    m_text.clear();
    // A prototype that lost its name to an earlier one leaves that one's entry alone.
    const auto entry = m_factories.find(m_name);
    if (entry != m_factories.end() && entry->second == this)
        m_factories.erase(entry);
}

void Prototype::AddRepo(const std::string& folder)
{
    s_prototypeRepos.push_back(folder);
}

void Prototype::StaticInit()
{
    const std::string workingFolder = FileFindA::WorkingDir();
    std::string key;
    const bool haveKey = _ReadKey(workingFolder, key);
    if (s_prototypeRepos.empty())
        s_prototypeRepos.push_back(workingFolder);
    if (haveKey)
        _SearchFolders(std::vector<std::string>(s_prototypeRepos), key);
    WipeSecret(key);
}

void Prototype::StaticInit(const std::string& folder)
{
    _LoadWithWorkingKey({folder});
}

void Prototype::StaticInit(const std::vector<std::string>& folders)
{
    _LoadWithWorkingKey(folders);
}

void Prototype::StaticShutdown()
{
    // The entry goes first, so every round shortens the registry whatever the destructor finds.
    while (!m_factories.empty())
    {
        const auto entry = m_factories.begin();
        Prototype* prototype = entry->second;
        m_factories.erase(entry);
        delete prototype;
    }
}

Prototype* Prototype::Find(const std::string& name)
{
    const auto entry = m_factories.find(name);
    return entry == m_factories.end() ? nullptr : entry->second;
}

ObjectHandle Prototype::CreateOne(ObjectHandle parent)
{
    const auto id = static_cast<unsigned long>(ObjectManager::AllocateObjectID());
    return _Create(new Object(m_name, id, parent.Get()));
}

ObjectHandle Prototype::CreateOne()
{
    return CreateOne(ObjectHandle());
}

ObjectHandle Prototype::Create(IComponentOwner* owner)
{
    const auto id = static_cast<unsigned long>(ObjectManager::AllocateObjectID());
    return _Create(new Object(owner, m_name, id));
}

ObjectHandle Prototype::CreateOne(const std::string& name)
{
    Prototype* prototype = Find(name);
    return prototype ? prototype->CreateOne() : ObjectHandle();
}

ObjectHandle Prototype::CreateOne(const std::string& name, ObjectHandle parent)
{
    Prototype* prototype = Find(name);
    return prototype ? prototype->CreateOne(parent) : ObjectHandle();
}

ObjectHandle Prototype::CreateOne(IComponentOwner* owner, const std::string& name)
{
    Prototype* prototype = Find(name);
    return prototype ? prototype->Create(owner) : ObjectHandle();
}

ObjectHandle Prototype::_Create(Object* object)
{
    // The handle comes first: a component that takes and drops a handle on its object while
    // it is made must not use up the object's one deactivation. Should a factory or a hook
    // throw, dropping this handle hands the object to the manager, which deletes it.
    ObjectHandle handle(object);
    std::unordered_set<std::string> done;
    for (Prototype* prototype : _Chain())
        prototype->PopulateObject(object, &done);
    object->ConstructionComplete();
    return handle;
}

std::vector<Prototype*> Prototype::_Chain()
{
    // Most derived first while it is built; chains are short, so a linear test for a
    // prototype seen before ends a cycle cheaply.
    std::vector<Prototype*> chain{this};
    for (Prototype* last = this; !last->m_extend.empty();)
    {
        Prototype* base = Find(last->m_extend);
        if (!base)
            break;
        for (const Prototype* seen : chain)
            if (seen == base)
                return std::vector<Prototype*>(chain.rbegin(), chain.rend());
        chain.push_back(base);
        last = base;
    }
    return std::vector<Prototype*>(chain.rbegin(), chain.rend());
}

void Prototype::PopulateObject(Object* object, std::unordered_set<std::string>* done)
{
    // A component made without an object would have nobody to own it.
    if (!object)
        return;
    std::unordered_set<std::string> localDone;
    if (!done)
        done = &localDone;
    for (const ComponentSpec& spec : m_components)
    {
        IComponent* component = nullptr;
        if (done->count(spec.name) != 0)
        {
            for (IComponent* existing : object->GetComponents())
            {
                const char* typeName = existing ? existing->GetTypeName() : nullptr;
                if (typeName && spec.name == typeName)
                {
                    component = existing;
                    break;
                }
            }
        }
        else
        {
            ComponentFactoryBase* factory = ComponentFactoryBase::FindFactory(spec.name.c_str());
            if (!factory)
                continue;
            done->insert(spec.name);
            component = factory->CreateComponent(static_cast<IComponentOwner*>(object));
        }
        if (!component)
            continue;
        for (const auto& property : spec.properties)
            component->SetProperty(property.first, property.second);
        for (const auto& attribute : spec.attributes)
            component->SetAttribute(attribute.first, attribute.second);
    }
}

PrototypeBuilder::PrototypeBuilder(const std::string& key) : m_key(key) {}

PrototypeBuilder::~PrototypeBuilder()
{
    WipeSecret(m_key);
}

bool PrototypeBuilder::GotFile(const std::string& fullPath, const std::string& fileName)
{
    const size_t lastStop = fileName.rfind('.');
    const std::string name = lastStop == std::string::npos ? fileName : fileName.substr(0, lastStop);
    try
    {
        std::unique_ptr<Prototype> prototype(new Prototype(name, fullPath, m_key));
        // Kept only when registered; one whose name was taken is released here.
        if (Prototype::Find(name) == prototype.get())
            prototype.release();
    }
    catch (...)
    {
        // A file that cannot be read, decrypted or parsed is passed over; its memory is
        // released and the search goes on with the next file.
    }
    return false;
}
