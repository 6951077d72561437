/*
 * Round-trips a small JSON text and exits with 0 only if the output is compact.
 */
#include <cstdio>
#include <string>

#include <vekJSON/JSONValue.h>

int main()
{
    const JsonValue document = JsonValue::Parse(std::string("[1, {\"a\": true}]"));
    const std::string text = document.Serialize();
    std::puts(text.c_str());
    return text == "[1,{\"a\":true}]" ? 0 : 1;
}
