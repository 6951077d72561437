#pragma once

// A component that records every hook it receives, in one log shared by a test, and
// answers its initialisation and shutdown hooks from scripted lists.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <vekObject/ComponentBase.h>
#include <vekObject/ComponentFactory.h>
#include <vekObject/ObjectManager.h>

namespace objtest
{
class HookLog
{
public:
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> entries;
        entries.swap(m_entries);
        return entries;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

class RecordingComponent : public ComponentBase
{
public:
    RecordingComponent(IComponentOwner* owner, std::string label, HookLog* log, std::string typeName = "Recording")
        : ComponentBase(owner), m_label(std::move(label)), m_log(log), m_typeName(std::move(typeName))
    {
    }
    ~RecordingComponent() override { _Record("~"); }

    const char* GetTypeName() const override { return m_typeName.c_str(); }
    void ReservedOperation() override {}
    void OnProvided() override { _Record("Provided"); }
    void OnConstructionComplete() override { _Record("ConstructionComplete"); }
    void OnCustomizationComplete() override { _Record("CustomizationComplete"); }
    int OnInitialize() override
    {
        _Record("Initialize");
        return _Next(m_initAnswers);
    }
    void OnActivate() override { _Record("Activate"); }
    void OnDeactivate() override { _Record("Deactivate"); }
    int OnShutdown() override
    {
        _Record("Shutdown");
        return _Next(m_shutdownAnswers);
    }
    void SetAttribute(const std::string& name, const std::string& value) override
    {
        _Record("Attribute " + name + "=" + value);
        ComponentBase::SetAttribute(name, value);
    }

    // Answers given in turn; 1 once the list is used up.
    std::deque<int> m_initAnswers;
    std::deque<int> m_shutdownAnswers;

private:
    void _Record(const std::string& hook)
    {
        if (m_log)
            m_log->Add(m_label + ":" + hook);
    }
    static int _Next(std::deque<int>& answers)
    {
        if (answers.empty())
            return 1;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::string m_label;
    HookLog* m_log;
    std::string m_typeName;
};

// Makes a component, provides it to the owner and answers it, as factories must.
inline RecordingComponent* AddRecording(Object* object, const std::string& label, HookLog* log)
{
    auto* component = new RecordingComponent(object, label, log);
    object->ProvideComponent(component);
    return component;
}

// The manager for one test: drained to 0 before it is shut down, so that leak checks see
// real leaks only.
class ManagerScope
{
public:
    ManagerScope() { ObjectManager::StaticInit(); }
    ~ManagerScope()
    {
        for (int round = 0; round < 100 && ObjectManager::s_this->Advance() != 0; ++round)
        {
        }
        ObjectManager::StaticShutdown();
    }
    ObjectManager& operator*() const { return *ObjectManager::s_this; }
    ObjectManager* operator->() const { return ObjectManager::s_this; }
};

// A new object, with its id from the manager.
inline Object* NewObject(const std::string& name, Object* parent = nullptr)
{
    return new Object(name, static_cast<unsigned long>(ObjectManager::AllocateObjectID()), parent);
}
} // namespace objtest
