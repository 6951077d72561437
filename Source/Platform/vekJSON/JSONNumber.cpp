/*
 * Holds a JSON number as 64 raw bits plus a kind that says how to read them: negative integer,
 * non-negative integer or double. The constructors pick the kind, and the queries and conversions
 * check it before they interpret the bits. Integers thus stay exact until AsDouble, which may
 * round large ones.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "JSONValue.h"

namespace
{
uint64_t DoubleBits(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

double BitsDouble(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Zero counts as Unsigned, so Signed means strictly below zero; the range tests and equality rely
// on this.
eJsonNumberKind KindOf(long value)
{
    return value < 0 ? eJsonNumberKind::Signed : eJsonNumberKind::Unsigned;
}
} // namespace

// Widening to 64 bits first extends the sign, so -1 is stored as all ones.
JsonNumber::JsonNumber(int value) : m_value(static_cast<uint64_t>(static_cast<int64_t>(value))), m_kind(KindOf(value))
{
}

JsonNumber::JsonNumber(unsigned int value) : m_value(value), m_kind(eJsonNumberKind::Unsigned)
{
}

JsonNumber::JsonNumber(long value) : m_value(static_cast<uint64_t>(value)), m_kind(KindOf(value))
{
}

JsonNumber::JsonNumber(unsigned long value) : m_value(value), m_kind(eJsonNumberKind::Unsigned)
{
}

JsonNumber::JsonNumber(double value) : m_value(DoubleBits(value)), m_kind(eJsonNumberKind::Double)
{
}

bool JsonNumber::IsInt32() const
{
    switch (m_kind)
    {
    case eJsonNumberKind::Signed:
        return static_cast<int64_t>(m_value) >= std::numeric_limits<int32_t>::min();
    case eJsonNumberKind::Unsigned:
        return m_value < 2147483648ULL;
    default:
        return false;
    }
}

bool JsonNumber::IsUint32() const
{
    if (m_kind == eJsonNumberKind::Double)
        return false;
    // Negative values fail here too: their sign-extended bits are at least 2^63.
    return m_value <= 4294967295ULL;
}

bool JsonNumber::IsInt64() const
{
    switch (m_kind)
    {
    case eJsonNumberKind::Signed:
        return true;
    case eJsonNumberKind::Unsigned:
        return m_value < (1ULL << 63);
    default:
        return false;
    }
}

int JsonNumber::AsInt32() const
{
    switch (m_kind)
    {
    case eJsonNumberKind::Signed:
    case eJsonNumberKind::Unsigned:
        // Keeps the low 32 bits with no range check: 4294967295 gives -1.
        return static_cast<int32_t>(static_cast<uint32_t>(m_value));
    case eJsonNumberKind::Double:
    {
        const double truncated = std::trunc(BitsDouble(m_value));
        // NaN fails both comparisons.
        if (!(truncated >= -2147483648.0 && truncated <= 2147483647.0))
            return std::numeric_limits<int32_t>::min();
        return static_cast<int>(truncated);
    }
    }
    return 0;
}

double JsonNumber::AsDouble() const
{
    switch (m_kind)
    {
    case eJsonNumberKind::Signed:
        return static_cast<double>(static_cast<int64_t>(m_value));
    case eJsonNumberKind::Unsigned:
        return static_cast<double>(m_value);
    case eJsonNumberKind::Double:
        return BitsDouble(m_value);
    }
    return 0.0;
}

bool JsonNumber::operator==(const JsonNumber& other) const
{
    // The integer 1 and the double 1.0 differ in kind and so are unequal.
    if (m_kind != other.m_kind)
        return false;
    // Compared as doubles, not bits: 0.0 equals -0.0, and NaN differs from itself.
    if (m_kind == eJsonNumberKind::Double)
        return BitsDouble(m_value) == BitsDouble(other.m_value);
    return m_value == other.m_value;
}
