#pragma once

#include <cstddef>
#include <cwchar>

#include "vekCoreExport.h"

// Bounded printf: writes at most size - 1 characters and always terminates the text
// inside the buffer. Returns the number of characters written (-1 when size is 0 or
// the format fails).
VEKCORE_API int sprintf_s(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
VEKCORE_API int swprintf_s(wchar_t* buffer, size_t size, const wchar_t* format, ...);
