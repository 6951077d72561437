#include "Prototype.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <vekCrypto/Crypt_AES_256.h>

#include "ComponentBase.h"
#include "ComponentFactory.h"
#include "ObjectManager.h"

std::unordered_map<std::string, Prototype*, StringAHash, StringACompare> Prototype::m_factories;
std::vector<std::string> Prototype::s_prototypeRepos;

namespace
{
constexpr const char* c_keyFileName = "key.pvk";
constexpr const char* c_prototypePattern = "*.proto";
constexpr const char* c_prototypeElement = "Prototype";
constexpr const char* c_extendAttribute = "extend";

class PrototypeLoadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The whole file, in binary; false when it cannot be opened or read to its end.
bool ReadWholeFile(const std::string& path, std::string& content)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    std::string result;
    char piece[65536];
    bool ok = true;
    for (;;)
    {
        const ssize_t got = read(file, piece, sizeof piece);
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            ok = false;
            break;
        }
        result.append(piece, size_t(got));
    }
    close(file);
    if (ok)
        content.swap(result);
    return ok;
}

std::string Text(const char* text, size_t length)
{
    return std::string(text, length);
}

bool NameIs(const XmlBase<char>* item, const char* name)
{
    return XmlStrCmp(item->Name(), item->NameLen(), name, std::strlen(name));
}

// The key text from the working folder; false when the key file cannot be read.
bool ReadKey(std::string& key)
{
    return ReadWholeFile(FileFindA::WorkingDir() + "/" + c_keyFileName, key);
}

void Search(const std::string& folder, const std::string& key)
{
    PrototypeBuilder builder(key);
    FileFindA finder(&builder, folder, c_prototypePattern, 0);
    finder.Search();
}
} // namespace

Prototype::Prototype(const std::string& name, const std::string& path, const std::string& key)
    : m_name(name), m_path(path)
{
    if (!ReadWholeFile(m_path, m_text))
        throw PrototypeLoadError("the prototype file cannot be read");
    {
        Crypt_AES_256 crypt(key);
        crypt.DecryptInPlace(m_text, 0);
    }
    m_document.Parse<0>(m_text.data());

    XmlNode<char>* prototype = m_document.FirstNode();
    while (prototype && !(prototype->Type() == XmlNode<char>::c_element && NameIs(prototype, c_prototypeElement)))
        prototype = prototype->NextSibling();
    if (prototype)
    {
        for (XmlAttribute<char>* attribute = prototype->FirstAttr(); attribute; attribute = attribute->NextAttr())
            if (NameIs(attribute, c_extendAttribute))
            {
                m_extend = Text(attribute->Value(), attribute->ValueLen());
                break;
            }
        for (XmlNode<char>* child = prototype->FirstNode(); child; child = child->NextSibling())
        {
            ComponentSpec spec;
            spec.name = Text(child->Name(), child->NameLen());
            for (XmlNode<char>* property = child->FirstNode(); property; property = property->NextSibling())
                spec.properties[Text(property->Name(), property->NameLen())] = property;
            for (XmlAttribute<char>* attribute = child->FirstAttr(); attribute; attribute = attribute->NextAttr())
                spec.attributes[Text(attribute->Name(), attribute->NameLen())] =
                    Text(attribute->Value(), attribute->ValueLen());
            m_components.push_back(std::move(spec));
        }
    }
    // Registered last, so that nothing thrown above leaves the registry naming a prototype
    // that was never made. The one loaded first keeps a name.
    m_factories.emplace(m_name, this);
}

Prototype::~Prototype()
{
    m_components.clear();
    m_document.Clear();
    m_text.clear();
    // Only this prototype's own entry: a prototype that lost its name to an earlier one
    // leaves that one registered.
    const auto found = m_factories.find(m_name);
    if (found != m_factories.end() && found->second == this)
        m_factories.erase(found);
}

bool Prototype::IsRegistered() const
{
    const auto found = m_factories.find(m_name);
    return found != m_factories.end() && found->second == this;
}

void Prototype::StaticInit()
{
    const std::string workingFolder = FileFindA::WorkingDir();
    std::string key;
    const bool haveKey = ReadKey(key);
    if (s_prototypeRepos.empty())
        s_prototypeRepos.push_back(workingFolder);
    // No key file is no key: the empty key would be a key like any other.
    if (!haveKey)
        return;
    for (const std::string& folder : s_prototypeRepos)
        Search(folder, key);
}

void Prototype::StaticInit(const std::string& folder)
{
    std::string key;
    if (ReadKey(key))
        Search(folder, key);
}

void Prototype::StaticInit(const std::vector<std::string>& folders)
{
    std::string key;
    if (!ReadKey(key))
        return;
    for (const std::string& folder : folders)
        Search(folder, key);
}

void Prototype::AddRepo(const std::string& folder)
{
    s_prototypeRepos.push_back(folder);
}

void Prototype::StaticShutdown()
{
    // The first entry anew each round: each destructor erases its own entry.
    while (!m_factories.empty())
    {
        const auto first = m_factories.begin();
        Prototype* prototype = first->second;
        m_factories.erase(first);
        delete prototype;
    }
}

Prototype* Prototype::Find(const std::string& name)
{
    const auto found = m_factories.find(name);
    return found == m_factories.end() ? nullptr : found->second;
}

ObjectHandle Prototype::CreateOne(ObjectHandle parent)
{
    const auto id = static_cast<unsigned long>(ObjectManager::AllocateObjectID());
    return _Build(new Object(m_name, id, parent.Get()));
}

ObjectHandle Prototype::CreateOne()
{
    return CreateOne(ObjectHandle());
}

ObjectHandle Prototype::Create(IComponentOwner* owner)
{
    const auto id = static_cast<unsigned long>(ObjectManager::AllocateObjectID());
    return _Build(new Object(owner, m_name, id));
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

ObjectHandle Prototype::_Build(Object* object)
{
    // The handle is taken first: a component that takes and drops a handle of its own
    // while it is made must not leave the object unclaimed.
    ObjectHandle handle(object);

    // Most basic first; a prototype already in the chain ends it, as an unknown name does.
    std::vector<Prototype*> chain{this};
    std::unordered_set<Prototype*> inChain{this};
    for (;;)
    {
        const std::string& extend = chain.front()->m_extend;
        if (extend.empty())
            break;
        Prototype* base = Find(extend);
        if (!base || !inChain.insert(base).second)
            break;
        chain.insert(chain.begin(), base);
    }
    std::unordered_set<std::string> done;
    for (Prototype* prototype : chain)
        prototype->PopulateObject(object, &done);
    object->ConstructionComplete();
    return handle;
}

void Prototype::PopulateObject(Object* object, std::unordered_set<std::string>* done)
{
    for (const ComponentSpec& spec : m_components)
    {
        IComponent* component = nullptr;
        if (done && done->count(spec.name) != 0)
        {
            if (!object)
                continue;
            for (IComponent* each : object->GetComponents())
                if (each && std::strcmp(each->GetTypeName(), spec.name.c_str()) == 0)
                {
                    component = each;
                    break;
                }
            if (!component)
                continue;
        }
        else
        {
            ComponentFactoryBase* factory = ComponentFactoryBase::FindFactory(spec.name.c_str());
            if (!factory)
                continue;
            if (done)
                done->insert(spec.name);
            component = factory->CreateComponent(object ? static_cast<IComponentOwner*>(object) : nullptr);
            if (!component)
                continue;
        }
        for (const auto& [name, node] : spec.properties)
            component->SetProperty(name, node);
        for (const auto& [name, value] : spec.attributes)
            component->SetAttribute(name, value);
    }
}

bool PrototypeBuilder::GotFile(const std::string& fullPath, const std::string& fileName)
{
    const size_t lastStop = fileName.rfind('.');
    const std::string name = lastStop == std::string::npos ? fileName : fileName.substr(0, lastStop);
    try
    {
        std::unique_ptr<Prototype> prototype(new Prototype(name, fullPath, m_key));
        // The registry owns a registered prototype; one whose name was taken is freed.
        if (prototype->IsRegistered())
            prototype.release();
    }
    catch (const std::exception&)
    {
        // Unreadable, not decrypting or malformed: passed over, nothing registered.
    }
    return false;
}
