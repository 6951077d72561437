/*
 * Checks how a JsonValue is built, queried, copied and moved, along with the number type it holds
 * and the conversion between UTF-8 and wide text. Most checks go through the public value; some
 * reach the implementation object behind it through Impl(), to compare identity or to read the
 * escape flag of a string. The larger tests run over a table whose case name is printed on
 * failure. Copies must own separate implementation objects, while a move exchanges them or leaves
 * the source without one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <vekJSON/JSONArray.h>
#include <vekJSON/JSONObject.h>
#include <vekJSON/JSONPrivateImpl.h>
#include <vekJSON/JSONValue.h>

namespace
{
TEST(JsonValue, FactoriesGiveTypesAndTypeNames)
{
    struct Case
    {
        const char* name;
        JsonValue value;
        eJsonType type;
        const char* typeName;
    };
    const Case cases[] = {
        {"default", JsonValue(), eJsonType::Null, "null"},
        {"NullType", JsonValue::NullType(), eJsonType::Null, "null"},
        {"BoolType", JsonValue::BoolType(true), eJsonType::Bool, "bool"},
        {"NumberType int", JsonValue::NumberType(-1), eJsonType::Number, "number"},
        {"NumberType double", JsonValue::NumberType(2.5), eJsonType::Number, "number"},
        {"StringType", JsonValue::StringType(std::string("x")), eJsonType::String, "string"},
        {"ArrayType", JsonValue::ArrayType(), eJsonType::Array, "array"},
        {"ObjectType", JsonValue::ObjectType(), eJsonType::Object, "object"},
    };
    // Each value must answer true to exactly one of the six type tests, and Type and GetType must
    // agree.
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.value.Type(), c.type) << c.name;
        EXPECT_EQ(c.value.GetType(), c.type) << c.name;
        EXPECT_STREQ(c.value.GetTypeString(), c.typeName) << c.name;
        EXPECT_EQ(c.value.IsNull(), c.type == eJsonType::Null) << c.name;
        EXPECT_EQ(c.value.IsBool(), c.type == eJsonType::Bool) << c.name;
        EXPECT_EQ(c.value.IsNumber(), c.type == eJsonType::Number) << c.name;
        EXPECT_EQ(c.value.IsString(), c.type == eJsonType::String) << c.name;
        EXPECT_EQ(c.value.IsArray(), c.type == eJsonType::Array) << c.name;
        EXPECT_EQ(c.value.IsObject(), c.type == eJsonType::Object) << c.name;
    }
    // Pins the numeric values of the enum: reordering it fails here. A zero-initialised eJsonType
    // therefore reads as Number, not Null.
    EXPECT_EQ(static_cast<int>(eJsonType::Number), 0);
    EXPECT_EQ(static_cast<int>(eJsonType::Null), 5);
}

// The kind follows the sign and not the C++ type: int 0 and long 5 are held as Unsigned, and only
// negative integers are Signed. A double fails all the integer range tests, whatever its value.
TEST(JsonNumber, KindsAndRangeTests)
{
    struct Case
    {
        const char* name;
        JsonNumber number;
        eJsonNumberKind kind;
        bool int32, uint32, int64;
        int asInt32;
    };
    // The table needs a 64-bit long: both this minimum and 1UL << 63 have their low 32 bits clear,
    // which is why AsInt32 gives 0 for them.
    const long minLong = std::numeric_limits<long>::min();
    // AsInt32 never refuses. Integers keep their low 32 bits, so 4294967295 becomes -1 and
    // 2147483648 becomes the smallest int. Doubles are cut towards zero, -2.7 to -2, and a NaN or
    // a double out of range gives the smallest int, written here as -2147483647 - 1 to stay within
    // int.
    const Case cases[] = {
        {"int -1", JsonNumber(-1), eJsonNumberKind::Signed, true, false, true, -1},
        {"int 0", JsonNumber(0), eJsonNumberKind::Unsigned, true, true, true, 0},
        {"unsigned 0", JsonNumber(0u), eJsonNumberKind::Unsigned, true, true, true, 0},
        {"unsigned 4294967295", JsonNumber(4294967295u), eJsonNumberKind::Unsigned, false, true, true, -1},
        {"unsigned long 4294967297", JsonNumber(4294967297UL), eJsonNumberKind::Unsigned, false, false, true, 1},
        {"unsigned long 2147483648", JsonNumber(2147483648UL), eJsonNumberKind::Unsigned, false, true, true, -2147483647 - 1},
        {"unsigned long 2^63", JsonNumber(1UL << 63), eJsonNumberKind::Unsigned, false, false, false, 0},
        {"long min", JsonNumber(minLong), eJsonNumberKind::Signed, false, false, true, 0},
        {"long -2147483648", JsonNumber(-2147483648L), eJsonNumberKind::Signed, true, false, true, -2147483647 - 1},
        {"long 5", JsonNumber(5L), eJsonNumberKind::Unsigned, true, true, true, 5},
        {"double 3e9", JsonNumber(3e9), eJsonNumberKind::Double, false, false, false, -2147483647 - 1},
        {"double NaN", JsonNumber(std::nan("")), eJsonNumberKind::Double, false, false, false, -2147483647 - 1},
        {"double -2.7", JsonNumber(-2.7), eJsonNumberKind::Double, false, false, false, -2},
        {"double 2.7", JsonNumber(2.7), eJsonNumberKind::Double, false, false, false, 2},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.number.Kind(), c.kind) << c.name;
        EXPECT_EQ(c.number.IsIntegral(), c.kind != eJsonNumberKind::Double) << c.name;
        EXPECT_EQ(c.number.IsInt32(), c.int32) << c.name;
        EXPECT_EQ(c.number.IsUint32(), c.uint32) << c.name;
        EXPECT_EQ(c.number.IsInt64(), c.int64) << c.name;
        EXPECT_EQ(c.number.AsInt32(), c.asInt32) << c.name;
    }
}

TEST(JsonNumber, AsDoubleReadsEachKind)
{
    // 2^64 - 1 has more digits than a double can hold, so it is rounded up to 2^64.
    EXPECT_EQ(JsonNumber(std::numeric_limits<unsigned long>::max()).AsDouble(), 1.8446744073709552e19);
    EXPECT_EQ(JsonNumber(-5).AsDouble(), -5.0);
    EXPECT_EQ(JsonNumber(2.5).AsDouble(), 2.5);
    // AsInteger on the value follows the same rules as AsInt32 on the number: the low 32 bits of
    // an integer, the smallest int for a double out of range.
    EXPECT_EQ(JsonValue(4294967295u).AsInteger(), -1);
    EXPECT_EQ(JsonValue(3e9).AsInteger(), -2147483647 - 1);
}

TEST(JsonValue, ScalarAccessorsAnswerForTheirType)
{
    EXPECT_TRUE(JsonValue(true).AsBool());
    EXPECT_EQ(JsonValue(7).AsInteger(), 7);
    EXPECT_EQ(JsonValue(7).AsNumber(), JsonNumber(7));
    EXPECT_EQ(JsonValue(2.5).AsDouble(), 2.5);
    EXPECT_EQ(JsonValue::StringType(std::string("abc")).AsString(), "abc");
    // Integer or double is decided by how the number is held and not by its value: 1.0 is whole
    // but still answers as a double.
    EXPECT_TRUE(JsonValue(1).IsInteger());
    EXPECT_FALSE(JsonValue(1).IsDouble());
    EXPECT_TRUE(JsonValue(1.0).IsDouble());
    EXPECT_FALSE(JsonValue(1.0).IsInteger());
}

// Each refusal must be a std::invalid_argument with exactly this text, so callers can rely on both
// the type and the message.
TEST(JsonValue, WrongTypeThrowsWithItsText)
{
    struct Case
    {
        const char* name;
        std::function<void()> call;
        const char* text;
    };
    const JsonValue text = JsonValue::StringType(std::string("s"));
    const JsonValue array = JsonValue::ArrayType();
    const JsonValue number(5);
    const JsonValue null;
    // The lambdas hold references to the four values above, which must outlive the loop. The casts
    // to a pointer to const select the const overloads of Index.
    const Case cases[] = {
        {"AsDouble of string", [&] { text.AsDouble(); }, "not a number"},
        {"AsDouble of array", [&] { array.AsDouble(); }, "not a number"},
        {"AsDouble of null", [&] { null.AsDouble(); }, "not a number"},
        {"AsNumber of null", [&] { null.AsNumber(); }, "not a number"},
        {"AsInteger of string", [&] { text.AsInteger(); }, "not a number"},
        {"AsBool of number", [&] { number.AsBool(); }, "not a boolean"},
        {"AsString of number", [&] { number.AsString(); }, "not a string"},
        {"AsArray of number", [&] { number.AsArray(); }, "not an array"},
        {"AsObject of array", [&] { array.AsObject(); }, "not an object"},
        {"GetField of null", [&] { null.Impl()->GetField("a"); }, "not an object"},
        {"GetElement of array", [&] { array.Impl()->GetElement(0); }, "not an array"},
        {"const Index by key", [&] { static_cast<const _Private::JsonValueTypeImpl*>(array.Impl())->Index(std::string("a")); }, "not an object"},
        {"const Index by char", [&] { static_cast<const _Private::JsonValueTypeImpl*>(array.Impl())->Index('a'); }, "not an object"},
        {"const Index by position", [&] { static_cast<const _Private::JsonValueTypeImpl*>(array.Impl())->Index(size_t(0)); }, "not an array"},
        {"impl IsInteger of string", [&] { text.Impl()->IsInteger(); }, "not a number"},
    };
    for (const auto& c : cases)
    {
        try
        {
            c.call();
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no exception";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ(error.what(), c.text) << c.name;
        }
    }
}

// The value answers false here, where the implementation object of a string throws "not a number"
// for the same question, as the table of the previous test shows.
TEST(JsonValue, NumberAndTypeQueriesNeverThrowOnOtherTypes)
{
    for (const JsonValue& value : {JsonValue::StringType(std::string("s")), JsonValue::ArrayType(), JsonValue()})
    {
        EXPECT_FALSE(value.IsInteger()) << value.GetTypeString();
        EXPECT_FALSE(value.IsDouble()) << value.GetTypeString();
    }
    // Size counts elements and not characters, so a string of three letters answers 0.
    EXPECT_EQ(JsonValue::StringType(std::string("abc")).Size(), 0u);
    EXPECT_FALSE(JsonValue::ArrayType(3).HasField("a"));
    EXPECT_EQ(JsonValue::ArrayType(3).Size(), 3u);
}

// The flag tells the writer whether a string needs escaping. It is set by a quotation mark, a
// backslash or a byte below 0x20; a slash, DEL and non-ASCII UTF-8 leave it clear.
TEST(JsonValue, StringEscapeFlagFollowsTheText)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool flagged;
    };
    // The NUL case passes its length, since a plain literal would end at the NUL and hold just
    // "a".
    const Case cases[] = {
        {"letters", "plain", false},
        {"non-ASCII UTF-8", "caf\xC3\xA9 \xF0\x9F\x98\x80", false},
        {"slash and DEL", "a/b\x7F", false},
        {"quotation mark", "a\"b", true},
        {"backslash", "a\\b", true},
        {"NUL", std::string("a\0b", 3), true},
        {"0x1F", "a\x1F", true},
        {"line feed", "a\nb", true},
    };
    for (const auto& c : cases)
    {
        const JsonValue value = JsonValue::StringType(c.text);
        // The downcast is valid because StringType made the value.
        const auto* impl = static_cast<const _Private::JsonStringTypeImpl*>(value.Impl());
        EXPECT_EQ(impl->NeedsEscaping(), c.flagged) << c.name;
        EXPECT_EQ(_Private::JsonStringTypeImpl::EscapeCharsPresent(*impl), c.flagged) << c.name;
        EXPECT_EQ(value.AsString(), c.text) << c.name;
        // A flag given by the caller is taken as it is, even when the text contradicts it; the
        // text is not scanned to correct it.
        const JsonValue explicitFlag = JsonValue::StringType(c.text, !c.flagged);
        EXPECT_EQ(static_cast<const _Private::JsonStringTypeImpl*>(explicitFlag.Impl())->NeedsEscaping(), !c.flagged) << c.name;
    }
}

TEST(JsonValue, WideStringsAreHeldAsUtf8)
{
    // Each wide character is one code point, which needs a 32-bit wchar_t: 0xE9 becomes two bytes
    // and 0x1F600 four.
    const JsonValue value = JsonValue::StringType(std::wstring{L'a', 0xE9, 0x1F600});
    EXPECT_EQ(value.AsString(), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_FALSE(static_cast<const _Private::JsonStringTypeImpl*>(value.Impl())->NeedsEscaping());
    // The temporary value lives to the end of the full expression, so its implementation pointer
    // is still valid when the flag is read. The flag follows the converted text here, and the
    // caller's argument in the next line.
    EXPECT_TRUE(static_cast<const _Private::JsonStringTypeImpl*>(JsonValue::StringType(std::wstring(L"a\tb")).Impl())->NeedsEscaping());
    EXPECT_FALSE(static_cast<const _Private::JsonStringTypeImpl*>(JsonValue::StringType(std::wstring(L"a\tb"), false).Impl())->NeedsEscaping());
}

TEST(JsonValue, WideStringAboveUnicodeRangeIsRefused)
{
    try
    {
        // 0x110000 is one past the last Unicode code point, so it has no UTF-8 form and the
        // conversion throws.
        JsonValue::StringType(std::wstring(1, static_cast<wchar_t>(0x110000)));
        FAIL() << "no exception";
    }
    catch (const std::range_error& error)
    {
        EXPECT_STREQ(error.what(), "wstring_convert::to_bytes");
    }
}

TEST(ConvertTo, ConvertsBetweenUtf8AndWide)
{
    EXPECT_EQ(ConvertTo<std::wstring>(std::string("a\xC3\xA9")), (std::wstring{L'a', 0xE9}));
    EXPECT_EQ(ConvertTo<std::string>(std::wstring{L'a', 0xE9}), "a\xC3\xA9");
    // The byte 0xFF occurs nowhere in valid UTF-8. Narrow to narrow does not validate, so it
    // passes; the same byte is refused below when it has to be decoded to wide.
    EXPECT_EQ(ConvertTo<std::string>(std::string("\xFF")), "\xFF") << "narrow to narrow is a copy";
    // A surrogate pair held as two wide characters is one code point.
    EXPECT_EQ(ConvertTo<std::string>(std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}),
              "\xF0\x9F\x98\x80");
    try
    {
        ConvertTo<std::wstring>(std::string("\xFF"));
        FAIL() << "no exception";
    }
    catch (const std::range_error& error)
    {
        EXPECT_STREQ(error.what(), "wstring_convert::from_bytes");
    }
}

TEST(JsonValue, CopiesAreDeepAndIndependent)
{
    JsonValue original;
    // Indexing turns a null value into the container it needs: the key makes an object, then the
    // position makes an array with one element.
    original["list"][size_t(0)] = JsonValue(1);
    JsonValue copy(original);
    copy["list"][size_t(0)] = JsonValue(2);
    copy["extra"] = JsonValue(true);
    EXPECT_EQ(original.Serialize(), "{\"list\":[1]}");
    EXPECT_EQ(copy.Serialize(), "{\"list\":[2],\"extra\":true}");

    JsonValue assigned(5);
    assigned = original;
    EXPECT_EQ(assigned, original);
    // Equality compares content, so equal values may still differ in identity. A shared
    // implementation object would let a write to one show in the other.
    EXPECT_NE(assigned.Impl(), original.Impl());

    JsonValue& self = assigned;
    // Assigning a value to itself must keep its content; code that released the old implementation
    // before copying would lose it here.
    assigned = self;
    EXPECT_EQ(assigned.Serialize(), "{\"list\":[1]}");
}

TEST(JsonValue, MovesExchangeOrEmpty)
{
    JsonValue a(1);
    JsonValue b = JsonValue::StringType(std::string("b"));
    // The two values swap implementations, so b now holds the 1 that a had, instead of being
    // emptied.
    a = std::move(b);
    EXPECT_EQ(a.AsString(), "b");
    EXPECT_EQ(b.AsInteger(), 1) << "move assignment exchanges";

    JsonValue c(std::move(a));
    EXPECT_EQ(c.AsString(), "b");
    // Move construction leaves the source with no implementation at all, which is not the same as
    // a JSON null. The next line shows that it can be assigned to again.
    EXPECT_EQ(a.Impl(), nullptr);
    a = JsonValue(true);
    EXPECT_TRUE(a.AsBool());
}

TEST(JsonValue, ArrayFactoriesMakeSeparateElements)
{
    JsonValue array = JsonValue::ArrayType(3);
    ASSERT_EQ(array.Size(), 3u);
    // Every element has its own implementation object; with a shared one, writing to one element
    // would change all three.
    EXPECT_NE(array.At(0).Impl(), array.At(1).Impl());
    EXPECT_TRUE(array.At(2).IsNull());

    std::vector<JsonValue> elements{JsonValue(1), JsonValue::StringType(std::string("x"))};
    const JsonValue built = JsonValue::ArrayType(elements);
    EXPECT_EQ(built.Serialize(), "[1,\"x\"]");
    // The elements are copied in, so the caller's vector keeps its own values.
    EXPECT_NE(built.At(0).Impl(), elements[0].Impl());

    // A duplicate key is neither merged nor refused: both members stay, in the order given.
    const JsonValue object = JsonValue::ObjectType({{"a", JsonValue(1)}, {"a", JsonValue(2)}});
    EXPECT_EQ(object.Serialize(), "{\"a\":1,\"a\":2}");
}
} // namespace
