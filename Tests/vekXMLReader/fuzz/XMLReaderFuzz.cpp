// libFuzzer target: the in-place reader on arbitrary bytes. Every input either parses or
// fails with XmlParseError; AddressSanitizer catches any read past the zero byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <vekXMLReader/XMLDocument.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    static XmlDocument<char> document;
    try
    {
        document.Parse<0>(text.get());
    }
    catch (const XmlParseError&)
    {
    }
    document.Clear();
    return 0;
}
