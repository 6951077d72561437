#pragma once

// The QXCRT key material of the tests, and a key file that the servers read for the life
// of a test.

#include <fstream>
#include <string>

#include <vekCrypto/KeyMaterial.h>

#include "TestSupport.h"

namespace vektest
{
inline std::string TestKeyMaterial()
{
    std::string material(c_bodyEncryptionKeyMaterialSize, '\0');
    for (size_t index = 0; index < material.size(); ++index)
        material[index] = static_cast<char>((index * 37 + 11) & 0xFF);
    return material;
}

// A key file and the variable that names it, for the life of the test.
struct KeyFile
{
    explicit KeyFile(const std::string& material)
        : path(folder / "body.key"), variable(c_bodyEncryptionKeyFileVariable, path)
    {
        std::ofstream(path, std::ios::binary) << material;
    }
    TempFolder folder;
    std::string path;
    ScopedEnv variable;
};
} // namespace vektest
