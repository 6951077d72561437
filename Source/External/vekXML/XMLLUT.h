#pragma once

#include <array>

#include "vekXMLExport.h"

// Byte classes of the in-place XML reader, each indexed by the byte value. Byte 0 ends
// every text, so it is in no class: not white space, not a name byte, not text, no digit.
namespace XMLLUT
{
using Table = std::array<unsigned char, 256>;

VEKXML_API extern const Table WhitespaceLUT;
VEKXML_API extern const Table NodeNameLUT;
VEKXML_API extern const Table AttrNameLUT;
VEKXML_API extern const Table TextLUT;
VEKXML_API extern const Table TextPureNonWideLUT;
VEKXML_API extern const Table AttrDataQuoteLUT;
// This name and the next two are spelt as the XML library publishes them; keep them so.
VEKXML_API extern const Table AtrDataQuotePureLUT;
VEKXML_API extern const Table AttrDataSingleQutoeLUT;
VEKXML_API extern const Table AttrDataSingleQuitePureLUT;
// Digit value of 0-9, a-f and A-F; 255 for every other byte.
VEKXML_API extern const Table NumericDigitsLUT;
VEKXML_API extern const Table UpperCaseLUT;
} // namespace XMLLUT
