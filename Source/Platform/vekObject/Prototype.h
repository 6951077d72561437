#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <vekCore/Files.h>
#include <vekCore/NoCopy.h>
#include <vekCore/StringKeys.h>

#include "Object.h"
#include "ObjectHandle.h"
#include "XMLDocument.h"
#include "vekObjectExport.h"

// One component of a prototype: the factory's name, the property nodes (pointing into the
// prototype's document) and the attribute settings, each by exact name.
struct ComponentSpec
{
    std::string name;
    std::unordered_map<std::string, XmlNode<char>*> properties;
    std::unordered_map<std::string, std::string> attributes;
};

// A named recipe for an object, loaded from an encrypted "*.proto" file: which components
// it has and which settings each receives, building on the prototype its "extend" names.
// Loading (AddRepo, StaticInit, StaticShutdown) runs on one thread while no object is
// created from a prototype; Find and the creation calls may then run on several.
class VEKOBJECT_API Prototype : private NoCopy
{
public:
    // Decrypts, reads and registers the file; throws when it cannot be read, does not
    // decrypt or is malformed (nothing is registered then).
    Prototype(const std::string& name, const std::string& path, const std::string& key);
    ~Prototype();

    // Searches the folders added (the working folder when none was) with the key from
    // "key.pvk" in the working folder.
    static void StaticInit();
    // Searches only the folders given; the folder list is neither read nor changed.
    static void StaticInit(const std::string& folder);
    static void StaticInit(const std::vector<std::string>& folders);
    static void AddRepo(const std::string& folder);
    static void StaticShutdown();
    static Prototype* Find(const std::string& name);

    // An object from this prototype, as a child of the handle's object (none when empty).
    ObjectHandle CreateOne(ObjectHandle parent);
    ObjectHandle CreateOne();
    // An object owned by something other than an object: its GetParent answers the owner.
    ObjectHandle Create(IComponentOwner* owner);
    // By name; an empty handle when no prototype has the name.
    static ObjectHandle CreateOne(const std::string& name);
    static ObjectHandle CreateOne(const std::string& name, ObjectHandle parent);
    static ObjectHandle CreateOne(IComponentOwner* owner, const std::string& name);

    // Gives the object this prototype's components and settings; done holds the factory
    // names whose component the object already has.
    void PopulateObject(Object* object, std::unordered_set<std::string>* done);

    const std::string& GetName() const noexcept { return m_name; }
    const std::string& GetExtend() const noexcept { return m_extend; }
    const std::string& GetPath() const noexcept { return m_path; }
    const std::vector<ComponentSpec>& GetComponents() const noexcept { return m_components; }
    // Whether this prototype holds its name in the registry.
    bool IsRegistered() const;

    static std::unordered_map<std::string, Prototype*, StringAHash, StringACompare> m_factories;
    static std::vector<std::string> s_prototypeRepos;

private:
    ObjectHandle _Build(Object* object);

    std::string m_name;
    std::string m_extend;
    std::string m_path;
    std::vector<ComponentSpec> m_components;
    std::string m_text;
    XmlDocument<char> m_document;
};

// Receives the "*.proto" files that a folder search finds and loads each one.
class VEKOBJECT_API PrototypeBuilder : public IFoundFileReceiverA
{
public:
    explicit PrototypeBuilder(const std::string& key) : m_key(key) {}
    // Loads the file as a prototype named after it up to its last full stop; a file that
    // fails to load is passed over. Answers false, as the search reports every file anyway.
    bool GotFile(const std::string& fullPath, const std::string& fileName) override;

    std::string m_key;
};
