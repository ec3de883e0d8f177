// CXmlDocument: the element index and the cursor over it.
#include "xml/xml_document.h"

#include "xml_scan.h"

#include <algorithm>
#include <cassert>
#include <cstring>

using pbxxml::NodeScan;
using pbxxml::ScanCursor;

namespace {

constexpr uint32_t LevelMask = 0xFFFF;
constexpr uint32_t StartSizeMask = 0x3FFFFF;  // bits 0-21 of tagSizes
constexpr uint32_t EndSizeMax = 0x3FF;        // bits 22-31 of tagSizes
constexpr int32_t StackStart = 6;

// Sizes and levels too large for their bits are stored as the largest
// value that fits; nothing in the driver reads them.
uint32_t StartSize(int32_t length)
{
    return std::min(static_cast<uint32_t>(length), StartSizeMask);
}

uint32_t EndSizeBits(int32_t length)
{
    return std::min(static_cast<uint32_t>(length), EndSizeMax) << 22;
}

uint32_t LevelBits(int32_t level)
{
    return std::min(static_cast<uint32_t>(level), LevelMask);
}

// The name of an open start tag matches an end tag's name when it begins
// with it and ends there or goes on with ' ', '=', '/', '[' or ']'. Both
// names are read in place: the text does not change during a parse.
bool OpenNameMatches(const char *text, const NodeScan &open, const char *name, int32_t length)
{
    if (open.nameLength < length || std::memcmp(text + open.nameStart, name, length) != 0)
        return false;
    return open.nameLength == length ||
           pbxxml::HasClass(static_cast<unsigned char>(text[open.nameStart + length]),
                            pbxxml::ClassNameFollow);
}

// The length of the one of `names` (ended by a null) that the name
// [name, name + length) begins with as its whole first token, in any
// letter case (the token ends at a byte that ends a name token, a quote or
// the name's end), or 0; *listed is that name.
int32_t ListedFirstToken(const char *name, int32_t length, const char *const *names, const char **listed)
{
    for (; *names != nullptr; ++names) {
        const int32_t n = static_cast<int32_t>(std::strlen(*names));
        if (n > length || (n < length && !pbxxml::HasClass(static_cast<unsigned char>(name[n]), pbxxml::ClassTokenEnd) &&
                                           name[n] != '"' && name[n] != '\''))
            continue;
        int32_t i = 0;
        while (i < n && pbxxml::SameLetterInAnyCase(name[i], (*names)[i]))
            ++i;
        if (i == n) {
            *listed = *names;
            return n;
        }
    }
    return 0;
}

// OpenNameMatches with the first token of either name written as listed in
// `names` where it is one of them in any case.
bool OpenNameMatchesAnyCase(const char *text, const NodeScan &open, const char *name, int32_t length,
                            const char *const *names)
{
    const char *openName = text + open.nameStart;
    if (open.nameLength < length)
        return false;
    const char *openListed = nullptr;
    const char *endListed = nullptr;
    const int32_t openToken = ListedFirstToken(openName, open.nameLength, names, &openListed);
    const int32_t endToken = ListedFirstToken(name, length, names, &endListed);
    for (int32_t i = 0; i < length; ++i) {
        const char a = i < openToken ? openListed[i] : openName[i];
        const char b = i < endToken ? endListed[i] : name[i];
        if (a != b)
            return false;
    }
    return open.nameLength == length ||
           pbxxml::HasClass(static_cast<unsigned char>(openName[length]), pbxxml::ClassNameFollow);
}

}  // namespace

// Whether the end tag's name closes the open start tag: OpenNameMatches;
// with names in any case, the same with either's first token written as
// listed (a name that begins the other one exactly may then fail, where
// only one of them is listed).
bool CXmlDocument::EndNameMatches(const char *t, const NodeScan &open, const char *name, int32_t length) const
{
    if (OpenNameMatches(t, open, name, length))
        return anyCaseNames == nullptr || open.nameLength == length ||
               OpenNameMatchesAnyCase(t, open, name, length, anyCaseNames);
    return anyCaseNames != nullptr && OpenNameMatchesAnyCase(t, open, name, length, anyCaseNames);
}

namespace {

pbxxml::MessageArg OpenName(const char *text, const NodeScan &open)
{
    return pbxxml::MessageArg(text + open.nameStart, static_cast<size_t>(open.nameLength));
}

}  // namespace

// ------------------------------------------------------------ Lifecycle

CXmlDocument::CXmlDocument()
    : parentPos(0), currentPos(0), childPos(0), nextFree(0), currentKind(0), blocks(nullptr),
      capacity(0), blockSlots(0), firstBlock(nullptr), attributeSpans(),
      attributeElement(0), attributeNext(0), attributeState(0), attributeCount(0), anyCaseNames(nullptr)
{
    Parse(nullptr);
}

CXmlDocument::~CXmlDocument()
{
    for (int32_t i = 0; i < blockSlots; ++i)
        delete[] blocks[i];
    delete[] blocks;
}

bool CXmlDocument::Parse(const char *source)
{
    if (source != nullptr)
        text.assign(source);
    else
        text.clear();
    errorText.clear();
    attributeElement = 0;
    return BuildIndex();
}

const std::string &CXmlDocument::ErrorText() const { return errorText; }
const std::string &CXmlDocument::Text() const { return text; }

const CXmlDocument::ElementRecord &CXmlDocument::Record(int32_t position) const
{
    assert(position >= 0 && position < nextFree);
    return At(position);
}

int32_t CXmlDocument::NextFree() const { return nextFree; }
int32_t CXmlDocument::Capacity() const { return capacity; }
int32_t CXmlDocument::ParentPos() const { return parentPos; }
int32_t CXmlDocument::CurrentPos() const { return currentPos; }
int32_t CXmlDocument::ChildPos() const { return childPos; }
int32_t CXmlDocument::CurrentKind() const { return currentKind; }

bool CXmlDocument::IsValidDocument() const
{
    if (capacity == 0)
        return false;
    const ElementRecord &document = At(0);
    return (document.flags & FlagInvalid) == 0 && document.firstChild != 0 &&
           At(document.firstChild).nextSibling == 0;
}

// ----------------------------------------------------------- Index growth

// Grows the index to `target` records (0: by half of the records in use),
// adding at most one block beyond the current last one. Full blocks never
// move; the partly filled last block is copied into its larger successor.
// Each allocation happens before anything it replaces is released.
void CXmlDocument::GrowIndex(int32_t target)
{
    if (target == 0)
        target = nextFree + nextFree / 2;
    if (capacity >= target)
        return;
    const int32_t oldLast = capacity != 0 ? (capacity - 1) / BlockSize : 0;
    int32_t newLast = (target - 1) / BlockSize;
    if (newLast > oldLast + 1) {
        newLast = oldLast + 1;
        target = (oldLast + 2) * BlockSize;
    }
    if (blockSlots <= newLast) {
        const int32_t slots = 2 * newLast + 4;
        ElementRecord **table = new ElementRecord *[slots]();
        const int32_t inUse = capacity != 0 ? (capacity - 1) / BlockSize + 1 : 0;
        std::copy(blocks, blocks + inUse, table);
        delete[] blocks;
        blocks = table;
        blockSlots = slots;
    }
    const int32_t used = capacity - oldLast * BlockSize;
    if (newLast > oldLast && used < BlockSize) {
        ElementRecord *full = new ElementRecord[BlockSize];
        if (used > 0) {
            std::memcpy(full, blocks[oldLast], used * sizeof(ElementRecord));
            delete[] blocks[oldLast];
        }
        blocks[oldLast] = full;
        firstBlock = blocks[0];
    }
    ElementRecord *block = new ElementRecord[target - newLast * BlockSize];
    if (newLast == oldLast && used > 0) {
        std::memcpy(block, blocks[oldLast], used * sizeof(ElementRecord));
        delete[] blocks[oldLast];
    }
    blocks[newLast] = block;
    firstBlock = blocks[0];
    capacity = target;
}

// ----------------------------------------------------------- Index builder

bool CXmlDocument::BuildIndex()
{
    SetCursor(0, 0, 0);
    nextFree = 1;
    const int32_t length = static_cast<int32_t>(text.size());
    GrowIndex(length / 64 + 8);
    At(0) = ElementRecord{};
    if (length == 0) {
        errorText = "Empty document";
    } else {
        ScanCursor cursor{0, -1, 0, text.c_str(), length + 1};
        const int32_t first = ScanElements(0, cursor);
        At(0).length = length;
        if (first == 0) {
            errorText = "No root element";
        } else {
            At(0).firstChild = first;
            if (At(first).nextSibling != 0)
                errorText = "Root element has sibling";
        }
    }
    SetCursor(0, 0, 0);
    return IsValidDocument();
}

// Closes the open elements above `keepDepth` without their end tags,
// innermost first: each takes the length of its start tag, and its children
// become its following siblings.
void CXmlDocument::CloseOpenElements(int32_t keepDepth, int32_t &depth, int32_t &container)
{
    At(0).flags |= FlagInvalid;
    while (depth > keepDepth) {
        const int32_t r = container;
        ElementRecord &closed = At(r);
        closed.length = openStack[depth - 1].length;
        closed.tagSizes &= StartSizeMask;
        closed.flags |= FlagNotEnded;
        if (closed.flags & FlagError) {
            closed.flags &= ~FlagError;
            At(closed.parent).flags |= FlagError;
        }
        if (closed.firstChild != 0) {
            for (int32_t c = closed.firstChild; c != 0; c = At(c).nextSibling)
                At(c).parent = closed.parent;
            At(closed.firstChild).prevSibling = r;
            closed.nextSibling = closed.firstChild;
            closed.firstChild = 0;
        }
        --depth;
        container = closed.parent;
    }
}

// Builds the elements below `parent` from the nodes of the text and
// returns the first element created (0 if none). A single forward pass; the
// open elements are tracked on openStack, never by recursion.
int32_t CXmlDocument::ScanElements(int32_t parent, ScanCursor &cursor)
{
    if (openStack.size() < static_cast<size_t>(StackStart))
        openStack.resize(StackStart);
    NodeScan *open = openStack.data();
    int32_t room = static_cast<int32_t>(openStack.size());
    const int32_t parentLevel = parent != 0 ? static_cast<int32_t>(At(parent).flags & LevelMask) : 0;
    int32_t container = parent;
    int32_t depth = 0;
    int32_t first = 0;
    for (;;) {
        if (depth == room) {
            openStack.resize(2 * openStack.size() + StackStart);
            open = openStack.data();
            room = static_cast<int32_t>(openStack.size());
        }
        NodeScan &node = open[depth];
        switch (pbxxml::scan::ScanNodeFast(cursor, node, false)) {
        case pbxxml::KindStartTag: {
            if (nextFree == capacity)
                GrowIndex(0);
            const int32_t position = nextFree++;
            if (first == 0)
                first = position;
            ElementRecord &element = At(position);
            ElementRecord &owner = At(container);
            if (owner.firstChild == 0) {
                owner.firstChild = position;
                element.prevSibling = position;
                element.flags = FlagFirstChild;
            } else {
                ElementRecord &firstChild = At(owner.firstChild);
                At(firstChild.prevSibling).nextSibling = position;
                element.prevSibling = firstChild.prevSibling;
                firstChild.prevSibling = position;
                element.flags = 0;
            }
            element.parent = container;
            element.nextSibling = 0;
            element.firstChild = 0;
            element.flags |= LevelBits(depth + parentLevel);
            element.offset = node.offset;
            element.tagSizes = StartSize(node.length);
            if (node.flags & pbxxml::FlagEmptyTag) {
                element.length = node.length;
            } else {
                ++depth;
                container = position;
            }
            break;
        }
        case pbxxml::KindEndTag: {
            const char *name = cursor.text + cursor.start;
            const int32_t nameLength = cursor.end - cursor.start + 1;
            int32_t match = container;
            int32_t level = depth - 1;
            while (level >= 0 && !EndNameMatches(cursor.text, open[level], name, nameLength)) {
                match = At(match).parent;
                --level;
            }
            if (level < 0) {
                At(0).flags |= FlagInvalid;
                At(container).flags |= FlagError;
                if (errorText.empty())
                    errorText = pbxxml::FormatMessage(
                        "No start tag for end tag '%s' at offset %d",
                        {pbxxml::RangeText(cursor), node.offset});
                break;
            }
            ElementRecord &matched = At(match);
            matched.length = node.offset + node.length - matched.offset;
            matched.tagSizes = (matched.tagSizes & StartSizeMask) | EndSizeBits(node.length);
            if (level != depth - 1) {
                if (errorText.empty()) {
                    const NodeScan &innermost = open[depth - 1];
                    errorText = pbxxml::FormatMessage(
                        "End tag '%s' at offset %d does not match start tag '%s' at offset %d",
                        {pbxxml::RangeText(cursor), cursor.start - 1,
                         OpenName(cursor.text, innermost), innermost.offset});
                }
                CloseOpenElements(level + 1, depth, container);
            }
            depth = level;
            container = matched.parent;
            break;
        }
        case pbxxml::KindError:
            At(0).flags |= FlagInvalid;
            At(container).flags |= FlagError;
            if (errorText.empty())
                errorText = node.text;
            break;
        case pbxxml::KindEndOfText:
            if (depth > 0) {
                if (errorText.empty()) {
                    const NodeScan &innermost = open[depth - 1];
                    errorText = pbxxml::FormatMessage(
                        "Element '%s' at offset %d not ended",
                        {OpenName(cursor.text, innermost), innermost.offset});
                }
                CloseOpenElements(0, depth, container);
            }
            return first;
        default:
            break;  // text, whitespace, CDATA, processing instructions, comments, declarations
        }
    }
}

// ------------------------------------------------------------- Navigation

int32_t CXmlDocument::SeekElement(int32_t level, int32_t after, const char *name) const
{
    int32_t candidate = after != 0 ? At(after).nextSibling : At(level).firstChild;
    if (name == nullptr || name[0] == 0)
        return candidate;
    const char *t = text.c_str();
    for (; candidate != 0; candidate = At(candidate).nextSibling) {
        int32_t end;
        if (pbxxml::ElementNameMatches(t, At(candidate).offset + 1, name, end, anyCaseNames != nullptr)) {
            // Where the name ends as an attribute list's first token would,
            // the element's attributes can be read from here on.
            if (pbxxml::HasClass(static_cast<unsigned char>(t[end]), pbxxml::ClassAttrNameEnd)) {
                attributeElement = candidate;
                attributeNext = end;
                attributeState = pbxxml::AttributeReader::Names;
                attributeCount = 0;
            }
            return candidate;
        }
    }
    return 0;
}

bool CXmlDocument::FindElementByRules(const char *name)
{
    if (capacity == 0)
        return false;
    const int32_t found = SeekElement(parentPos, currentPos, name);
    if (found == 0)
        return false;
    SetCursor(At(found).parent, found, 0);
    return true;
}

bool CXmlDocument::FindChildElementByRules(const char *name)
{
    if (currentPos == 0)
        FindElement(nullptr);
    const int32_t child = SeekElement(currentPos, childPos, name);
    if (child == 0)
        return false;
    const int32_t current = At(child).parent;
    SetCursor(At(current).parent, current, child);
    return true;
}
