#pragma once

// A component whose lifecycle hooks do nothing and succeed at once, for the tests and
// benchmarks that care only about its kind, settings or properties.

#include <vekObject/ComponentBase.h>

namespace vektest
{
class PlainComponent : public ComponentBase
{
public:
    using ComponentBase::ComponentBase;

    void ReservedOperation() override {}
    void OnProvided() override {}
    void OnConstructionComplete() override {}
    void OnCustomizationComplete() override {}
    int OnInitialize() override { return 1; }
    void OnActivate() override {}
    void OnDeactivate() override {}
    int OnShutdown() override { return 1; }
};
} // namespace vektest
