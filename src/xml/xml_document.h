// The XML document engine: one text, an index of its elements built in a
// single pass, a cursor to walk the elements, and lazy attribute reads.
//
// The engine keeps elements as offsets into its own copy of the text and
// never copies element content. Text, comments, CDATA sections, processing
// instructions and declarations are stepped over, not indexed. Errors never
// stop the scan: the first message stays in ErrorText() and Parse() tells
// whether the document is well formed.
//
// This header is self-contained (standard library only) so that the engine
// also builds on its own for native fuzzing and benchmarks.
//
// Memory: the engine has no handling of its own for memory that cannot be
// obtained. Parse(), GetAttribute() and GetAttributeView() let
// std::bad_alloc from the standard allocator pass to their caller, and the
// driver's C entry point is where it is caught, so that it never crosses
// the host boundary. After such a failure the document still owns every
// block it holds and may be destroyed or parsed again; its index is not to
// be read until a Parse() has returned.
//
// Texts are limited to lengths below 2 GiB (offsets are 32-bit).
#ifndef PBX_XML_DOCUMENT_H
#define PBX_XML_DOCUMENT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "xml/xml_chars.h"

namespace pbxxml {
struct ScanCursor;
struct NodeScan;

// One attribute as the attribute reader yields it: its name, and the range
// of the value a lookup of that name gives.
struct AttributeSpan {
    int32_t nameStart;
    int32_t nameLength;
    int32_t valueStart;
    int32_t valueEnd;  // inclusive; valueEnd < valueStart for an empty value
    bool plain;        // the value is known to hold no '&'
};

}  // namespace pbxxml

class CXmlDocument {
public:
    // One entry of the element index. Position 0 is the document record.
    struct ElementRecord {
        int32_t offset;       // offset of the '<' of the start tag
        int32_t length;       // '<' through the '>' of the end tag (start tag only if none)
        uint32_t tagSizes;    // bits 0-21 start-tag length, bits 22-31 end-tag length
        uint32_t flags;       // bits 0-15 level, plus the Flag* bits
        int32_t parent;
        int32_t firstChild;
        int32_t nextSibling;
        int32_t prevSibling;  // the first child's designates the last child
    };

    static constexpr uint32_t FlagFirstChild = 0x80000;
    static constexpr uint32_t FlagNotEnded = 0x100000;
    static constexpr uint32_t FlagError = 0x200000;
    static constexpr uint32_t FlagInvalid = 0x800000;
    static constexpr int32_t BlockSize = 65536;

    CXmlDocument();
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument &) = delete;
    CXmlDocument &operator=(const CXmlDocument &) = delete;

    // Replaces the text with a copy of `text` (NULL stands for an empty
    // text), rebuilds the index and leaves nothing selected. True when the
    // document is well formed; false for an empty text, a text without
    // element or with more than one top-level element, and any malformed
    // node, with the reason in ErrorText(). A document that is not well
    // formed is indexed all the same and can be read.
    bool Parse(const char *text);

    // Names in any letter case: with `anyCase` true, names are matched
    // without regard to ASCII letter case wherever the engine compares
    // them: in the element searches, in the attribute lookups, and where
    // Parse closes an element by its end tag ("<Other>" by "</OTHER>").
    // False, the default, matches names exactly.
    void MatchNamesInAnyCase(bool anyCase) { namesInAnyCase = anyCase; }

    // The cursor: a level (ParentPos, 0 for the top level), the current
    // element at that level and the current child of the current element.
    // The movers return true when the cursor moved; false leaves it as it
    // was. Names are matched exactly (but see MatchNamesInAnyCase); a NULL
    // or empty name matches any element, and whatever follows a ' ', '=',
    // '/', '[' or ']' in a name is ignored ("Data[1]" finds the next Data).
    //
    // FindElement: the next element after the current one at its level, or
    // with nothing current the first of the level.
    PBX_XML_INLINE bool FindElement(const char *name = nullptr)
    {
        if (capacity != 0) {
            const int32_t found = SeekLiteralName(parentPos, currentPos, name);
            if (found > 0) {
                SetCursor(At(found).parent, found, 0);
                return true;
            }
            if (found == 0)
                return false;
        }
        return FindElementByRules(name);
    }
    // FindChildElement: the next child of the current element after the
    // current child, or the first; with nothing current, the next element
    // of the level is made current first.
    PBX_XML_INLINE bool FindChildElement(const char *name = nullptr)
    {
        if (currentPos != 0) {
            const int32_t child = SeekLiteralName(currentPos, childPos, name);
            if (child > 0) {
                const int32_t current = At(child).parent;
                SetCursor(At(current).parent, current, child);
                return true;
            }
            if (child == 0)
                return false;
        }
        return FindChildElementByRules(name);
    }
    // EnterElement: one level down; the current child becomes current
    // (nothing is current when no child was selected). False when nothing
    // is current.
    bool EnterElement()
    {
        if (currentPos == 0 || currentKind != 1)
            return false;
        SetCursor(currentPos, childPos, 0);
        return true;
    }
    // LeaveElement: one level up; the element left becomes the current
    // child. False at the top level.
    bool LeaveElement()
    {
        if (parentPos == 0)
            return false;
        const int32_t left = currentPos;
        const int32_t current = parentPos;
        parentPos = At(current).parent;
        currentPos = current;
        childPos = left;
        currentKind = 1;
        return true;
    }

    // The value of the current element's attribute `name`, references
    // decoded; an attribute without '=' has its own name as value. An
    // empty text when nothing is current, the name is NULL or the
    // attribute is absent (or empty). Never moves the cursor.
    PBX_XML_INLINE std::string GetAttribute(const char *name) const
    {
        const pbxxml::AttributeSpan *span = NextUsualAttribute(name);
        if (span != nullptr && span->plain)
            return std::string(text.data() + span->valueStart,
                               static_cast<size_t>(span->valueEnd - span->valueStart + 1));
        return LookUpAttribute(name);
    }

    // The same value without a copy: a view into the document's own text
    // where the value needs no decoding, else into storage the document
    // keeps (reused from read to read, so that once grown a read allocates
    // nothing). Valid until the next GetAttribute or GetAttributeView, Parse
    // or the document's end. Empty in the same cases as GetAttribute.
    PBX_XML_INLINE std::string_view GetAttributeView(const char *name)
    {
        const pbxxml::AttributeSpan *span = NextUsualAttribute(name);
        if (span != nullptr && span->plain)
            return std::string_view(text.data() + span->valueStart,
                                    static_cast<size_t>(span->valueEnd - span->valueStart + 1));
        return LookUpAttributeView(name);
    }

    // Whether a view handed out by GetAttributeView lies in the document's
    // own text, valid until the next Parse, rather than in the storage of
    // decoded values that the next read reuses (an empty view of an absent
    // value may point anywhere, or nowhere).
    bool IsInText(std::string_view view) const
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(view.data());
        const uintptr_t begin = reinterpret_cast<uintptr_t>(text.data());
        return at >= begin && at - begin + view.size() <= text.size();
    }

    // Empty, or the first error message of the last parse.
    const std::string &ErrorText() const;
    bool IsValidDocument() const;

    // Read-only views for tests and tools.
    const std::string &Text() const;
    const ElementRecord &Record(int32_t position) const;  // position < NextFree()
    int32_t NextFree() const;
    int32_t Capacity() const;
    int32_t ParentPos() const;
    int32_t CurrentPos() const;
    int32_t ChildPos() const;
    int32_t CurrentKind() const;

private:
    // Messages fit in the first block; its address is kept at hand.
    ElementRecord &At(int32_t position)
    {
        return position < BlockSize ? firstBlock[position] : blocks[position >> 16][position & 0xFFFF];
    }
    const ElementRecord &At(int32_t position) const
    {
        return position < BlockSize ? firstBlock[position] : blocks[position >> 16][position & 0xFFFF];
    }

    bool BuildIndex();
    void GrowIndex(int32_t target);
    // The index builder and its steps (xml_document.cpp).
    struct TreeBuild;
    int32_t ScanElements(int32_t parent, pbxxml::ScanCursor &cursor);
    pbxxml::NodeScan &ScratchEntry(TreeBuild &build);
    void MarkError(const TreeBuild &build);
    void AppendChild(int32_t owner, int32_t position);
    void TakeStartTag(TreeBuild &build, const pbxxml::NodeScan &node);
    void CloseOpenElements(TreeBuild &build, int32_t keepDepth);
    int32_t OpenLevelOfEndTag(const TreeBuild &build, int32_t &match) const;
    void TakeEndTag(TreeBuild &build, const pbxxml::NodeScan &node);
    void TakeError(TreeBuild &build, const pbxxml::NodeScan &node);
    void TakeEndOfText(TreeBuild &build);
    int32_t SeekElement(int32_t level, int32_t after, const char *name) const;
    bool FindElementByRules(const char *name);
    bool FindChildElementByRules(const char *name);
    static bool ElementNameByte(char c);
    static bool PlainElementName(const char *name, size_t length);
    int32_t SeekLiteralName(int32_t level, int32_t after, const char *name) const;
    const pbxxml::AttributeSpan *FindAttributeAt(int32_t position, const char *name) const;
    std::string LookUpAttribute(const char *name) const;
    std::string_view LookUpAttributeView(const char *name);
    static bool NameByteEndsToken(char c);
    static bool PlainAttributeName(const char *name, size_t length);
    const pbxxml::AttributeSpan *NextUsualAttribute(const char *name) const;
    void SetCursor(int32_t parent, int32_t current, int32_t child)
    {
        parentPos = parent;
        currentPos = current;
        childPos = child;
        currentKind = current != 0 ? 1 : 0;
    }

    std::string text;       // the document's own copy
    std::string errorText;  // empty, or the first message of the last parse
    int32_t parentPos;      // parent of the current element (0: document level)
    int32_t currentPos;     // the current element, 0 when none
    int32_t childPos;       // the current child of the current element, 0 when none
    int32_t nextFree;       // first free position
    int32_t currentKind;    // 1 when currentPos designates an element
    ElementRecord **blocks; // table of blocks of BlockSize records
    int32_t capacity;       // records that exist, positions 0 to capacity - 1
    int32_t blockSlots;     // slots in the block table
    ElementRecord *firstBlock;  // blocks[0]

    // The open start tags of ScanElements, innermost last, plus the entry
    // being scanned into; their names are read in place in `text`. Kept
    // across parses: a parse allocates here only when it nests deeper than
    // any before.
    std::vector<pbxxml::NodeScan> openStack;

    // The attribute reader of the element whose attributes were read last
    // (attributeElement, 0 for none) and the first attributeCount of the
    // attributes it has yielded, at most AttributeCacheSize.
    static constexpr int32_t AttributeCacheSize = 16;
    static constexpr int32_t ReaderNames = 1;  // attributeState: the reader is past the element's name
    mutable pbxxml::AttributeSpan attributeSpans[AttributeCacheSize + 1];  // and a spare
    mutable int32_t attributeElement;
    mutable int32_t attributeNext;
    mutable int32_t attributeState;
    mutable int32_t attributeCount;

    // The decoded value GetAttributeView hands out when it holds references.
    std::string decodedValue;

    // MatchNamesInAnyCase.
    bool namesInAnyCase;
};

// The bytes that end an attribute name token ('=', blanks, '>', '/', '?')
// or open a quoted token.
PBX_XML_INLINE bool CXmlDocument::NameByteEndsToken(char c)
{
    return pbxxml::HasClass(static_cast<unsigned char>(c), pbxxml::ClassAttrNameEnd | pbxxml::ClassTagStop);
}

PBX_XML_INLINE bool CXmlDocument::PlainAttributeName(const char *name, size_t length)
{
    // Names without the bytes that end a name or begin a value, so that the
    // bytes compared equal are the whole name token in the text. For a
    // literal name the test is done by the compiler (the loop unrolled over
    // the known bytes).
    if (length == 0)
        return false;
#if defined(__GNUC__)
    if (__builtin_constant_p(length) && length <= 32) {
#pragma GCC unroll 32
        for (size_t i = 0; i < length; ++i)
            if (NameByteEndsToken(name[i]))
                return false;
        return true;
    }
#endif
    for (size_t i = 0; i < length; ++i)
        if (NameByteEndsToken(name[i]))
            return false;
    return true;
}

// The bytes that may stand in an element name token: none of those that end
// it (blanks, '<', '>', '=', '\\', '/', '?', '!', NUL) nor of those that may
// follow a matched name in a wanted one (' ', '=', '/', '[', ']').
PBX_XML_INLINE bool CXmlDocument::ElementNameByte(char c)
{
    return !pbxxml::HasClass(static_cast<unsigned char>(c), pbxxml::ClassTokenEnd | pbxxml::ClassNameFollow);
}

PBX_XML_INLINE bool CXmlDocument::PlainElementName(const char *name, size_t length)
{
    // A wanted name of such bytes only matches a name token exactly when
    // its bytes are the token's and the token ends after them.
    if (length == 0)
        return false;
#if defined(__GNUC__)
#pragma GCC unroll 32
#endif
    for (size_t i = 0; i < length; ++i)
        if (!ElementNameByte(name[i]))
            return false;
    return true;
}

// The element searches of the driver name their elements with literals:
// for such a name, whose length and bytes are known when the caller is
// compiled, the next element after `after` (or the first of `level`) whose
// name token is the name is found here, by comparing the bytes as a whole,
// with the attribute reader placed as SeekElement places it. Returns the
// element, 0 for none, or -1 (having changed nothing) for any other name,
// an element too near the end of the text to be compared so, or, with
// names matched in any case, an element whose bytes differ, which the
// search by the rules then takes.
PBX_XML_INLINE int32_t CXmlDocument::SeekLiteralName(int32_t level, int32_t after, const char *name) const
{
#if defined(__GNUC__)
    if (name == nullptr || !__builtin_constant_p(std::strlen(name)))
        return -1;
    const size_t length = std::strlen(name);
    if (length > 32 || !PlainElementName(name, length))
        return -1;
    const char *t = text.data();
    const size_t size = text.size();
    int32_t candidate = after != 0 ? At(after).nextSibling : At(level).firstChild;
    for (; candidate != 0; candidate = At(candidate).nextSibling) {
        const size_t start = static_cast<size_t>(At(candidate).offset) + 1;
        if (start + length > size)
            return -1;
        if (std::memcmp(t + start, name, length) != 0) {
            if (namesInAnyCase)
                return -1;  // the name may stand in another case: the search by the rules takes it
            continue;
        }
        const char c = t[start + length];  // the byte after the name (the NUL at most)
        if (ElementNameByte(c) || c == '[' || c == ']')
            continue;  // the token goes on
        if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/' || c == '?' ||
            c == 0) {
            // Where the name ends as an attribute list's first token would,
            // the element's attributes can be read from here on.
            attributeElement = candidate;
            attributeNext = static_cast<int32_t>(start + length);
            attributeState = ReaderNames;
            attributeCount = 0;
        }
        return candidate;
    }
    return 0;
#else
    (void)level;
    (void)after;
    (void)name;
    return -1;
#endif
}

// The lookups of the driver ask, element after element, for the attribute
// that comes next in the start tag, written name="value" (or with single
// quotes) after one space: this path reads it here, where a literal name's
// length and its characters are known when the caller is compiled. It
// yields the attribute, kept in the store of attributes read as the full
// lookup would keep it, or null, having changed nothing, for every other
// case, which the full lookup (FindAttributeAt) then takes.
PBX_XML_INLINE const pbxxml::AttributeSpan *CXmlDocument::NextUsualAttribute(const char *name) const
{
    if (name == nullptr || currentKind != 1 || attributeElement != currentPos || attributeState != ReaderNames ||
        attributeCount >= AttributeCacheSize)
        return nullptr;
    const size_t length = std::strlen(name);
    if (!PlainAttributeName(name, length))
        return nullptr;
    const char *t = text.data();
    const size_t p = static_cast<size_t>(attributeNext) + 1;  // the name, after one space
    if (t[attributeNext] != ' ' || p + length + 1 >= text.size() || std::memcmp(t + p, name, length) != 0)
        return nullptr;
    const size_t q = p + length + 1;  // the opening quote
    const char quote = t[q];
    if (t[q - 1] != '=' || (quote != '"' && quote != '\''))
        return nullptr;
    // The first attribute of that name wins: none of those read before may
    // match (one that begins like it, in either letter case, is left to the
    // full lookup).
    for (int32_t i = 0; i < attributeCount; ++i)
        if (((t[attributeSpans[i].nameStart] ^ name[0]) & ~0x20) == 0)
            return nullptr;
    const uint16_t stops =
        (quote == '"' ? pbxxml::ClassDoubleQuoteEnd : pbxxml::ClassSingleQuoteEnd) | pbxxml::ClassAmpersand;
    size_t e = static_cast<size_t>(pbxxml::SkipToClass(t, static_cast<int32_t>(q + 1), stops));
    bool amp = false;
    while (t[e] == '&') {
        amp = true;
        e = static_cast<size_t>(pbxxml::SkipToClass(t, static_cast<int32_t>(e + 1), stops));
    }
    pbxxml::AttributeSpan &span = attributeSpans[attributeCount++];
    span.nameStart = static_cast<int32_t>(p);
    span.nameLength = static_cast<int32_t>(length);
    span.valueStart = static_cast<int32_t>(q + 1);
    span.valueEnd = static_cast<int32_t>(e - 1);
    span.plain = !amp;
    attributeNext = static_cast<int32_t>(t[e] != 0 ? e + 1 : e);
    return &span;
}

#endif
