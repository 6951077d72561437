// libFuzzer target for the JSON parser: every input goes through the narrow string and
// stream sources (which must agree), and whatever parses must write text that parses
// again and then writes the same text.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <vekJSON/JSONValue.h>

namespace
{
struct Outcome
{
    bool threw = false;
    std::error_code error;
    JsonValue value;
};

Outcome ParseString(const std::string& text)
{
    Outcome outcome;
    try
    {
        outcome.value = JsonValue::Parse(text, outcome.error);
    }
    catch (const std::exception&)
    {
        outcome.threw = true;
    }
    return outcome;
}

Outcome ParseStream(const std::string& text)
{
    Outcome outcome;
    try
    {
        std::istringstream stream(text);
        outcome.value = JsonValue::Parse(stream, outcome.error);
    }
    catch (const std::exception&)
    {
        outcome.threw = true;
    }
    return outcome;
}

void Require(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Outcome fromString = ParseString(text);
    const Outcome fromStream = ParseStream(text);
    Require(fromString.threw == fromStream.threw);
    Require(fromString.error == fromStream.error);
    if (!fromString.threw && !fromString.error)
    {
        Require(fromString.value == fromStream.value || fromString.value.Serialize() == fromStream.value.Serialize());
        // One round may turn -0 into 0 or an overflowing number into null; after it the
        // text is fixed.
        const std::string written = JsonValue::Parse(fromString.value.Serialize()).Serialize();
        Require(JsonValue::Parse(written).Serialize() == written);
    }

    // The wide sources on the same bytes, one character each: must not crash or leak.
    std::wstring wide;
    for (uint8_t byte : text)
        wide += static_cast<wchar_t>(byte);
    try
    {
        std::error_code error;
        const JsonValue value = JsonValue::Parse(wide, error);
        std::wistringstream stream(wide);
        JsonValue::Parse(stream, error);
        if (!error)
        {
            std::wstring out;
            value.Format(out);
        }
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
