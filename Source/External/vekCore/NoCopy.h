#pragma once

// Base of classes whose instances have an identity and must not be copied.
class NoCopy
{
protected:
    NoCopy() = default;
    ~NoCopy() = default;

public:
    NoCopy(const NoCopy&) = delete;
    NoCopy& operator=(const NoCopy&) = delete;
};
