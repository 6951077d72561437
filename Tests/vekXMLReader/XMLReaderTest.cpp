/*
 * Runs the in-place XML reader over tables of malformed and well-formed texts, then checks single
 * properties of the tree, the memory pool and the public interface. The table tests copy a row's
 * input to the heap, parse the copy and compare either the error's message and byte offset or the
 * dumped tree. Parsing writes into the text and the tree points into it, so a text is never parsed
 * twice and its buffer must outlive the use of the document. The pool tests work on the pool class
 * itself, because a document does not expose its allocation.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "XMLTestSupport.h"

namespace
{
// A root <r> holding the element count times, in a heap copy that the reader may change.
std::unique_ptr<char[]> RootOf(const std::string& element, int count)
{
    std::string input = "<r>";
    for (int index = 0; index < count; ++index)
        input += element;
    // The caller owns the buffer and must keep it while the tree is in use. RootOf("<e/>", 2)
    // gives "<r><e/><e/></r>", and a count of 0 gives "<r></r>".
    return xmltest::HeapCopy(input + "</r>");
}

struct ErrorCase
{
    const char* input;
    const char* message;
    // Counted in bytes from the start of the input. The input's length is a valid offset and means
    // the zero byte, as for "<a>" with 3.
    long offset; // -1: no position
};

// The offset is where the reader stopped, not where the faulty construct began. In
// "<a>&#x110000;</a>" the reference starts at 3 and its digits fill 6 to 11, but the error is at
// 12, the semicolon, since the value is judged once the digits end.
const ErrorCase c_errorCases[] = {
    {"x", "expected <", 0},
    {"<a/>x", "expected <", 4},
    {"  <a/>\n <b/> junk", "expected <", 13},
    {"<a>", "unexpected end of data", 3},
    {"<a>text", "unexpected end of data", 7},
    {"<a><b></b>", "unexpected end of data", 10},
    {"<!-- open", "unexpected end of data", 9},
    {"<![CDATA[open", "unexpected end of data", 13},
    {"<?xml version='1.0'", "unexpected end of data", 19},
    {"<?pi open", "unexpected end of data", 9},
    {"<!DOCTYPE a [", "unexpected end of data", 13},
    {"<!other", "unexpected end of data", 7},
    {"<a", "expected >", 2},
    {"<a x='1'/", "expected >", 8},
    {"<a></a", "expected >", 6},
    {"<a></a x>", "expected >", 7},
    {"<a>&#65</a>", "expected ;", 7},
    {"<a x='&#x41'/>", "expected ;", 11},
    // Only a lower-case x opens a hexadecimal reference.
    {"<a>&#X41;</a>", "expected ;", 5},
    // A decimal reference ends at a hexadecimal letter.
    {"<a>&#1a;</a>", "expected ;", 6},
    {"<a x='&#12a;'/>", "expected ;", 10},
    {"<>", "expected element name", 1},
    {"</a>", "expected element name", 1},
    {"<a><>", "expected element name", 4},
    {"<a b>", "expected =", 4},
    {"<a b c='1'>", "expected =", 5},
    {"<a b=c>", "expected ' or \"", 5},
    {"<a b='c>", "expected matching ' or \"", 8},
    {"<a b=\"c'/>", "expected matching ' or \"", 10},
    {"<? x?>", "expected PI target", 2},
    {"<!DOCTYPE a ]>", "unmatched square brackets", 12},
    {"<a>&#x110000;</a>", "invalid numeric character entity", 12},
    {"<a>&#1114112;</a>", "invalid numeric character entity", 12},
    // Many digits saturate instead of wrapping round to a valid code point.
    {"<a>&#x100000000000000041;</a>", "invalid numeric character entity", 24},
    {"<a>&#18446744073709551681;</a>", "invalid numeric character entity", 25},
    // A reference without digits names no character.
    {"<a>&#;</a>", "invalid numeric character entity", 5},
    {"<a x='&#x;'/>", "invalid numeric character entity", 9},
};

// Failure messages name the row by its input.
void PrintTo(const ErrorCase& errorCase, std::ostream* out)
{
    *out << testing::PrintToString(std::string(errorCase.input));
}

class XmlReaderErrors : public testing::TestWithParam<ErrorCase>
{
};

TEST_P(XmlReaderErrors, ReportsTheMessageAndThePosition)
{
    const ErrorCase& errorCase = GetParam();
    const std::string input = errorCase.input;
    // Declared outside the try block because the handler subtracts text.get() from the error's
    // position, so the buffer must still exist there.
    auto text = xmltest::HeapCopy(input);
    XmlDocument<char> document;
    try
    {
        document.Parse<0>(text.get());
        // Reached only when Parse returns normally. FAIL() records the failure and returns from
        // the test, so a row that parses cannot pass unnoticed.
        FAIL() << "no error for " << input;
    }
    catch (const XmlParseError& error)
    {
        EXPECT_STREQ(errorCase.message, error.what()) << input;
        if (errorCase.offset < 0)
            EXPECT_EQ(nullptr, error.Where()) << input;
        else
            EXPECT_EQ(errorCase.offset, static_cast<char*>(error.Where()) - text.get()) << input;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, XmlReaderErrors, testing::ValuesIn(c_errorCases),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                             // The row number keeps names unique when inputs reduce to the same
                             // letters: "<a>" and "</a>" both become "_a_", giving Row3_a_ and
                             // Row22_a_. GoogleTest rejects duplicate names within a suite.
                             return xmltest::RowName(info.index, info.param.input);
                         });

struct TreeCase
{
    std::string input;
    // Written in the form that xmltest::Dump produces, with top-level nodes one after another and
    // no mark for the document itself.
    std::string tree;
};

// The rows also fix what the reader leaves out or tolerates. Blank text between tags makes no
// node, yet "  word  " keeps its spaces; a closing name is not compared, so "<a></b>" parses; an
// unknown reference such as "&foo;" and a lone "&" stay as written; and repeated attributes are
// both kept, in order.
const TreeCase c_treeCases[] = {
    {"", ""},
    {"\xEF\xBB\xBF \n\t ", ""},
    {"<a/>", "<a></>"},
    {"\xEF\xBB\xBF<a/>", "<a></>"},
    {"<a x='1' y=\"2\" x = '3' />", "<a x='1' y='2' x='3'></>"},
    {"<a>  word  </a>", "<a>T(  word  )</>"},
    {"<a> <b/> </a>", "<a><b></></>"},
    {"<a>t1<b/>t2</a>", "<a>T(t1)<b></>T(t2)</>"},
    {"<a></b>", "<a></>"},
    {"<a v='&quot;&apos;' w=\"&amp;&lt;&gt;\"/>", "<a v='&quot;&apos;' w='&<>'></>"},
    {"<a>&#65;&#x42;</a>", "<a>T(AB)</>"},
    {"<a>&#xE9;</a>", "<a>T(\xC3\xA9)</>"},
    {"<a>&#x20AC;&#x1F600;</a>", "<a>T(\xE2\x82\xAC\xF0\x9F\x98\x80)</>"},
    // Each boundary of the UTF-8 lengths: 1, 2, 3 and 4 bytes.
    {"<a>&#x7F;&#x80;&#x7FF;&#x800;&#xFFFF;&#x10000;&#x10FFFF;</a>",
     "<a>T(\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF)</>"},
    // U+0000 and the surrogates read as U+FFFD; their neighbours are kept.
    {"<a x='&#0;' y='&#x0;&#000;'>&#xD7FF;&#xD800;&#57343;&#xE000;</a>",
     "<a x='\xEF\xBF\xBD' y='\xEF\xBF\xBD\xEF\xBF\xBD'>T(\xED\x9F\xBF\xEF\xBF\xBD\xEF\xBF\xBD\xEE\x80\x80)</>"},
    {"<a>x&amp;y &lt;&gt; &foo; &</a>", "<a>T(x&y <> &foo; &)</>"},
    {"<?XML version='1.0'?><a/>", "<a></>"},
    {"<?xml-stylesheet href='x'?><a/>", "<a></>"},
    {"<?pi some ? stuff?><a/><?tail?>", "<a></>"},
    {"<!DOCTYPE a [<!ENTITY x '>'> [nested] ]><a/>", "<a></>"},
    {"<!DOCTYPE a><a/>", "<a></>"},
    {"<!-- c --><a><!-- inner --></a><!-- d -->", "<a></>"},
    {"<!ELEMENT skipped><a/>", "<a></>"},
    {"<a><![CDATA[<x>&amp;]]]></a>", "<a>C(<x>&amp;])</>"},
    {"<a><![CDATA[]]></a>", "<a>C()</>"},
    {"<a/><b/>", "<a></><b></>"},
    {"<a\n b\t=\r'1'\n></a >", "<a b='1'></>"},
    {"<a><b><c>deep</c></b></a>", "<a><b><c>T(deep)</></></>"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TreeCase. Without it a failure would show the row as raw bytes.
void PrintTo(const TreeCase& treeCase, std::ostream* out)
{
    *out << testing::PrintToString(treeCase.input);
}

// A fixture of its own, because a TestWithParam class has one parameter type. It also lets both
// instantiations use the prefix Table without a clash.
class XmlReaderTrees : public testing::TestWithParam<TreeCase>
{
};

TEST_P(XmlReaderTrees, BuildsTheTreeInOrder)
{
    const TreeCase& treeCase = GetParam();
    auto text = xmltest::HeapCopy(treeCase.input);
    XmlDocument<char> document;
    // No handler is needed here: an XmlParseError that escapes is reported by GoogleTest as a
    // failure of this row.
    document.Parse<0>(text.get());
    EXPECT_EQ(treeCase.tree, xmltest::Dump(document)) << treeCase.input;
}

INSTANTIATE_TEST_SUITE_P(Table, XmlReaderTrees, testing::ValuesIn(c_treeCases),
                         [](const testing::TestParamInfo<TreeCase>& info) {
                             return xmltest::RowName(info.index, info.param.input);
                         });

TEST(XmlReader, PointsIntoTheTextWithoutCopying)
{
    // An array rather than a pointer to a literal, because the reader writes zero bytes into the
    // text.
    char text[] = "<root kind='x'>value<child/></root>";
    XmlDocument<char> document;
    document.Parse<0>(text);
    const XmlNode<char>* root = document.FirstNode();
    ASSERT_NE(nullptr, root);
    // Compares addresses, not characters: the name starts just after "<" at offset 1, and the
    // attribute value after its opening quote at 11, hence offset 12 below. The string comparisons
    // then show that both are terminated in place.
    EXPECT_EQ(text + 1, root->Name());
    EXPECT_STREQ("root", root->Name());
    EXPECT_EQ(text + 12, root->FirstAttr()->Value());
    EXPECT_STREQ("x", root->FirstAttr()->Value());
    // The element's value is its first text, terminated in place over the "<" of <child/>.
    EXPECT_STREQ("value", root->Value());
    EXPECT_EQ(5u, root->ValueLen());
    EXPECT_EQ(root, root->FirstNode()->Parent());
    EXPECT_STREQ("child", root->LastNode()->Name());
}

TEST(XmlReader, AnElementsValueIsItsFirstText)
{
    // In <a> the first text is also the first child. In <c> a CDATA section and <d/> come before
    // "t3", so taking the first child's value would give "raw".
    char text[] = "<r><a>t1<b/>t2</a><c><![CDATA[raw]]><d/>t3<e/>t4</c></r>";
    XmlDocument<char> document;
    document.Parse<0>(text);
    const XmlNode<char>* first = document.FirstNode()->FirstNode();
    EXPECT_EQ("t1", std::string(first->Value(), first->ValueLen()));
    EXPECT_STREQ("t1", first->Value());
    // A CDATA section is no text, and the first text need not be the first child.
    const XmlNode<char>* second = first->NextSibling();
    EXPECT_EQ("t3", std::string(second->Value(), second->ValueLen()));
    EXPECT_STREQ("t3", second->Value());
}

TEST(XmlReader, ElementWithoutTextHasAnEmptyValue)
{
    char text[] = "<a><b/></a>";
    XmlDocument<char> document;
    document.Parse<0>(text);
    // Also checks that the value is not null, since EXPECT_STREQ treats a null pointer as
    // different from "".
    EXPECT_STREQ("", document.FirstNode()->Value());
    EXPECT_EQ(0u, document.FirstNode()->ValueLen());
    EXPECT_EQ(0u, document.FirstNode()->FirstNode()->ValueLen());
}

TEST(XmlReader, ParsesAnyDepthWithoutRecursion)
{
    const size_t depth = 200000;
    std::string input;
    for (size_t level = 0; level < depth; ++level)
        input += "<n>";
    input += "leaf";
    for (size_t level = 0; level < depth; ++level)
        input += "</n>";
    auto text = xmltest::HeapCopy(input);
    XmlDocument<char> document;
    document.Parse<0>(text.get());
    size_t levels = 0;
    const XmlNode<char>* node = document.FirstNode();
    // A loop instead of xmltest::Dump, which calls itself for each level and could exhaust the
    // stack at this depth. It stops at the first node that is not an element, so the text node
    // "leaf" is not counted and is left in node.
    for (; node && node->Type() == XmlNode<char>::c_element; node = node->FirstNode())
        ++levels;
    EXPECT_EQ(depth, levels);
    ASSERT_NE(nullptr, node);
    EXPECT_STREQ("leaf", node->Value());
}

TEST(XmlReader, ManyNodesSpillIntoDynamicBlocksAndClearReleasesThem)
{
    // Each element brings two attributes and a text node, so the tree needs about 20,000 pool
    // items.
    auto text = RootOf("<e a='1' b='2'>t</e>", 5000);
    XmlDocument<char> document;
    document.Parse<0>(text.get());
    size_t count = 0;
    for (const XmlNode<char>* child = document.FirstNode()->FirstNode(); child; child = child->NextSibling())
        ++count;
    EXPECT_EQ(5000u, count);
    document.Clear();
    EXPECT_EQ(nullptr, document.FirstNode());
}

TEST(XmlReader, PoolAlignsItemsAndTakesLongStringsInABlockOfTheirOwn)
{
    XmlDetail::XmlMemoryPool<char> pool;
    const std::string longText(70000, 'x');
    char* copy = pool.AllocString(longText.data(), longText.size(), true);
    // Comparing with a std::string reads the copy up to its zero byte, so this checks the
    // terminator as well as the content.
    EXPECT_EQ(longText, copy);
    // The odd sizes matter most: after a request for 1, 3 or 13 bytes the next free byte is
    // misaligned unless the pool rounds up.
    for (size_t size : {1u, 3u, 8u, 13u, 65536u})
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pool.AllocImpl(size)) % 8) << size;
    pool.Clear();
}

TEST(XmlReader, SetNameAndSetValueCopyIntoThePool)
{
    char text[] = "<a/>";
    XmlDocument<char> document;
    document.Parse<0>(text);
    XmlNode<char>* node = document.FirstNode();
    std::string name = "named";
    node->SetName(name.c_str());
    node->SetValue("");
    // Changes the source after the call. A node that had kept the pointer would now read "Xamed".
    name[0] = 'X';
    EXPECT_EQ("named", std::string(node->Name(), node->NameLen()));
    EXPECT_EQ(0u, node->ValueLen());
    // An empty value must still point at a readable zero byte, so that it works as a C string.
    EXPECT_EQ('\0', node->Value()[0]);
}

// Detects whether a document exposes the pool's allocation to its user.
template <class Document, class = void>
struct ExposesAllocation : std::false_type
{
};
// Chosen only when the call in decltype is well-formed for outside code. Access is part of that
// check, so a private member, or one inherited privately, falls back to the primary template and
// counts as not exposed.
template <class Document>
struct ExposesAllocation<Document, std::void_t<decltype(std::declval<Document&>().AllocImpl(size_t(1)))>>
    : std::true_type
{
};
template <class Document, class = void>
struct ExposesAllocator : std::false_type
{
};
template <class Document>
struct ExposesAllocator<Document, std::void_t<decltype(std::declval<Document&>().SetAllocator(nullptr, nullptr))>>
    : std::true_type
{
};

TEST(XmlReader, TheDocumentKeepsItsPoolToItself)
{
    // The control for the next assertion: if AllocImpl were renamed, the detector would answer
    // false for any type and the negative check would prove nothing.
    static_assert(ExposesAllocation<XmlDetail::XmlMemoryPool<char>>::value, "the detector sees a public AllocImpl");
    static_assert(!ExposesAllocation<XmlDocument<char>>::value, "hosts cannot allocate from a document's pool");
    static_assert(!ExposesAllocator<XmlDocument<char>>::value, "hosts cannot replace a document's allocator");
    // A pointer converts implicitly only to an accessible base, so this holds for private
    // inheritance or a member, but not for a public base.
    static_assert(!std::is_convertible_v<XmlDocument<char>*, XmlDetail::XmlMemoryPool<char>*>,
                  "a document is no pool");
    // The checks above are made at compile time; once this runs they have already held.
    SUCCEED();
}

TEST(XmlReader, StrCmpComparesLengthsThenBytesOrUpperCase)
{
    // True means equal, unlike strcmp, where equality is 0. Case counts unless the last argument
    // is false.
    EXPECT_TRUE(XmlStrCmp("abc", 3, "abc", 3));
    EXPECT_FALSE(XmlStrCmp("abc", 3, "abcd", 4));
    EXPECT_FALSE(XmlStrCmp("abc", 3, "ABC", 3));
    EXPECT_TRUE(XmlStrCmp("abc", 3, "ABC", 3, false));
}

void* FailingAlloc(size_t)
{
    return nullptr;
}
// FailingAlloc never hands out a block, so there is nothing to release.
void NoFree(void*)
{
}

TEST(XmlReader, ABlockThatCannotBeObtainedIsOutOfMemoryWithNoPosition)
{
    XmlDetail::XmlMemoryPool<char> pool;
    // Set before the first allocation, so that no dynamic block can come from the default
    // allocator.
    pool.SetAllocator(FailingAlloc, NoFree);
    try
    {
        // Nodes fill the static block until the first dynamic one is needed.
        for (int count = 0; count < 100000; ++count)
            pool.AllocNode(XmlNode<char>::c_element);
        // The loop is bounded, so a pool that never reports the failure ends here instead of
        // running on.
        FAIL() << "no error";
    }
    catch (const XmlParseError& error)
    {
        EXPECT_STREQ("out of memory", error.what());
        EXPECT_EQ(nullptr, error.Where());
    }
}

TEST(XmlReader, ParsingAgainForgetsTheFormerTree)
{
    char first[] = "<a/><b/>";
    char second[] = "<c/>";
    XmlDocument<char> document;
    document.Parse<0>(first);
    XmlNode<char>* formerTop = document.FirstNode();
    document.Parse<0>(second);
    // Only the second text's element may appear; if the trees were joined, the dump would begin
    // with "<a></><b></>".
    EXPECT_EQ("<c></>", xmltest::Dump(document));
    // The old top node must be detached, or walking up from it would lead into a document that no
    // longer lists it as a child.
    EXPECT_EQ(nullptr, formerTop->Parent());
}

// Every prefix of these, each in a buffer of exactly its length and its zero byte, either
// parses or fails with one of the reader's messages; none is read past its end.
TEST(XmlReader, EveryTruncationStopsAtTheZeroByte)
{
    // "out of memory" is left out on purpose of the accepted set: it is no answer to a truncated
    // text and would fail the test.
    const std::set<std::string> messages = {"expected <",
                                            "unexpected end of data",
                                            "expected >",
                                            "expected ;",
                                            "expected element name",
                                            "expected attribute name",
                                            "expected =",
                                            "expected ' or \"",
                                            "expected matching ' or \"",
                                            "expected PI target",
                                            "unmatched square brackets",
                                            "invalid numeric character entity"};
    // Two inputs: the first two literals have no comma between them and join into one text. The
    // second input strings together the shortest comment, an empty CDATA section and references
    // without semicolon or digits.
    const std::vector<std::string> inputs = {
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e 'v'>]><!-- c --><?pi x?>"
        "<r a='&amp;&#65;' b=\"&#x42;&lt;\"><![CDATA[raw]]>text &gt;&#x1F600;<c/><d>in</d></r >",
        "<a><b x='1'/><!----><![CDATA[]]>&amp&lt&gt&#&#x</a>",
    };
    // The bound is inclusive, so the run goes from the empty text to the whole input.
    for (const std::string& input : inputs)
        for (size_t length = 0; length <= input.size(); ++length)
        {
            // A fresh copy for each length, since the former parse may have written into its
            // buffer. The exact size lets AddressSanitizer report a read of even one byte past the
            // zero byte.
            auto text = xmltest::HeapCopy(input.substr(0, length));
            XmlDocument<char> document;
            try
            {
                document.Parse<0>(text.get());
            }
            catch (const XmlParseError& error)
            {
                EXPECT_EQ(1u, messages.count(error.what())) << error.what();
                const char* where = static_cast<const char*>(error.Where());
                // The upper bound is inclusive because an error may point at the zero byte itself,
                // as "unexpected end of data" does.
                EXPECT_TRUE(where >= text.get() && where <= text.get() + length) << length;
            }
        }
}
} // namespace
