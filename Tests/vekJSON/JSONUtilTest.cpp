/*
 * Checks the free functions that look up an object member by key, in their reference, copying,
 * typed and pointer forms. Lookups that should succeed read one shared parsed object, while misses
 * use values that are no objects at all. A miss or a wrong member type must come back as null or
 * false, never as an exception, and must leave the caller's variable alone.
 */
#include <gtest/gtest.h>

#include <vekJSON/JSONUtil.h>

namespace
{
// Parsed on the first call and kept until the program ends, so addresses of its members can be
// compared across calls. The key "a" is stored twice on purpose, and "big" is 2^32 + 1, one more
// than 32 bits can hold.
const JsonValue& Sample()
{
    static const JsonValue sample = JsonValue::Parse(
        "{\"a\":1,\"a\":2,\"n\":5,\"big\":4294967297,\"d\":2.5,\"s\":\"text\",\"b\":true,"
        "\"o\":{\"x\":[1]},\"arr\":[1,2],\"z\":null}");
    return sample;
}

TEST(JsonLookup, NonObjectsHaveNoMembers)
{
    for (const JsonValue& value : {JsonValue::Parse("[1]"), JsonValue(5), JsonValue()})
    {
        const std::string name = value.GetTypeString();
        EXPECT_TRUE(TryGetRef(value, "a").IsNull()) << name;
        // Compares addresses: a miss refers to the same null object whatever the value and key
        // were, so the reference does not depend on the temporary JsonValue() searched here.
        EXPECT_EQ(&TryGetRef(value, "a"), &TryGetRef(JsonValue(), "other")) << name << ": the shared null";
        EXPECT_TRUE(TryGet(value, "a").IsNull()) << name;
        EXPECT_TRUE(GetIfArray(value, "a").IsNull()) << name;
        EXPECT_TRUE(GetIfObject(value, "a").IsNull()) << name;
        // Each variable starts with a recognisable value, so a failed lookup that still writes to
        // it is caught below.
        std::string text = "unchanged";
        int number = 9;
        double real = 9.5;
        bool flag = true;
        const JsonObject* object = nullptr;
        const JsonArray* array = nullptr;
        EXPECT_FALSE(TryGet(value, "a", text)) << name;
        EXPECT_FALSE(TryGet(value, "a", number)) << name;
        EXPECT_FALSE(TryGet(value, "a", real)) << name;
        EXPECT_FALSE(TryGet(value, "a", flag)) << name;
        EXPECT_FALSE(TryGet(value, "a", &object)) << name;
        EXPECT_FALSE(TryGet(value, "a", &array)) << name;
        EXPECT_EQ(text, "unchanged");
        EXPECT_EQ(number, 9);
        EXPECT_EQ(real, 9.5);
        EXPECT_TRUE(flag);
    }
}

TEST(JsonLookup, FirstMemberWins)
{
    EXPECT_EQ(TryGetRef(Sample(), "a").AsInteger(), 1);
    // The same address as At gives, so the reference form hands out the stored member and not a
    // copy.
    EXPECT_EQ(&TryGetRef(Sample(), "a"), &Sample().At("a"));
    EXPECT_EQ(TryGet(Sample(), "a").AsInteger(), 1);
    int number = 0;
    EXPECT_TRUE(TryGet(Sample(), "a", number));
    EXPECT_EQ(number, 1);
}

TEST(JsonLookup, TypedFormsTestTheMemberType)
{
    struct Case
    {
        const char* key;
        bool asString, asInt, asDouble, asBool, asObject, asArray;
    };
    // The forms do not convert: the integer 5 is refused as a double and 2.5 as an int. A member
    // that is null and a key that is absent give the same answers in every form.
    const Case cases[] = {
        {"n", false, true, false, false, false, false},
        {"d", false, false, true, false, false, false},
        {"s", true, false, false, false, false, false},
        {"b", false, false, false, true, false, false},
        {"o", false, false, false, false, true, false},
        {"arr", false, false, false, false, false, true},
        {"z", false, false, false, false, false, false},
        {"missing", false, false, false, false, false, false},
    };
    for (const auto& c : cases)
    {
        std::string text;
        int number = 0;
        double real = -1.0;
        bool flag = false;
        const JsonObject* object = nullptr;
        const JsonArray* array = nullptr;
        EXPECT_EQ(TryGet(Sample(), c.key, text), c.asString) << c.key;
        EXPECT_EQ(TryGet(Sample(), c.key, number), c.asInt) << c.key;
        EXPECT_EQ(TryGet(Sample(), c.key, real), c.asDouble) << c.key;
        EXPECT_EQ(TryGet(Sample(), c.key, flag), c.asBool) << c.key;
        EXPECT_EQ(TryGet(Sample(), c.key, &object), c.asObject) << c.key;
        EXPECT_EQ(TryGet(Sample(), c.key, &array), c.asArray) << c.key;
        EXPECT_EQ(GetIfObject(Sample(), c.key).IsObject(), c.asObject) << c.key;
        EXPECT_EQ(GetIfArray(Sample(), c.key).IsArray(), c.asArray) << c.key;
        if (!c.asDouble)
        {
            EXPECT_EQ(real, -1.0) << c.key << ": left unchanged";
        }
    }
}

TEST(JsonLookup, ValuesThatTheFormsGive)
{
    int number = 0;
    ASSERT_TRUE(TryGet(Sample(), "n", number));
    EXPECT_EQ(number, 5);
    // An integer too large for int still counts as found and is cut to its low 32 bits: 4294967297
    // is 2^32 + 1, which leaves 1. The true result says nothing about range.
    ASSERT_TRUE(TryGet(Sample(), "big", number));
    EXPECT_EQ(number, 1) << "the low 32 bits";
    double real = 0;
    ASSERT_TRUE(TryGet(Sample(), "d", real));
    EXPECT_EQ(real, 2.5);
    std::string text;
    ASSERT_TRUE(TryGet(Sample(), "s", text));
    EXPECT_EQ(text, "text");
    bool flag = false;
    ASSERT_TRUE(TryGet(Sample(), "b", flag));
    EXPECT_TRUE(flag);
    const JsonObject* object = nullptr;
    ASSERT_TRUE(TryGet(Sample(), "o", &object));
    EXPECT_EQ(object->At("x").Size(), 1u);
    const JsonArray* array = nullptr;
    ASSERT_TRUE(TryGet(Sample(), "arr", &array));
    EXPECT_EQ(array->At(1).AsInteger(), 2);
    EXPECT_TRUE(GetIfArray(Sample(), "s").IsNull());
    EXPECT_EQ(GetIfObject(Sample(), "o").Serialize(), "{\"x\":[1]}");
}

TEST(JsonLookup, CopiesAreIndependentOfTheSource)
{
    JsonValue source = JsonValue::Parse("{\"list\":[1,2]}");
    JsonValue copy = TryGet(source, "list");
    // Writes through the copy by position; the source must still serialize with its old first
    // element.
    copy[size_t(0)] = JsonValue(9);
    EXPECT_EQ(source.Serialize(), "{\"list\":[1,2]}");
}
} // namespace
