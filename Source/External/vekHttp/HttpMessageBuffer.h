#pragma once

#include <string>

#include "Buffer.h"
#include "vekHttpExport.h"

// The body of a request or a response.
class VEKHTTP_API HttpMessageBuffer : public Buffer<InsecureBuffer>, public KeptBlockObject
{
public:
    static SmartPtr<HttpMessageBuffer> CreateOne();

    // Replaces the content with a copy of the bytes; the ready event is left as it is.
    void SetMessage(const void* bytes, size_t count);
    void SetMessage(const std::string& text) { SetMessage(text.data(), text.size()); }

    // The committed content as text.
    std::string ToString() const { return std::string(GetContent(), GetSize()); }
};
