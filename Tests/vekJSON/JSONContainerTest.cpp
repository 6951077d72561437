/*
 * Exercises JsonValue, JsonArray and JsonObject as in-memory containers: growth through
 * operator[], lookup with At and Find, deep equality and key ordering. The tests build their
 * values with the factory functions instead of the parser, act on them, and then check the
 * serialized text, the size or the exception. Indexing with operator[] may turn a null into a
 * container or add elements, whereas At is expected to read an existing element or throw. No state
 * is shared between tests, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <vekJSON/JSONArray.h>
#include <vekJSON/JSONObject.h>
#include <vekJSON/JSONValue.h>

namespace
{
// Leaves StringType's second argument at its default; the equality table also builds strings with
// that argument set to false.
JsonValue Text(const char* text)
{
    return JsonValue::StringType(std::string(text));
}

TEST(JsonArray, IndexGrowsNullToArray)
{
    // A default-constructed value is null, and a position index must turn it into an array just
    // long enough: index 3 gives four elements, 0 to 3.
    JsonValue value;
    JsonValue& last = value[size_t(3)];
    ASSERT_TRUE(value.IsArray());
    EXPECT_EQ(value.Size(), 4u);
    // Comparing addresses shows that the returned reference is the stored element and not a copy,
    // so writing through it changes the array.
    EXPECT_EQ(&last, &value.At(3));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(value.At(i).IsNull()) << i;
}

TEST(JsonArray, IndexGrowsArrayAndDoublesFullCapacity)
{
    // One element exists, so index 3 has to add three: two null fillers and the element that
    // receives 9. The 7 must survive the move to larger storage.
    JsonValue value = JsonValue::ArrayType(1);
    value.At(0) = JsonValue(7);
    value[size_t(3)] = JsonValue(9);
    EXPECT_EQ(value.Serialize(), "[7,null,null,9]");
    // Only four elements are needed, yet at least 8 must be reserved. Growth to the exact size
    // would fail here.
    EXPECT_GE(value.AsArray().Storage().capacity(), 8u);
    // An index inside the array replaces the element and must leave the size at 4.
    value[size_t(1)] = JsonValue(true);
    EXPECT_EQ(value.Size(), 4u);
}

TEST(JsonArray, IndexFilledInOrderReallocatesRarely)
{
    // Filling by index is the pattern that would turn quadratic if each new index reserved just
    // one more element.
    JsonValue value = JsonValue::ArrayType();
    size_t reallocations = 0;
    size_t capacity = value.AsArray().Storage().capacity();
    for (size_t i = 0; i < 1000; ++i)
    {
        value[i] = JsonValue(static_cast<int>(i));
        if (value.AsArray().Storage().capacity() != capacity)
        {
            capacity = value.AsArray().Storage().capacity();
            ++reallocations;
        }
    }
    EXPECT_EQ(value.Size(), 1000u);
    // Doubling from empty passes 1, 2, 4 and so on up to 1024, which is 11 capacity changes for
    // 1000 elements. The limit of 12 leaves one spare.
    EXPECT_LE(reallocations, 12u);
}

TEST(JsonArray, LargestIndexFailsWithoutChangingTheArray)
{
    // The largest size_t plus one wraps to 0, so a new size computed as index + 1 would look tiny.
    // The call must throw std::length_error and keep both elements.
    JsonValue value = JsonValue::ArrayType(2);
    EXPECT_THROW(value[static_cast<size_t>(-1)], std::length_error);
    EXPECT_EQ(value.Size(), 2u);
}

TEST(JsonObject, IndexByKeyCreatesOrFindsFirstMember)
{
    JsonValue value;
    // The result is unused on purpose: merely indexing by a missing key adds a member with a null
    // value.
    value["k"];
    ASSERT_TRUE(value.IsObject());
    EXPECT_EQ(value.Serialize(), "{\"k\":null}");

    // ObjectType keeps both members named "a". At and operator[] must settle on the first, and the
    // size of 2 shows that nothing was merged or added.
    JsonValue duplicates = JsonValue::ObjectType({{"a", JsonValue(1)}, {"a", JsonValue(2)}});
    EXPECT_EQ(duplicates.At("a").AsInteger(), 1);
    EXPECT_EQ(duplicates["a"].AsInteger(), 1);
    EXPECT_EQ(duplicates.Size(), 2u);
}

TEST(JsonObject, IndexByCharacterZeroIsTheEmptyKey)
{
    JsonValue value;
    // The zero character stands for the key of length zero, not for a one-byte key holding NUL, as
    // the serialized text and the lookups below confirm.
    value['\0'] = JsonValue(1);
    value['x'] = JsonValue(2);
    EXPECT_EQ(value.Serialize(), "{\"\":1,\"x\":2}");
    EXPECT_EQ(value[std::string()].AsInteger(), 1);
    EXPECT_TRUE(value.HasField(""));
}

TEST(JsonValue, AccessOfWrongTypeThrowsAndKeepsTheValue)
{
    struct Case
    {
        const char* name;
        std::function<void(JsonValue&)> call;
        const char* text;
    };
    const Case cases[] = {
        {"key on number", [](JsonValue& v) { v["k"]; }, "not an object"},
        {"char on number", [](JsonValue& v) { v['k']; }, "not an object"},
        {"position on number", [](JsonValue& v) { v[size_t(0)]; }, "not an array"},
        {"At position on number", [](JsonValue& v) { v.At(0); }, "not an array"},
        {"At key on number", [](JsonValue& v) { v.At("k"); }, "not an object"},
    };
    for (const auto& c : cases)
    {
        // A fresh number for each case keeps a value damaged by one call from affecting the next.
        JsonValue number(5);
        try
        {
            c.call(number);
            // ADD_FAILURE records the problem and lets the loop go on, so the remaining cases
            // still run.
            ADD_FAILURE() << c.name << ": no exception";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ(error.what(), c.text) << c.name;
        }
        // The failed access must not have turned the number into an array or object, as it would a
        // null.
        EXPECT_EQ(number.AsInteger(), 5) << c.name;
    }
    JsonValue object = JsonValue::ObjectType();
    // The object is empty, so position 0 could also be seen as out of range; the wrong type has to
    // win, giving std::invalid_argument.
    EXPECT_THROW(object[size_t(0)], std::invalid_argument);
    EXPECT_THROW(object.At(0), std::invalid_argument);
}

TEST(JsonValue, AtOutOfRangeThrows)
{
    // Five elements make 0 to 4 valid, so 5 is the first position past the end. The value is
    // const, which selects the reading form of At.
    const JsonValue array = JsonValue::ArrayType(5);
    try
    {
        array.At(5);
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& error)
    {
        EXPECT_STREQ(error.what(), "index out of bounds");
    }
    const JsonValue object = JsonValue::ObjectType({{"a", JsonValue(1)}});
    try
    {
        object.At("x");
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& error)
    {
        EXPECT_STREQ(error.what(), "Key not found");
    }
}

TEST(JsonValue, DeepEquality)
{
    struct Case
    {
        const char* name;
        JsonValue left;
        JsonValue right;
        bool equal;
    };
    const double nan = std::nan("");
    // Integers compare by value across width and sign, so 1 equals 1u, but an integer does not
    // equal a double of the same value. Object members compare in stored order, so the same
    // members in another order are unequal.
    const Case cases[] = {
        {"int 1 and double 1.0", JsonValue(1), JsonValue(1.0), false},
        {"int 1 and unsigned 1", JsonValue(1), JsonValue(1u), true},
        {"long -3 and int -3", JsonValue(-3L), JsonValue(-3), true},
        {"two NaN", JsonValue(nan), JsonValue(nan), false},
        {"+0.0 and -0.0", JsonValue(0.0), JsonValue(-0.0), true},
        {"true and true", JsonValue(true), JsonValue(true), true},
        {"true and false", JsonValue(true), JsonValue(false), false},
        {"null and null", JsonValue(), JsonValue(), true},
        {"null and false", JsonValue(), JsonValue(false), false},
        {"strings differing only in flag", JsonValue::StringType(std::string("a\"")), JsonValue::StringType(std::string("a\""), false), true},
        {"strings of other text", Text("a"), Text("ab"), false},
        {"string with NUL", JsonValue::StringType(std::string("a\0b", 3)), JsonValue::StringType(std::string("a\0c", 3)), false},
        {"arrays equal", JsonValue::ArrayType({JsonValue(1), Text("x")}), JsonValue::ArrayType({JsonValue(1), Text("x")}), true},
        {"arrays of other length", JsonValue::ArrayType({JsonValue(1)}), JsonValue::ArrayType({JsonValue(1), JsonValue(1)}), false},
        {"objects in other order", JsonValue::ObjectType({{"a", JsonValue(1)}, {"b", JsonValue(2)}}),
         JsonValue::ObjectType({{"b", JsonValue(2)}, {"a", JsonValue(1)}}), false},
        {"objects equal", JsonValue::ObjectType({{"a", JsonValue::ArrayType(2)}}), JsonValue::ObjectType({{"a", JsonValue::ArrayType(2)}}), true},
        {"objects with other key", JsonValue::ObjectType({{"a", JsonValue(1)}}), JsonValue::ObjectType({{"b", JsonValue(1)}}), false},
        {"array and object", JsonValue::ArrayType(), JsonValue::ObjectType(), false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.left == c.right, c.equal) << c.name;
        // Both operators are checked, so that != stays the exact opposite of ==, NaN included.
        EXPECT_EQ(c.left != c.right, !c.equal) << c.name;
    }
    // Two separate NaN values differ in the table above, but one value compared with itself must
    // be equal, which a plain floating-point comparison would deny.
    const JsonValue nanValue(nan);
    EXPECT_TRUE(nanValue == nanValue) << "a value equals itself";
}

TEST(JsonObject, KeyComparatorsOrderBytesUnsigned)
{
    struct Case
    {
        std::string left;
        std::string right;
        bool before;
    };
    // A prefix sorts before the longer key, and equal keys are not before each other. With signed
    // characters "\x80" would be -128 and sort ahead of "\x7F", so that row and the "\xFF" row
    // demand unsigned bytes.
    const Case cases[] = {
        {"ab", "abc", true}, {"abc", "abd", true}, {"abd", "abc", false},
        {"abc", "abc", false}, {"", "a", true}, {"\x7F", "\x80", true}, {"\xFF", "a", false},
    };
    for (const auto& c : cases)
    {
        // Both members hold null, so only the keys can decide the result. CompareWithKey takes a
        // member and a bare key, CompareStdPairs takes two members.
        const JsonObject::Member left{c.left, JsonValue()};
        const JsonObject::Member right{c.right, JsonValue()};
        EXPECT_EQ(JsonObject::CompareWithKey(left, c.right), c.before) << c.left << " / " << c.right;
        EXPECT_EQ(JsonObject::CompareStdPairs(left, right), c.before) << c.left << " / " << c.right;
    }
}

TEST(JsonObject, FindWalksFromTheStart)
{
    // The second "a" lies behind "b", so a search that returned any match but the first would miss
    // Begin.
    JsonObject object({{"a", JsonValue(1)}, {"b", JsonValue(2)}, {"a", JsonValue(3)}});
    EXPECT_EQ(object.Find("a"), object.Begin());
    EXPECT_EQ(object.Find("c"), object.End());
    EXPECT_EQ(object.FindByKey("b")->second.AsInteger(), 2);
    // FindByKey gives access to the stored member, so the assignment must be visible through At.
    object.FindByKey("b")->second = JsonValue(5);
    EXPECT_EQ(object.At("b").AsInteger(), 5);
    EXPECT_FALSE(object.Empty());
    EXPECT_TRUE(JsonObject().Empty());
}
} // namespace
