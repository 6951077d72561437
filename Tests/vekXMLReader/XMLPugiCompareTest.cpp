// The in-place reader beside pugixml (parse_cdata | parse_escapes, in place), on a
// generated corpus and on XML files that Debian packages ship. Both trees are written in
// one canonical form; the differences between the two readers are excluded by keeping
// the corpus inside the subset both read and by normalising what the reader keeps as
// written:
//  - "&quot;" and "&apos;": the reader keeps them, pugixml expands them;
//  - closing names: the reader does not compare them (the corpus closes correctly);
//  - comments, processing instructions, declarations and document types: skipped by both
//    in this mode, so they appear in neither tree;
//  - files pugixml refuses are not compared.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "XMLTestSupport.h"

namespace
{
void DumpPugi(const pugi::xml_node& node, std::string& out)
{
    switch (node.type())
    {
    case pugi::node_element:
        out += "<" + std::string(node.name()) + "";
        for (const pugi::xml_attribute& attribute : node.attributes())
            out += " " + std::string(attribute.name()) + "='" + attribute.value() + "'";
        out += ">";
        for (const pugi::xml_node& child : node.children())
            DumpPugi(child, out);
        out += "</>";
        break;
    case pugi::node_pcdata:
        out += "T(" + std::string(node.value()) + ")";
        break;
    case pugi::node_cdata:
        out += "C(" + std::string(node.value()) + ")";
        break;
    case pugi::node_document:
        for (const pugi::xml_node& child : node.children())
            DumpPugi(child, out);
        break;
    default:
        break;
    }
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Both trees of one text; false when pugixml refuses it.
bool BothTrees(const std::string& input, std::string& ours, std::string& theirs, std::string& ourError)
{
    std::string pugiText = input;
    pugi::xml_document pugiDocument;
    const pugi::xml_parse_result result = pugiDocument.load_buffer_inplace(
        pugiText.data(), pugiText.size(), pugi::parse_cdata | pugi::parse_escapes, pugi::encoding_utf8);
    if (!result)
        return false;
    DumpPugi(pugiDocument, theirs);

    auto text = xmltest::HeapCopy(input);
    XmlDocument<char> document;
    try
    {
        document.Parse<0>(text.get());
        ours = xmltest::Dump(document);
        ReplaceAll(ours, "&quot;", "\"");
        ReplaceAll(ours, "&apos;", "'");
    }
    catch (const XmlParseError& error)
    {
        ourError = error.what();
    }
    return true;
}

// A random well-formed document inside the subset both readers read.
class Generator
{
public:
    explicit Generator(unsigned seed) : m_random(seed) {}

    std::string Document()
    {
        std::string out;
        if (Chance(2))
            out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (Chance(3))
            out += "<!-- generated -->\n";
        Element(out, 0);
        out += "\n";
        return out;
    }

private:
    bool Chance(int oneIn) { return m_random() % oneIn == 0; }
    int Below(int limit) { return int(m_random() % unsigned(limit)); }

    std::string Name()
    {
        static const char first[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
        static const char rest[] = "abcdefghijklmnopqrstuvwxyz0123456789_-.:";
        std::string name(1, first[Below(sizeof first - 1)]);
        for (int count = Below(8); count > 0; --count)
            name += rest[Below(sizeof rest - 1)];
        return name;
    }

    std::string Content(bool inAttribute)
    {
        static const char* pieces[] = {"plain", " ", "words and more", "&amp;", "&lt;", "&gt;", "&#65;", "&#x42;",
                                       "&#xE9;", "&#x20AC;", "&#128512;", "\xC3\xA9", "\t", "&quot;", "&apos;", "x"};
        std::string out;
        for (int count = 1 + Below(5); count > 0; --count)
        {
            std::string piece = pieces[Below(sizeof pieces / sizeof *pieces)];
            if (inAttribute && piece == "\t")
                piece = " ";
            out += piece;
        }
        return out;
    }

    void Element(std::string& out, int depth)
    {
        const std::string name = Name();
        out += "<" + name;
        for (int count = Below(4), index = 0; index < count; ++index)
        {
            const char quote = Chance(2) ? '"' : '\'';
            out += std::string(Chance(3) ? "\n  " : " ") + "at" + std::to_string(index) + (Chance(4) ? " = " : "=") +
                   quote + Content(true) + quote;
        }
        if (depth > 6 || Chance(5))
        {
            out += Chance(2) ? "/>" : " />";
            return;
        }
        out += ">";
        for (int count = Below(6); count > 0; --count)
        {
            switch (Below(6))
            {
            case 0:
            case 1:
                Element(out, depth + 1);
                break;
            case 2:
                out += Content(false);
                break;
            case 3:
                out += "<![CDATA[" + std::string(Chance(2) ? "<raw> & ]" : "") + "]]>";
                break;
            case 4:
                out += Chance(2) ? "<!-- note -->" : "<?pi data?>";
                break;
            default:
                out += Chance(2) ? "\n  " : " ";
                break;
            }
        }
        out += "</" + name + (Chance(4) ? " >" : ">");
    }

    std::mt19937 m_random;
};

TEST(XmlReaderBesidePugixml, GeneratedDocumentsGiveTheSameTrees)
{
    for (unsigned seed = 1; seed <= 400; ++seed)
    {
        const std::string input = Generator(seed).Document();
        std::string ours, theirs, ourError;
        ASSERT_TRUE(BothTrees(input, ours, theirs, ourError)) << "pugixml refused seed " << seed << ":\n" << input;
        ASSERT_EQ("", ourError) << input;
        ASSERT_EQ(theirs, ours) << "seed " << seed << ":\n" << input;
    }
}

// Files that Debian packages ship (iso-codes, shared-mime-info, xkb-data, gdb, dbus).
const char* const c_debianFiles[] = {
    "/usr/share/xml/iso-codes/iso_3166-1.xml",
    "/usr/share/xml/iso-codes/iso_639-2.xml",
    "/usr/share/xml/iso-codes/iso_4217.xml",
    "/usr/share/xml/iso-codes/iso_15924.xml",
    "/usr/share/mime/packages/freedesktop.org.xml",
    "/usr/share/X11/xkb/rules/evdev.xml",
    "/usr/share/gdb/syscalls/i386-linux.xml",
    "/usr/share/dbus-1/interfaces/org.freedesktop.PackageKit.xml",
    "/usr/share/polkit-1/actions/org.freedesktop.policykit.policy",
};

TEST(XmlReaderBesidePugixml, DebianXmlFilesGiveTheSameTrees)
{
    int compared = 0;
    for (const char* path : c_debianFiles)
    {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            continue;
        std::stringstream content;
        content << file.rdbuf();
        std::string ours, theirs, ourError;
        if (!BothTrees(content.str(), ours, theirs, ourError))
            continue;
        EXPECT_EQ("", ourError) << path;
        EXPECT_TRUE(theirs == ours) << path << " differs";
        ++compared;
    }
    if (compared == 0)
        GTEST_SKIP() << "none of the Debian XML files is installed";
}
} // namespace
