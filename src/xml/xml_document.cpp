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
// with it (with `anyCase`, ASCII letters in either case) and ends there or
// goes on with ' ', '=', '/', '[' or ']'. Both names are read in place: the
// text does not change during a parse.
PBX_XML_INLINE bool OpenNameMatches(const char *text, const NodeScan &open, const char *name, int32_t length,
                                    bool anyCase)
{
    if (open.nameLength < length)
        return false;
    const char *openName = text + open.nameStart;
    if (std::memcmp(openName, name, length) != 0) {
        if (!anyCase)
            return false;
        for (int32_t i = 0; i < length; ++i)
            if (!pbxxml::SameLetterInAnyCase(openName[i], name[i]))
                return false;
    }
    return open.nameLength == length ||
           pbxxml::HasClass(static_cast<unsigned char>(openName[length]), pbxxml::ClassNameFollow);
}

pbxxml::MessageArg OpenName(const char *text, const NodeScan &open)
{
    return pbxxml::MessageArg(text + open.nameStart, static_cast<size_t>(open.nameLength));
}

}  // namespace

// ------------------------------------------------------------ Lifecycle

CXmlDocument::CXmlDocument()
    : parentPos(0), currentPos(0), childPos(0), nextFree(0), currentKind(0), blocks(nullptr),
      capacity(0), blockSlots(0), firstBlock(nullptr), attributeSpans(),
      attributeElement(0), attributeNext(0), attributeState(0), attributeCount(0), namesInAnyCase(false)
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

// The tree is built from the node stream in steps, one a kind of node: the
// start-tag step creates an element and, unless it is empty, opens it; the
// end-tag step closes the open element whose name the end tag matches,
// with those still open inside it; the error step marks the element the
// error occurred in; the end-of-text step closes what is still open. The
// open elements are tracked on openStack, never by recursion.

// What ScanElements keeps from node to node.
struct CXmlDocument::TreeBuild {
    ScanCursor &cursor;
    NodeScan *open;       // openStack's entries: the open start tags, innermost last, then the scratch entry
    int32_t room;         // openStack's size
    int32_t parentLevel;  // the level of the scan's parent (0 for the document record)
    int32_t container;    // the innermost open element, the scan's parent while none is open
    int32_t depth;        // open elements
    int32_t first;        // the first element created, 0 while none
};

// The entry into which the next node is scanned, above the open ones; a
// full stack grows to 2n + 6 entries.
PBX_XML_INLINE NodeScan &CXmlDocument::ScratchEntry(TreeBuild &build)
{
    if (build.depth == build.room) {
        openStack.resize(2 * openStack.size() + StackStart);
        build.open = openStack.data();
        build.room = static_cast<int32_t>(openStack.size());
    }
    return build.open[build.depth];
}

// A parse error while `build.container` is the innermost open element.
PBX_XML_INLINE void CXmlDocument::MarkError(const TreeBuild &build)
{
    At(0).flags |= FlagInvalid;
    At(build.container).flags |= FlagError;
}

// Links `position` as the last child of `owner`; the first child's
// prevSibling designates the last.
PBX_XML_INLINE void CXmlDocument::AppendChild(int32_t owner, int32_t position)
{
    ElementRecord &element = At(position);
    ElementRecord &parent = At(owner);
    if (parent.firstChild == 0) {
        parent.firstChild = position;
        element.prevSibling = position;
        element.flags = FlagFirstChild;
    } else {
        ElementRecord &firstChild = At(parent.firstChild);
        At(firstChild.prevSibling).nextSibling = position;
        element.prevSibling = firstChild.prevSibling;
        firstChild.prevSibling = position;
        element.flags = 0;
    }
}

// A start tag: a new element, the last child of the container. An empty
// one is complete; any other stays open, on the stack, as the container.
PBX_XML_INLINE void CXmlDocument::TakeStartTag(TreeBuild &build, const NodeScan &node)
{
    if (nextFree == capacity)
        GrowIndex(0);
    const int32_t position = nextFree++;
    if (build.first == 0)
        build.first = position;
    AppendChild(build.container, position);
    ElementRecord &element = At(position);
    element.parent = build.container;
    element.nextSibling = 0;
    element.firstChild = 0;
    element.flags |= LevelBits(build.depth + build.parentLevel);
    element.offset = node.offset;
    element.tagSizes = StartSize(node.length);
    if (node.flags & pbxxml::FlagEmptyTag) {
        element.length = node.length;
    } else {
        ++build.depth;
        build.container = position;
    }
}

// Closes the open elements above `keepDepth` without their end tags,
// innermost first: each takes the length of its start tag, and its children
// become its following siblings.
PBX_XML_INLINE void CXmlDocument::CloseOpenElements(TreeBuild &build, int32_t keepDepth)
{
    At(0).flags |= FlagInvalid;
    while (build.depth > keepDepth) {
        const int32_t r = build.container;
        ElementRecord &closed = At(r);
        closed.length = build.open[build.depth - 1].length;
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
        --build.depth;
        build.container = closed.parent;
    }
}

// The end tag's place on the open stack: the innermost open element whose
// name it matches (its position in `match`), or -1 for none.
PBX_XML_INLINE int32_t CXmlDocument::OpenLevelOfEndTag(const TreeBuild &build, int32_t &match) const
{
    const ScanCursor &cursor = build.cursor;
    const char *name = cursor.text + cursor.start;
    const int32_t length = cursor.end - cursor.start + 1;
    match = build.container;
    int32_t level = build.depth - 1;
    while (level >= 0 && !OpenNameMatches(cursor.text, build.open[level], name, length, namesInAnyCase)) {
        match = At(match).parent;
        --level;
    }
    return level;
}

// An end tag closes the innermost open element it matches, and any still
// open inside that one without their end tags. One that matches no open
// element is an error and otherwise ignored.
PBX_XML_INLINE void CXmlDocument::TakeEndTag(TreeBuild &build, const NodeScan &node)
{
    const ScanCursor &cursor = build.cursor;
    int32_t match;
    const int32_t level = OpenLevelOfEndTag(build, match);
    if (level < 0) {
        MarkError(build);
        if (errorText.empty())
            errorText = pbxxml::FormatMessage("No start tag for end tag '%s' at offset %d",
                                              {pbxxml::RangeText(cursor), node.offset});
        return;
    }
    ElementRecord &matched = At(match);
    matched.length = node.offset + node.length - matched.offset;
    matched.tagSizes = (matched.tagSizes & StartSizeMask) | EndSizeBits(node.length);
    if (level != build.depth - 1) {
        if (errorText.empty()) {
            const NodeScan &innermost = build.open[build.depth - 1];
            errorText = pbxxml::FormatMessage(
                "End tag '%s' at offset %d does not match start tag '%s' at offset %d",
                {pbxxml::RangeText(cursor), cursor.start - 1, OpenName(cursor.text, innermost), innermost.offset});
        }
        CloseOpenElements(build, level + 1);
    }
    build.depth = level;
    build.container = matched.parent;
}

// An error node: its message is kept when it is the first.
PBX_XML_INLINE void CXmlDocument::TakeError(TreeBuild &build, const NodeScan &node)
{
    MarkError(build);
    if (errorText.empty())
        errorText = node.text;
}

// The end of the text closes every element still open.
PBX_XML_INLINE void CXmlDocument::TakeEndOfText(TreeBuild &build)
{
    if (build.depth == 0)
        return;
    if (errorText.empty()) {
        const NodeScan &innermost = build.open[build.depth - 1];
        errorText = pbxxml::FormatMessage("Element '%s' at offset %d not ended",
                                          {OpenName(build.cursor.text, innermost), innermost.offset});
    }
    CloseOpenElements(build, 0);
}

// Builds the elements below `parent` from the nodes of the text and
// returns the first element created (0 if none), in a single forward pass.
int32_t CXmlDocument::ScanElements(int32_t parent, ScanCursor &cursor)
{
    if (openStack.size() < static_cast<size_t>(StackStart))
        openStack.resize(StackStart);
    const int32_t parentLevel = parent != 0 ? static_cast<int32_t>(At(parent).flags & LevelMask) : 0;
    TreeBuild build{cursor, openStack.data(), static_cast<int32_t>(openStack.size()), parentLevel, parent, 0, 0};
    for (;;) {
        NodeScan &node = ScratchEntry(build);
        switch (pbxxml::scan::ScanNodeFast(cursor, node, false)) {
        case pbxxml::KindStartTag:
            TakeStartTag(build, node);
            break;
        case pbxxml::KindEndTag:
            TakeEndTag(build, node);
            break;
        case pbxxml::KindError:
            TakeError(build, node);
            break;
        case pbxxml::KindEndOfText:
            TakeEndOfText(build);
            return build.first;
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
        if (pbxxml::ElementNameMatches(t, At(candidate).offset + 1, name, end, namesInAnyCase)) {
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
