// libFuzzer target for CXmlDocument.
//
// Every input is parsed as a document text; the element index is then
// checked record by record and against the reference index builder, the
// cursor is driven through every element and along a pseudo-random path,
// and attributes are read. A broken invariant prints what was expected and
// traps, so libFuzzer keeps the input.
//
// The references are the models in tests/support/xml_model.h, written from
// the engine's documented rules: the index builder, the cursor movers and
// the attribute lookup are compared with them step by step. Numeric
// character references convert codes 1 to 255 to the byte of that value;
// only a reference whose non-zero value gives the 16-bit code 0 is left
// open (there only bounds are checked).
#include "xml/xml_document.h"

#include "xml_model.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

#define XCHECK(cond)                                                        \
    do {                                                                    \
        if (!(cond)) {                                                      \
            std::fprintf(stderr, "xml_fuzz: invariant violated at line %d: %s\n", \
                         __LINE__, #cond);                                  \
            __builtin_trap();                                               \
        }                                                                   \
    } while (0)

using Doc = CXmlDocument;
using Rec = CXmlDocument::ElementRecord;

constexpr uint32_t kLevelMask = 0xFFFF;
constexpr uint32_t kElementFlags =
    kLevelMask | Doc::FlagFirstChild | Doc::FlagNotEnded | Doc::FlagError;
constexpr int kRandomSteps = 96;
constexpr int kMaxAttributeElements = 400;  // elements whose attributes are read per walk
constexpr int kMaxNamesPerElement = 24;  // more than the engine's attribute cache holds

// ---------------------------------------------------------------------------
// Record fields

using xmlmodel::IsBlank;
using xmlmodel::Span;

uint32_t Level(const Rec &r) { return r.flags & kLevelMask; }
int32_t StartSize(const Rec &r) { return static_cast<int32_t>(r.tagSizes & 0x3FFFFF); }
int32_t EndSize(const Rec &r) { return static_cast<int32_t>(r.tagSizes >> 22); }

// ---------------------------------------------------------------------------
// The element index


// A start tag closes an empty element when it ends with "/>" and the '/'
// follows the name directly, a blank or a quote.
bool MarkedEmpty(const std::string &t, int32_t offset, int32_t startSize) {
    const int32_t slash = offset + startSize - 2;
    if (t[slash] != '/') return false;
    int32_t nameEnd = offset + 1;
    while (!IsBlank(t[nameEnd]) && t[nameEnd] != '/' && t[nameEnd] != '>') ++nameEnd;
    const char before = t[slash - 1];
    return nameEnd == slash || IsBlank(before) || before == '"' || before == '\'';
}

void CheckRecordInText(const std::string &t, const Rec &r, const Rec &doc) {
    const int64_t L = static_cast<int64_t>(t.size());
    const int32_t start = StartSize(r);
    XCHECK(r.offset >= 0 && r.offset < L);
    XCHECK(start >= 3);
    XCHECK(r.length >= start);
    XCHECK(static_cast<int64_t>(r.offset) + r.length <= L);
    XCHECK(t[r.offset] == '<');
    XCHECK(xmlmodel::IsNameStart(static_cast<unsigned char>(t[r.offset + 1])));
    XCHECK(t[r.offset + start - 1] == '>');
    XCHECK((r.flags & ~kElementFlags) == 0);
    if (r.flags & Doc::FlagNotEnded) {
        XCHECK(EndSize(r) == 0 && r.length == start && r.firstChild == 0);
        XCHECK(!(r.flags & Doc::FlagError));  // handed on to the parent on closing
        XCHECK(doc.flags & Doc::FlagInvalid);
    } else if (EndSize(r) == 0) {
        XCHECK(r.length == start && r.firstChild == 0);
        XCHECK(MarkedEmpty(t, r.offset, start));
    } else {
        XCHECK(r.length >= start + 4);
        XCHECK(t[r.offset + r.length - 1] == '>');
        if (r.length < 1024) {  // the end-tag size field holds up to 1023
            int32_t endTag = r.offset + r.length - EndSize(r);
            XCHECK(EndSize(r) >= 4 && endTag >= r.offset + start);
            XCHECK(t[endTag] == '<' && t[endTag + 1] == '/');
        }
    }
    if (MarkedEmpty(t, r.offset, start))
        XCHECK(EndSize(r) == 0 && !(r.flags & Doc::FlagNotEnded));
    if (r.flags & Doc::FlagError) XCHECK(doc.flags & Doc::FlagInvalid);
}

// Checks the chain of children of `parent` and returns them in order.
//
// Elements closed without their end tag hand their children on to their own
// parent as following siblings, keeping their level, flags and links among
// themselves. So a chain is: the directly appended children (the parent's
// level + 1, the first flagged as first child), then possibly such handed-on
// elements, with levels that never fall and rise by one only right after an
// element closed without its end tag, at its former first child. The first
// child's prevSibling designates the last directly appended child (or the
// last of all).
void CheckChain(const Doc &doc, int32_t parent, std::vector<char> *seen,
                std::vector<int32_t> *chain) {
    const int32_t nf = doc.NextFree();
    const Rec &p = doc.Record(parent);
    const uint32_t base = parent == 0 ? 0 : Level(p) + 1;
    chain->clear();
    int32_t prev = 0;
    for (int32_t c = p.firstChild; c != 0; c = doc.Record(c).nextSibling) {
        XCHECK(c > 0 && c < nf);
        XCHECK(!(*seen)[c]);  // no cycle, no element in two chains
        (*seen)[c] = 1;
        const Rec &r = doc.Record(c);
        XCHECK(r.parent == parent);
        XCHECK(c > parent);
        if (parent != 0) {
            XCHECK(r.offset >= p.offset + StartSize(p));
            XCHECK(static_cast<int64_t>(r.offset) + r.length <=
                   static_cast<int64_t>(p.offset) + p.length - 4);
        }
        if (prev == 0) {
            XCHECK(r.flags & Doc::FlagFirstChild);
            XCHECK(Level(r) == base);
        } else {
            const Rec &pr = doc.Record(prev);
            XCHECK(c > prev);
            XCHECK(r.prevSibling == prev);
            XCHECK(r.offset >= pr.offset + pr.length);
            if (Level(r) == Level(pr) + 1) {
                XCHECK(pr.flags & Doc::FlagNotEnded);
                XCHECK(pr.firstChild == 0);
                XCHECK(r.flags & Doc::FlagFirstChild);
            } else {
                XCHECK(Level(r) == Level(pr));
                XCHECK(!(r.flags & Doc::FlagFirstChild));
            }
        }
        chain->push_back(c);
        prev = c;
        XCHECK(static_cast<int32_t>(chain->size()) < nf);
    }
    if (chain->empty()) return;
    XCHECK(doc.Record(prev).nextSibling == 0);
    const int32_t designated = doc.Record((*chain)[0]).prevSibling;
    size_t at = chain->size();
    for (size_t i = 0; i < chain->size(); ++i)
        if ((*chain)[i] == designated) at = i;
    XCHECK(at < chain->size());
    if (at + 1 < chain->size()) {
        XCHECK(Level(doc.Record(designated)) == base);
        XCHECK(Level(doc.Record((*chain)[at + 1])) > base);
    }
}


// The engine's index equals the reference builder's, field by field.
void CheckAgainstReference(const Doc &doc, const xmlmodel::Index &ix) {
    XCHECK(doc.ErrorText() == ix.errorText);
    XCHECK(doc.IsValidDocument() == ix.valid);
    XCHECK(doc.NextFree() == static_cast<int32_t>(ix.records.size()));
    for (int32_t pos = 0; pos < doc.NextFree(); ++pos) {
        const Rec &a = doc.Record(pos);
        const xmlmodel::Record &b = ix.records[static_cast<size_t>(pos)];
        XCHECK(a.offset == b.offset && a.length == b.length);
        XCHECK(a.flags == b.flags);
        XCHECK(a.parent == b.parent && a.firstChild == b.firstChild);
        XCHECK(a.nextSibling == b.nextSibling && a.prevSibling == b.prevSibling);
        // The start-tag size has 22 bits, the end-tag size 10; how larger
        // sizes are stored is the engine's choice.
        if (b.startSize < (1 << 22)) XCHECK(StartSize(a) == b.startSize);
        if (b.endSize < 1024) XCHECK(EndSize(a) == b.endSize);
    }
}

// `model` is the reference index of `text`.
void CheckIndex(const Doc &doc, const std::string &text, bool parsed, const xmlmodel::Index &model) {
    const std::string &t = doc.Text();
    XCHECK(t == text);
    const int64_t L = static_cast<int64_t>(t.size());
    const int32_t nf = doc.NextFree();
    XCHECK(nf >= 1 && nf <= doc.Capacity());
    XCHECK(doc.Capacity() >= L / 64 + 8);
    XCHECK(doc.IsValidDocument() == parsed);
    XCHECK(doc.ParentPos() == 0 && doc.CurrentPos() == 0 && doc.ChildPos() == 0 &&
           doc.CurrentKind() == 0);

    const Rec &d = doc.Record(0);
    XCHECK(d.offset == 0 && d.length == L && d.tagSizes == 0);
    XCHECK(d.parent == 0 && d.nextSibling == 0 && d.prevSibling == 0);
    XCHECK((d.flags & ~(Doc::FlagError | Doc::FlagInvalid)) == 0);
    if (d.flags & Doc::FlagError) XCHECK(d.flags & Doc::FlagInvalid);

    bool errorMarked = (d.flags & Doc::FlagError) != 0;
    for (int32_t pos = 1; pos < nf; ++pos) {
        CheckRecordInText(t, doc.Record(pos), d);
        errorMarked = errorMarked || (doc.Record(pos).flags & Doc::FlagError);
    }
    // A malformed node or a stray end tag marks the element it occurred in,
    // and the mark only moves outwards; closing an element merely reports.
    const std::string &e = doc.ErrorText();
    const std::string unterminated = " unterminated";
    if (e.rfind("Incorrect ", 0) == 0 || e.rfind("No start tag for end tag ", 0) == 0 ||
        (e.size() > unterminated.size() &&
         e.compare(e.size() - unterminated.size(), unterminated.size(), unterminated) == 0))
        XCHECK(errorMarked);
    if (e.rfind("Element '", 0) == 0 || e.rfind("End tag '", 0) == 0) XCHECK(d.flags & Doc::FlagInvalid);

    std::vector<char> seen(static_cast<size_t>(nf), 0);
    std::vector<int32_t> stack{0};
    std::vector<int32_t> chain;
    while (!stack.empty()) {
        int32_t parent = stack.back();
        stack.pop_back();
        CheckChain(doc, parent, &seen, &chain);
        stack.insert(stack.end(), chain.begin(), chain.end());
    }
    for (int32_t pos = 1; pos < nf; ++pos) XCHECK(seen[pos]);

    // Validity and the message that goes with it.
    const bool single = d.firstChild != 0 && doc.Record(d.firstChild).nextSibling == 0;
    XCHECK(parsed == (!(d.flags & Doc::FlagInvalid) && single));
    XCHECK(parsed == doc.ErrorText().empty());
    XCHECK((nf > 1) == (d.firstChild != 0));
    if (nf > 1) XCHECK(d.firstChild == 1);
    if (L == 0) {
        XCHECK(nf == 1 && d.flags == 0 && d.firstChild == 0);
        XCHECK(doc.ErrorText() == "Empty document");
    } else if (d.firstChild == 0) {
        XCHECK(doc.ErrorText() == "No root element");
    } else if (!single) {
        XCHECK(doc.ErrorText() == "Root element has sibling");
    }
    CheckAgainstReference(doc, model);
}

bool SameIndex(const Doc &a, const Doc &b) {
    if (a.NextFree() != b.NextFree() || a.ErrorText() != b.ErrorText() ||
        a.IsValidDocument() != b.IsValidDocument() || a.Text() != b.Text())
        return false;
    for (int32_t pos = 0; pos < a.NextFree(); ++pos)
        if (std::memcmp(&a.Record(pos), &b.Record(pos), sizeof(Rec)) != 0) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Cursor, driven on the document and on the model side by side

class Walker {
public:
    // `index` is the reference index of the document's text; `anyCase`
    // tells that the document matches names in any letter case.
    Walker(Doc &doc, const xmlmodel::Index &index, bool anyCase = false)
        : doc_(doc), t_(doc.Text()), model_(t_, index, anyCase) {
        XCHECK(static_cast<int32_t>(index.records.size()) == doc.NextFree());
    }

    bool FindElement(const char *name) {
        const xmlmodel::Cursor before = model_.At();
        const bool expected = model_.FindElement(name);
        const bool got = doc_.FindElement(name);
        XCHECK(got == expected);
        CheckCursor();
        const xmlmodel::Cursor &m = model_.At();
        if (got) {
            XCHECK(m.child == 0 && m.kind == 1 && m.current != 0);
            XCHECK(m.parent == doc_.Record(m.current).parent);
        } else {
            XCHECK(m == before);
        }
        return got;
    }

    bool FindChildElement(const char *name) {
        const bool expected = model_.FindChildElement(name);
        const bool got = doc_.FindChildElement(name);
        XCHECK(got == expected);
        CheckCursor();
        const xmlmodel::Cursor &m = model_.At();
        if (got) {
            XCHECK(m.child != 0 && doc_.Record(m.child).parent == m.current);
            XCHECK(m.parent == doc_.Record(m.current).parent);
        }
        return got;
    }

    bool EnterElement() {
        const bool expected = model_.EnterElement();
        const bool got = doc_.EnterElement();
        XCHECK(got == expected);
        CheckCursor();
        return got;
    }

    bool LeaveElement() {
        const bool expected = model_.LeaveElement();
        const bool got = doc_.LeaveElement();
        XCHECK(got == expected);
        CheckCursor();
        return got;
    }

    std::string GetAttribute(const char *name) {
        std::string got = doc_.GetAttribute(name);
        CheckCursor();  // reading never moves the cursor
        const std::string_view view = doc_.GetAttributeView(name);
        XCHECK(view == got);
        CheckCursor();
        Span range;
        if (!model_.AttributeAt(name, &range)) {
            XCHECK(got.empty());
            return got;
        }
        const Rec &r = doc_.Record(model_.At().current);
        XCHECK(static_cast<int64_t>(got.size()) <= static_cast<int64_t>(t_.size()) - r.offset);
        XCHECK(static_cast<int64_t>(got.size()) <= range.end - range.start + 1);
        if (range.end < r.offset + StartSize(r)) XCHECK(static_cast<int32_t>(got.size()) <= StartSize(r));
        std::string expected;
        if (model_.GetAttribute(name, &expected)) XCHECK(got == expected);
        return got;
    }

    void ReadAttributes() {
        const int32_t current = model_.At().current;
        if (current == 0 || attributeElements_ >= kMaxAttributeElements) return;
        ++attributeElements_;
        const std::vector<std::string> names =
            xmlmodel::AttributeNames(t_, doc_.Record(current).offset, kMaxNamesPerElement);
        if (!names.empty()) GetAttribute(names.back().c_str());  // a late one first
        for (const std::string &n : names) {
            GetAttribute(n.c_str());
            std::string suffixed = n + "[1]";
            GetAttribute(suffixed.c_str());
        }
        static const char *const kFixed[] = {"Field", "Value", "Type", "Command", "a", ""};
        for (const char *n : kFixed) GetAttribute(n);
        GetAttribute(nullptr);
    }

    // Depth first through every element, the cursor itself holding the path.
    void WalkAll() {
        std::vector<char> visited(static_cast<size_t>(doc_.NextFree()), 0);
        int32_t count = 0;
        auto visit = [&]() {
            const int32_t current = model_.At().current;
            XCHECK(current > 0 && !visited[current]);
            visited[current] = 1;
            ++count;
            ReadAttributes();
        };
        int depth = 0;
        while (FindElement(nullptr)) {
            XCHECK(doc_.Record(model_.At().current).parent == 0);
            visit();
            for (;;) {
                if (FindChildElement(nullptr)) {
                    XCHECK(EnterElement());
                    ++depth;
                    visit();
                    continue;
                }
                if (depth == 0) break;
                XCHECK(LeaveElement());
                --depth;
            }
        }
        XCHECK(count == doc_.NextFree() - 1);
    }

    // What a message handler does: Msg, its Command and Sequence, the Data.
    // Right after a parse, entering and leaving a found child always work.
    void WalkMessage(bool afterParse) {
        FindElement("Msg");
        GetAttribute("Command");
        GetAttribute("Sequence");
        for (int32_t n = 0; n < doc_.NextFree() && FindChildElement("Data"); ++n) {
            bool entered = EnterElement();
            GetAttribute("Field");
            GetAttribute("Value");
            bool left = LeaveElement();
            if (afterParse) XCHECK(entered && left);
        }
    }

    void WalkRandom(uint64_t seed) {
        std::vector<std::string> pool;
        for (int32_t pos = 1; pos < doc_.NextFree() && pos <= 6; ++pos) {
            pool.push_back(xmlmodel::TextOf(t_, xmlmodel::NameToken(t_, doc_.Record(pos).offset + 1)));
            std::vector<std::string> attrs = xmlmodel::AttributeNames(t_, doc_.Record(pos).offset, 2);
            pool.insert(pool.end(), attrs.begin(), attrs.end());
        }
        static const char *const kFixed[] = {"Msg", "Data", "Data[1]", "a", "", "Field"};
        pool.insert(pool.end(), std::begin(kFixed), std::end(kFixed));
        uint64_t x = seed | 1;
        for (int step = 0; step < kRandomSteps; ++step) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            size_t pick = static_cast<size_t>((x >> 8) % (pool.size() + 1));
            const char *name = pick == pool.size() ? nullptr : pool[pick].c_str();
            switch (x % 6) {
            case 0: FindElement(name); break;
            case 1: FindChildElement(name); break;
            case 2: EnterElement(); break;
            case 3: LeaveElement(); break;
            default: GetAttribute(name); break;
            }
        }
    }

private:
    void CheckCursor() const {
        const xmlmodel::Cursor &m = model_.At();
        XCHECK(doc_.ParentPos() == m.parent);
        XCHECK(doc_.CurrentPos() == m.current);
        XCHECK(doc_.ChildPos() == m.child);
        XCHECK(doc_.CurrentKind() == m.kind);
        XCHECK(m.parent >= 0 && m.parent < doc_.NextFree());
        XCHECK(m.current >= 0 && m.current < doc_.NextFree());
        XCHECK(m.child >= 0 && m.child < doc_.NextFree());
        XCHECK(m.kind == (m.current != 0 ? 1 : 0));
    }

    Doc &doc_;
    const std::string &t_;
    xmlmodel::Navigator model_;
    int attributeElements_ = 0;
};

uint64_t Hash(const uint8_t *data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

void CheckNewDocument(const Doc &doc) {
    XCHECK(doc.Capacity() == 8 && doc.NextFree() == 1);
    XCHECK(doc.ErrorText() == "Empty document");
    XCHECK(!doc.IsValidDocument());
    XCHECK(doc.ParentPos() == 0 && doc.CurrentPos() == 0 && doc.ChildPos() == 0 &&
           doc.CurrentKind() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Once per start: a document whose index spreads over two blocks, which the
// small fuzzed inputs never reach.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string big = "<r>";
    for (int i = 0; i < Doc::BlockSize + 4000; ++i) big += i % 97 == 0 ? "<e a='1'><f/></e>" : "<e/>";
    big += "<open></r>";
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(big.data()), big.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> buffer(data, data + size);
    buffer.push_back('\0');
    const std::string text(buffer.data());  // the engine reads up to the first NUL
    const uint64_t hash = Hash(data, size);

    const xmlmodel::Index model = xmlmodel::BuildIndex(text);
    Doc doc;
    CheckNewDocument(doc);
    const bool parsed = doc.Parse(buffer.data());
    CheckIndex(doc, text, parsed, model);
    XCHECK(doc.Capacity() == xmlmodel::Capacity(static_cast<int64_t>(text.size()), doc.NextFree() - 1));

    // A document used before must index the text exactly as a new one does.
    if (hash % 4 != 0) {
        Doc reused;
        std::string before;
        switch (hash % 4) {
        case 1: before = text.substr(0, text.size() / 2); break;
        case 2: before = text + text + text; break;
        default:
            before = "<Msg Command=\"callInfo\" Sequence=\"7\"><Data Field=\"exten\" "
                     "Value=\"101\" Type=\"String\"/><Data/><a><b></a>\n";
            break;
        }
        reused.Parse(before.c_str());
        const xmlmodel::Index beforeModel = xmlmodel::BuildIndex(before);
        {
            Walker w(reused, beforeModel);  // leaves a cursor and read attributes behind
            w.WalkMessage(true);
            w.WalkRandom(hash >> 3);
        }
        const int32_t capacityBefore = reused.Capacity();
        XCHECK(reused.Parse(buffer.data()) == parsed);
        XCHECK(reused.Capacity() >= capacityBefore);
        CheckIndex(reused, text, parsed, model);
        XCHECK(SameIndex(doc, reused));
        Walker w(reused, model);
        w.WalkRandom(hash >> 5);
        w.WalkMessage(false);
    }

    {
        Walker w(doc, model);
        w.WalkMessage(true);
    }
    // Parsing the same text again in the same document gives the same index.
    XCHECK(doc.Parse(buffer.data()) == parsed);
    CheckIndex(doc, text, parsed, model);
    {
        Walker w(doc, model);
        w.WalkAll();
    }
    XCHECK(doc.Parse(buffer.data()) == parsed);
    {
        Walker w(doc, model);
        w.WalkRandom(hash);
    }

    // Names matched in any letter case, as the driver reads its messages.
    {
        const xmlmodel::Index anyCaseModel = xmlmodel::BuildIndex(text, true);
        Doc anyCase;
        anyCase.MatchNamesInAnyCase(true);
        const bool anyCaseParsed = anyCase.Parse(buffer.data());
        CheckIndex(anyCase, text, anyCaseParsed, anyCaseModel);
        {
            Walker w(anyCase, anyCaseModel, true);
            w.WalkMessage(true);
            w.WalkRandom(hash >> 7);
        }
        XCHECK(anyCase.Parse(buffer.data()) == anyCaseParsed);
        Walker w(anyCase, anyCaseModel, true);
        w.WalkAll();
    }
    return 0;
}
