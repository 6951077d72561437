#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <vekCore/Files.h>
#include <vekCore/NoCopy.h>
#include <vekCore/StringKeys.h>
#include <vekXMLReader/XMLDocument.h>

#include "Object.h"
#include "ObjectHandle.h"
#include "vekObjectExport.h"

// One component of a prototype: the factory's name, the property elements by name (they
// point into the prototype's document) and the settings by name. Of two entries with one
// name, the later counts.
struct ComponentSpec
{
    std::string name;
    std::unordered_map<std::string, XmlNode<char>*> properties;
    std::unordered_map<std::string, std::string> attributes;
};

// A named recipe for an object, read from an encrypted "*.proto" file of a repository
// folder: the components it has and the settings each receives, on top of the prototype
// named by its "extend" attribute. The registry owns the prototypes.
//
// Loading (AddRepo, StaticInit, StaticShutdown) runs on one thread while no object is
// created; Find, CreateOne and Create only read the registry and may run on several
// threads while nothing loads.
class VEKOBJECT_API Prototype : private NoCopy
{
public:
    using Registry = std::unordered_map<std::string, Prototype*, StringAHash, StringACompare>;

    // Reads, decrypts and parses the file and registers the prototype under the name
    // unless that name is taken. A file that cannot be read, does not decrypt or is not
    // well-formed throws, and nothing is registered.
    Prototype(const std::string& name, const std::string& path, const std::string& key);
    // Removes the registry entry under the name only when it is this prototype's.
    ~Prototype();

    static void AddRepo(const std::string& folder);
    // Loads every "*.proto" of the repository folders (the working folder when none was
    // added, which then stays in the list) with the key file "key.pvk" of the working
    // folder. Without a readable key file (a regular file, or a link to one, of at most
    // 1 MiB) nothing is loaded.
    static void StaticInit();
    // The same for only the given folders; the repository list is neither read nor changed.
    static void StaticInit(const std::string& folder);
    static void StaticInit(const std::vector<std::string>& folders);
    // Releases every prototype. Components must not use property nodes after it.
    static void StaticShutdown();
    static Prototype* Find(const std::string& name);

    // An object made from this prototype and its extend chain, construction complete and
    // waiting for its customisation; a child of the handle's object unless it is empty.
    ObjectHandle CreateOne(ObjectHandle parent);
    ObjectHandle CreateOne();
    // The same in the owner form: the object's GetParent answers the owner.
    ObjectHandle Create(IComponentOwner* owner);
    // By prototype name; an empty handle when no prototype has the name.
    static ObjectHandle CreateOne(const std::string& name);
    static ObjectHandle CreateOne(const std::string& name, ObjectHandle parent);
    static ObjectHandle CreateOne(IComponentOwner* owner, const std::string& name);

    // Gives the object this prototype's components and settings. A factory name in done
    // reuses the object's component of that name; a factory found adds its name to done.
    void PopulateObject(Object* object, std::unordered_set<std::string>* done);

    const std::string& GetName() const noexcept { return m_name; }
    const std::string& GetExtend() const noexcept { return m_extend; }
    const std::string& GetPath() const noexcept { return m_path; }
    const std::vector<ComponentSpec>& GetComponents() const noexcept { return m_components; }

    static Registry m_factories;
    static std::vector<std::string> s_prototypeRepos;

private:
    ObjectHandle _Create(Object* object);
    // This prototype and its bases, most basic first; each prototype at most once.
    std::vector<Prototype*> _Chain();

    std::string m_name;
    std::string m_extend;
    std::string m_path;
    std::vector<ComponentSpec> m_components;
    // The document's names and values point into this text; neither moves while the
    // prototype lives.
    std::string m_text;
    XmlDocument<char> m_document;
};

// Receives the files that a search finds and loads each as a prototype. A file that does
// not load is passed over and the search goes on.
class VEKOBJECT_API PrototypeBuilder : public IFoundFileReceiverA
{
public:
    explicit PrototypeBuilder(const std::string& key);
    ~PrototypeBuilder();

    bool GotFile(const std::string& fullPath, const std::string& fileName) override;

private:
    std::string m_key;
};
