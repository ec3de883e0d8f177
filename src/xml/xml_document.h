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
// obtained. Parse() and GetAttribute() let std::bad_alloc from the standard
// allocator pass to their caller; the driver's C entry point catches it, so
// it never crosses the host boundary. After such a failure the document
// keeps every block it owns and may be destroyed or parsed again; its
// index is not to be read until a Parse() has returned.
//
// Texts are limited to lengths below 2 GiB (offsets are 32-bit).
#ifndef PBX_XML_DOCUMENT_H
#define PBX_XML_DOCUMENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace pbxxml {
struct ScanCursor;
struct NodeScan;
struct AttributeSpan;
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
    // text), rebuilds the index and leaves nothing selected. Returns true
    // when the document is well formed.
    bool Parse(const char *text);

    // Cursor movers: true when the cursor moved; false leaves it unchanged.
    // A NULL or empty name matches any element.
    bool FindElement(const char *name = nullptr);
    bool FindChildElement(const char *name = nullptr);
    bool EnterElement();
    bool LeaveElement();

    // The decoded value of an attribute of the current element; an empty
    // text when nothing is current, the name is NULL or it is absent.
    std::string GetAttribute(const char *name) const;

    // Empty, or the error message of the last parse.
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
    int32_t ScanElements(int32_t parent, pbxxml::ScanCursor &cursor);
    void CloseOpenElements(int32_t keepDepth, int32_t &depth, int32_t &container);
    int32_t SeekElement(int32_t level, int32_t after, const char *name) const;
    std::string GetAttributeAt(int32_t position, const char *name) const;
    void SetCursor(int32_t parent, int32_t current, int32_t child);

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
    // being scanned into. Kept across parses so that its entries keep the
    // storage of their names.
    std::vector<pbxxml::NodeScan> openStack;

    // The attribute reader of the element whose attributes were read last
    // (attributeElement, 0 for none) and the first AttributeCacheSize
    // attributes it has yielded.
    static constexpr size_t AttributeCacheSize = 16;
    mutable std::vector<pbxxml::AttributeSpan> attributeSpans;
    mutable int32_t attributeElement;
    mutable int32_t attributeNext;
    mutable int32_t attributeState;
};

#endif
