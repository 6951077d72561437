/*
 * Runs the JSON parser and writer over files from a shared test data folder. One test compares
 * accept and refuse verdicts with those encoded in the suite's file names, another checks that
 * documents survive being written and read again, and the last checks how doubles are written.
 * File text goes through Parse, then Serialize, then Parse once more, and SameAfterRoundTrip
 * compares the two values. A test is skipped when its folder is absent, while the file counts
 * catch a folder that is present but incomplete.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include <TestSupport.h>
#include <vekJSON/JSONArray.h>
#include <vekJSON/JSONObject.h>
#include <vekJSON/JSONValue.h>

#include "JSONTestHelpers.h"

namespace
{
namespace fs = std::filesystem;

// Files of the public suite whose verdict this dialect changes on purpose, with the rule
// that changes it. Any other mismatch fails.
const std::map<std::string, const char*> c_dialectExceptions = {
    // Accepted although the suite refuses them.
    {"n_number_-01.json", "a leading zero followed by a digit other than zero reads on"},
    {"n_number_neg_int_starting_with_zero.json", "a leading zero followed by a digit other than zero reads on"},
    {"n_number_with_leading_zero.json", "a leading zero followed by a digit other than zero reads on"},
    {"n_object_trailing_comment.json", "comments count as white space"},
    {"n_object_trailing_comment_slash_open.json", "a line comment may end at the end of the input"},
    {"n_structure_object_with_comment.json", "comments count as white space"},
    {"n_structure_whitespace_formfeed.json", "white space is what isspace accepts, form feed included"},
};

// An empty result means there is no shared folder; the caller checks for that before touching the
// file system.
std::string TestSuiteDir()
{
    const std::string shared = vektest::SharedDir();
    return shared.empty() ? shared : shared + "/testdata/JSONTestSuite/test_parsing";
}

enum class Verdict
{
    Accepted,
    Refused,
};

// Lets a failed EXPECT_EQ print a word for the verdict.
std::ostream& operator<<(std::ostream& out, Verdict verdict)
{
    return out << (verdict == Verdict::Accepted ? "accepted" : "refused");
}

// Any exception that passes the parser counts as a refusal.
Verdict ParseString(const std::string& text, JsonValue& value)
{
    try
    {
        // A refusal can arrive as a set error code or as an exception, because text conversion
        // errors pass through this form too. The value is meaningful only when the verdict is
        // Accepted.
        std::error_code error;
        value = JsonValue::Parse(text, error);
        return error ? Verdict::Refused : Verdict::Accepted;
    }
    catch (const std::exception&)
    {
        return Verdict::Refused;
    }
}

// Uses the throwing form on a stream, so comparing it with ParseString covers both input kinds and
// both ways of reporting an error.
Verdict ParseStream(const std::string& text)
{
    try
    {
        std::istringstream stream(text);
        JsonValue::Parse(stream);
        return Verdict::Accepted;
    }
    catch (const std::exception&)
    {
        return Verdict::Refused;
    }
}

// Equality that lets a double with an integral value come back as that integer.
bool SameAfterRoundTrip(const JsonValue& original, const JsonValue& reread)
{
    // A double such as 1.0 may be written as "1" and read back as an integer. This has to come
    // before the final ==, which treats the integer 1 and the double 1.0 as different. The
    // opposite change, an integer coming back as a double, gets no such allowance.
    if (original.IsDouble() && reread.IsInteger())
        return original.AsDouble() == reread.AsNumber().AsDouble() &&
               original.AsDouble() == static_cast<double>(static_cast<long double>(original.AsDouble()));
    if (original.Type() != reread.Type())
        return false;
    if (original.IsArray())
    {
        if (original.Size() != reread.Size())
            return false;
        for (size_t i = 0; i < original.Size(); ++i)
            if (!SameAfterRoundTrip(original.At(i), reread.At(i)))
                return false;
        return true;
    }
    if (original.IsObject())
    {
        // Members are compared by position in storage, so order and duplicate keys count. Looking
        // them up by key would find the first of two equal keys twice.
        const auto& mine = original.AsObject().Storage();
        const auto& theirs = reread.AsObject().Storage();
        if (mine.size() != theirs.size())
            return false;
        for (size_t i = 0; i < mine.size(); ++i)
            if (mine[i].first != theirs[i].first || !SameAfterRoundTrip(mine[i].second, theirs[i].second))
                return false;
        return true;
    }
    // Only scalars get this far, and for them strict equality applies.
    return original == reread;
}

// Searches the whole tree and stops at the first double. The bench round-trip test uses it to
// decide whether the written text must match the file exactly.
bool HoldsDouble(const JsonValue& value)
{
    if (value.IsDouble())
        return true;
    if (value.IsArray())
        for (const JsonValue& element : value.AsArray())
            if (HoldsDouble(element))
                return true;
    if (value.IsObject())
        for (const auto& member : value.AsObject())
            if (HoldsDouble(member.second))
                return true;
    return false;
}

TEST(JsonCorpus, TestSuiteVerdictsAndRoundTrip)
{
    const std::string folder = TestSuiteDir();
    if (folder.empty() || !fs::is_directory(folder))
        GTEST_SKIP() << "the shared JSONTestSuite corpus is not present";

    size_t files = 0;
    size_t exceptionsSeen = 0;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json")
            continue;
        // Counted before any verdict is considered, so the total at the end includes the
        // implementation-defined files.
        ++files;
        const std::string text = vektest::ReadFile(entry.path().string());
        JsonValue value;
        // Only the string form hands back its value, which the round trip below reuses.
        const Verdict fromString = ParseString(text, value);
        const Verdict fromStream = ParseStream(text);
        EXPECT_EQ(fromString, fromStream) << name << ": string and stream forms disagree";

        // Looked up for each file, so the final count can reveal a listed name that the folder no
        // longer has.
        const auto exception = c_dialectExceptions.find(name);
        if (exception != c_dialectExceptions.end())
            ++exceptionsSeen;
        // The first letter of the file name carries the suite's verdict: y must be accepted, n
        // must be refused.
        Verdict expected;
        if (name[0] == 'y')
            expected = Verdict::Accepted;
        else if (name[0] == 'n')
            expected = Verdict::Refused;
        else
            continue; // implementation-defined: only must not crash, hang or leak
        // A listed exception flips the verdict. For example, n_number_-01.json starts as Refused
        // and ends as Accepted.
        if (exception != c_dialectExceptions.end())
            expected = expected == Verdict::Accepted ? Verdict::Refused : Verdict::Accepted;
        EXPECT_EQ(fromString, expected) << name
                                        << (exception != c_dialectExceptions.end() ? std::string(" (") + exception->second + ")" : "");

        // The round trip needs a parsed value, so a y file that was wrongly refused is reported
        // once above and not again here.
        if (name[0] == 'y' && fromString == Verdict::Accepted)
        {
            const std::string written = value.Serialize();
            std::error_code error;
            const JsonValue reread = JsonValue::Parse(written, error);
            EXPECT_FALSE(error) << name << ": its written form " << written << " does not parse";
            EXPECT_TRUE(SameAfterRoundTrip(value, reread)) << name << ": " << written;
        }
    }
    // Without a lower limit, an empty or cut-down folder would pass with nothing checked.
    EXPECT_GT(files, 300u);
    EXPECT_EQ(exceptionsSeen, c_dialectExceptions.size()) << "every listed exception names a file of the suite";
}

TEST(JsonCorpus, BenchRoundTripFiles)
{
    const std::string shared = vektest::SharedDir();
    const std::string folder = shared + "/testdata/json-bench/roundtrip";
    if (shared.empty() || !fs::is_directory(folder))
        GTEST_SKIP() << "the shared json-bench round-trip corpus is not present";
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        ++files;
        std::string text = vektest::ReadFile(entry.path().string());
        // Serialize writes no final line break, so line ends at the end of the file must go before
        // the exact comparison.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        const JsonValue value = JsonValue::Parse(text);
        const std::string written = value.Serialize();
        // Without doubles the writer must reproduce the file byte for byte. A double has several
        // spellings, such as 1.0 and 1, so those files are compared by value after a second parse.
        if (!HoldsDouble(value))
        {
            EXPECT_EQ(written, text) << name;
            continue;
        }
        const JsonValue reread = JsonValue::Parse(written);
        EXPECT_TRUE(SameAfterRoundTrip(value, reread)) << name << ": " << text << " written as " << written;
    }
    // Every directory entry is counted, whatever its extension, so adding or removing a file here
    // requires changing this number.
    EXPECT_EQ(files, 27u);
}
// Appends the doubles in document order, going down through arrays and objects. Integers are left
// out, and the vector is not cleared, so several files can add to it.
void CollectDoubles(const JsonValue& value, std::vector<double>& doubles)
{
    if (value.IsDouble())
        doubles.push_back(value.AsDouble());
    else if (value.IsArray())
        for (auto element = value.AsArray().Begin(); element != value.AsArray().End(); ++element)
            CollectDoubles(*element, doubles);
    else if (value.IsObject())
        for (auto member = value.AsObject().Begin(); member != value.AsObject().End(); ++member)
            CollectDoubles(member->second, doubles);
}

TEST(JsonCorpus, EveryDoubleOfTheBenchFilesIsWrittenAsPrintfWritesIt)
{
    const std::string shared = vektest::SharedDir();
    const std::string folder = shared + "/testdata/json-bench";
    if (shared.empty() || !fs::is_directory(folder))
        GTEST_SKIP() << "the shared json-bench corpus is not present";
    std::vector<double> doubles;
    for (const char* file : {"canada.json", "citm_catalog.json", "twitter.json"})
    {
        const std::string path = folder + "/" + file;
        // Stops the test at a missing file, because the folder check above says nothing about
        // single files.
        ASSERT_TRUE(fs::exists(path)) << path;
        CollectDoubles(JsonValue::Parse(vektest::ReadFile(path)), doubles);
    }
    // Guards against a parse that yields few doubles, which would leave the loop below with little
    // to check.
    EXPECT_GT(doubles.size(), 100000u) << "canada.json alone holds more";
    size_t mismatches = 0;
    for (double value : doubles)
    {
        const std::string mismatch = jsontest::DoubleWritingMismatch(value);
        // An empty text means the double was written as expected. The order of the conditions
        // matters: the counter goes up for mismatches only, and beyond the tenth they are counted
        // but no longer printed.
        if (!mismatch.empty() && ++mismatches <= 10)
            ADD_FAILURE() << mismatch;
    }
    EXPECT_EQ(mismatches, 0u);
}
} // namespace
