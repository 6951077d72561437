/*
 * Builds the 256-entry byte tables at compile time, so that classifying a byte takes one lookup.
 * In the class tables 1 means that the byte belongs and 0 that a scan stops there; the digit and
 * upper-case tables hold values instead.
 */
#include "XMLLUT.h"

namespace
{
using XMLLUT::Table;

// Every byte except 0 and those listed.
constexpr Table AllBut(const char* excluded)
{
    // All zero at first; the loop starts at 1, so byte 0 stays excluded and a scan stops at the
    // end of the text.
    Table table{};
    for (unsigned byte = 1; byte < 256; ++byte)
        table[byte] = 1;
    for (const char* each = excluded; *each; ++each)
        table[static_cast<unsigned char>(*each)] = 0;
    return table;
}

constexpr Table Only(const char* included)
{
    Table table{};
    for (const char* each = included; *each; ++each)
        table[static_cast<unsigned char>(*each)] = 1;
    return table;
}

constexpr Table Digits()
{
    Table table{};
    // 255 marks a byte that is no digit, since 0 is the value of '0'.
    for (unsigned byte = 0; byte < 256; ++byte)
        table[byte] = 255;
    for (unsigned digit = 0; digit < 10; ++digit)
        table['0' + digit] = static_cast<unsigned char>(digit);
    for (unsigned digit = 0; digit < 6; ++digit)
    {
        table['a' + digit] = static_cast<unsigned char>(10 + digit);
        table['A' + digit] = static_cast<unsigned char>(10 + digit);
    }
    return table;
}

constexpr Table Upper()
{
    Table table{};
    // Only a to z change: 'a' (97) becomes 65. Bytes above 127 map to themselves.
    for (unsigned byte = 0; byte < 256; ++byte)
        table[byte] = static_cast<unsigned char>(byte >= 'a' && byte <= 'z' ? byte - ('a' - 'A') : byte);
    return table;
}

// Bytes that end a name: white space, the markup characters and both quotes.
constexpr const char* c_nameEnders = " \t\n\r/>?<=!\"'";
} // namespace

namespace XMLLUT
{
// Constant-initialised, so they are ready before any static constructor of a host runs.
const Table WhitespaceLUT = Only(" \t\n\r");
const Table NodeNameLUT = AllBut(c_nameEnders);
const Table AttrNameLUT = AllBut(c_nameEnders);
const Table TextLUT = AllBut("<");
// The tables that also exclude "&" stop where a character reference may begin.
const Table TextPureNonWideLUT = AllBut("<&");
const Table AttrDataQuoteLUT = AllBut("\"");
const Table AtrDataQuotePureLUT = AllBut("\"&");
const Table AttrDataSingleQutoeLUT = AllBut("'");
const Table AttrDataSingleQuitePureLUT = AllBut("'&");
const Table NumericDigitsLUT = Digits();
const Table UpperCaseLUT = Upper();
} // namespace XMLLUT
