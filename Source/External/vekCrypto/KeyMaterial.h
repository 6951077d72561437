#pragma once

#include <cstddef>
#include <string>

#include "vekCryptoExport.h"

// The QXCRT body key material: exactly this many bytes, kept in a file whose path the
// environment variable below names (the server's BodyEncryptionKeyMaterial setting and
// the qxcrt tool read the same file).
constexpr size_t c_bodyEncryptionKeyMaterialSize = 258;
constexpr const char* c_bodyEncryptionKeyFileVariable = "VEK_QXCRT_KEY_FILE";

// Reads the whole file into material when it holds exactly expectedSize bytes. Otherwise
// returns false with a text saying why (missing, unreadable, wrong size with both sizes);
// the text never holds bytes of the file, and material is left as it was.
VEKCRYPTO_API bool ReadKeyMaterialFile(const std::string& path, size_t expectedSize, std::string& material,
                                       std::string& error);
