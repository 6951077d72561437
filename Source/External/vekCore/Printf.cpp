/*
 * Wraps the C library's bounded printf calls so that a failed format leaves an empty text and
 * returns -1.
 */
#include "Printf.h"

#include <cstdarg>
#include <cstdio>

int sprintf_s(char* buffer, size_t size, const char* format, ...)
{
    if (!buffer || size == 0)
        return -1;
    va_list arguments;
    va_start(arguments, format);
    const int needed = std::vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    if (needed < 0)
    {
        buffer[0] = '\0';
        return -1;
    }
    // vsnprintf returns the untruncated length: "hello" into size 4 needs 5, but 3 characters were
    // stored, so 3 is returned.
    return static_cast<size_t>(needed) < size ? needed : static_cast<int>(size - 1);
}

int swprintf_s(wchar_t* buffer, size_t size, const wchar_t* format, ...)
{
    if (!buffer || size == 0)
        return -1;
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vswprintf(buffer, size, format, arguments);
    va_end(arguments);
    if (written < 0)
    {
        // Too long or malformed: the wide printf leaves no defined text, so give none.
        buffer[0] = L'\0';
        return -1;
    }
    return written;
}
