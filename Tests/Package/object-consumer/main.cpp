/*
 * Parses a small document and exits with 0 only if the root's text reads "Arm" and Prototype::Find
 * gives null for "Robot".
 */
#include <cstdio>
#include <cstring>

#include <vekObject/Prototype.h>
#include <vekXMLReader/XMLDocument.h>

int main()
{
    // A writable array, because the reader works in place; &#x41; is the letter A.
    char text[] = "<Prototype name='Robot'>&#x41;rm</Prototype>";
    XmlDocument<char> document;
    document.Parse<0>(text);
    const XmlNode<char>* root = document.FirstNode();
    std::printf("%s: %s\n", root->FirstAttr()->Value(), root->Value());
    const bool read = std::strcmp(root->Value(), "Arm") == 0;
    return read && Prototype::Find("Robot") == nullptr ? 0 : 1;
}
