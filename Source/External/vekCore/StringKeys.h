#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Hash and equality functors for string-keyed hash tables. StringAHash pairs with
// StringACompare, StringAHashI with StringACompareI, so that equal keys hash equally.
// Case folding is ASCII A-Z only, so hash and equality agree whatever locale is set.

namespace vekStringKeysDetail
{
constexpr uint64_t c_hashStart = 2166136261u;
constexpr uint64_t c_hashPrime = 16777619u;

constexpr int AsciiLower(int value) noexcept
{
    return (value >= 'A' && value <= 'Z') ? value + ('a' - 'A') : value;
}

// FNV-1 style over a sample of the characters: positions 0, step, 2*step... with
// step = length / 10 + 1, each value sign-extended to 64 bits before the exclusive-or.
template <bool FoldCase, class CharValue, class Text>
size_t SampledHash(const Text& text) noexcept
{
    uint64_t accumulator = c_hashStart;
    const size_t length = text.size();
    const size_t step = length / 10 + 1;
    for (size_t position = 0; position < length; position += step)
    {
        int value = static_cast<int>(static_cast<CharValue>(text[position]));
        if (FoldCase)
            value = AsciiLower(value);
        accumulator *= c_hashPrime;
        accumulator ^= static_cast<uint64_t>(static_cast<int64_t>(value));
    }
    return static_cast<size_t>(accumulator);
}

template <class Text>
bool EqualIgnoringCase(const Text& left, const Text& right) noexcept
{
    if (left.size() != right.size())
        return false;
    for (size_t i = 0; i < left.size(); ++i)
    {
        const auto a = left[i];
        const auto b = right[i];
        if (a != b && AsciiLower(static_cast<int>(a)) != AsciiLower(static_cast<int>(b)))
            return false;
    }
    return true;
}
} // namespace vekStringKeysDetail

struct StringAHash
{
    size_t operator()(const std::string& text) const noexcept
    {
        return vekStringKeysDetail::SampledHash<false, signed char>(text);
    }
};

struct StringAHashI
{
    size_t operator()(const std::string& text) const noexcept
    {
        return vekStringKeysDetail::SampledHash<true, signed char>(text);
    }
    // Wide characters are zero-extended.
    size_t operator()(const std::wstring& text) const noexcept
    {
        return vekStringKeysDetail::SampledHash<true, std::make_unsigned_t<wchar_t>>(text);
    }
};

struct StringACompare
{
    bool operator()(const std::string& left, const std::string& right) const noexcept { return left == right; }
};

struct StringACompareI
{
    bool operator()(const std::string& left, const std::string& right) const noexcept
    {
        return vekStringKeysDetail::EqualIgnoringCase(left, right);
    }
    bool operator()(const std::wstring& left, const std::wstring& right) const noexcept
    {
        return vekStringKeysDetail::EqualIgnoringCase(left, right);
    }
};
