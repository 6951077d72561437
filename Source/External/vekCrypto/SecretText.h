#pragma once

#include <string>

#include "vekCryptoExport.h"

// Zeroes every byte a text holds, its spare capacity included, and empties it, so that key
// bytes do not linger in freed memory. The compiler may not drop the zeroing.
VEKCRYPTO_API void WipeSecret(std::string& text) noexcept;
