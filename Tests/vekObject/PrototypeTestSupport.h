#pragma once

// Runs the protoseal tool, seals prototype files with it, and offers components that
// record the settings and property nodes that prototypes hand them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <vekObject/ComponentBase.h>
#include <vekObject/ComponentFactory.h>

#include "PlainComponent.h"
#include "TestSupport.h"
#include "ToolRun.h"

namespace prototest
{
using vektest::ToolRun;
using vektest::WriteFile;

#ifdef VEK_PROTOSEAL_PATH
inline ToolRun RunProtoseal(const std::vector<std::string>& arguments)
{
    return vektest::RunTool(VEK_PROTOSEAL_PATH, arguments);
}

// Seals the plain XML into folder/fileName with the key file, through the tool.
inline void Seal(const std::string& keyPath, const std::string& folder, const std::string& fileName,
                 const std::string& xml)
{
    vektest::TempFolder scratch;
    const std::string plainPath = scratch / "plain.xml";
    WriteFile(plainPath, xml);
    const ToolRun run = RunProtoseal({"seal", "--key", keyPath, "--in", plainPath, "--out", folder + "/" + fileName});
    ASSERT_EQ(run.exitCode, 0) << "sealing " << fileName << ": " << run.errors;
}
#endif

// One shared record of what the components were given, in order.
using Log = std::vector<std::string>;

// A property that records the text of the node it is given (when given a log).
class RecordingProperty : public IPropertyBase
{
public:
    RecordingProperty(std::string label, Log* log) : m_label(std::move(label)), m_log(log) {}
    void ReadFromNode(XmlNode<char>* node) override
    {
        if (m_log)
            m_log->push_back(m_label + " " + std::string(node->Value(), node->ValueLen()));
    }

private:
    std::string m_label;
    Log* m_log;
};

// A component of a named kind that records (when given a log) its settings and its properties "Speed" and
// "Sensor" as "<kind>.<name> <value>", and its destruction as "<kind>~".
class SettingsComponent : public vektest::PlainComponent
{
public:
    SettingsComponent(IComponentOwner* owner, std::string kind, Log* log)
        : PlainComponent(owner), m_kind(std::move(kind)), m_log(log), m_speed(m_kind + ".Speed", log),
          m_sensor(m_kind + ".Sensor", log)
    {
        Register("Speed", &m_speed);
        Register("Sensor", &m_sensor);
    }
    ~SettingsComponent() override { _Record(m_kind + "~"); }

    const char* GetTypeName() const override { return m_kind.c_str(); }
    void SetAttribute(const std::string& name, const std::string& value) override
    {
        _Record(m_kind + "." + name + " " + value);
        ComponentBase::SetAttribute(name, value);
    }

private:
    void _Record(const std::string& entry)
    {
        if (m_log)
            m_log->push_back(entry);
    }

    std::string m_kind;
    Log* m_log;
    RecordingProperty m_speed;
    RecordingProperty m_sensor;
};

class SettingsFactory : public ComponentFactoryBase
{
public:
    SettingsFactory(const char* name, Log* log) : ComponentFactoryBase(name), m_log(log) {}
    IComponent* CreateComponent(IComponentOwner* owner) override
    {
        auto* component = new SettingsComponent(owner, GetName(), m_log);
        owner->ProvideComponent(component);
        return component;
    }

private:
    Log* m_log;
};

// A factory that makes nothing.
class NullFactory : public ComponentFactoryBase
{
public:
    explicit NullFactory(const char* name) : ComponentFactoryBase(name) {}
    IComponent* CreateComponent(IComponentOwner*) override { return nullptr; }
};

// The kinds of an object's components, in order.
inline std::vector<std::string> Kinds(const Object* object)
{
    std::vector<std::string> kinds;
    for (const IComponent* component : object->GetComponents())
        kinds.push_back(component ? component->GetTypeName() : "(null)");
    return kinds;
}
} // namespace prototest
