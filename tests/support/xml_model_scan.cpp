// The building side of the XML model: the node scanner's rules applied one
// character at a time, and the element index built from its nodes.
#include "xml_model.h"

#include <algorithm>

namespace xmlmodel {

namespace {

// Lies outside the values of Kind. If the text ends while it holds, as after a lone '<', EndOfText
// words the error with the plain "tag".
constexpr int32_t kUndetermined = 1000;  // no kind yet

// The pattern with its %s replaced by `s` and its %d by `d`.
std::string Format(const char *pattern, const std::string &s, long d)
{
    // Inserted text is not searched again, so a '%' in an element's name comes out unchanged.
    std::string out;
    for (const char *p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += s;
            ++p;
        } else if (p[0] == '%' && p[1] == 'd') {
            out += std::to_string(d);
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// The modes count while no terminator is set; once there is one, ScanNode sends the characters to
// Terminated instead.
enum Mode { NoMode, LeadingSpace, AfterLt, AfterBang, AfterBangDash, AfterBangBracket, InDoctype };

// What the scan of one node keeps while it goes.
struct ScanState {
    int32_t kind = kUndetermined;
    Mode mode = NoMode;
    // Stays set to the end of the node once <!D is read, while the mode and the terminator change
    // with the markup inside.
    bool inDoctype = false;
    bool inDouble = false;
    bool inSingle = false;
    std::string terminator;
    bool collecting = false;  // a name is being collected
    int32_t nameStart = 0;
    int last = -1;  // the characters remembered in a start tag; -1: none
    int beforeLast = -1;
    int32_t end = 0;
};

bool EmptyMarkBefore(int c)
{
    // A '/' before '>' marks an empty element when it follows the name, a blank or a quote. In <a
    // b=c/> it follows c and belongs to the value, which is how ReadTagToken reads it too.
    return c == -1 || IsBlank(static_cast<char>(c)) || c == '\'' || c == '"';
}

// What the end of the text makes of the node: text and whitespace are
// complete, anything else an error named after what was open.
void EndOfText(ScanState &s, Node &node, int32_t lastOffset)
{
    s.end = lastOffset;
    if (s.kind == KindText || s.kind == KindWhitespace) return;
    const char *what = "tag";
    if (s.inDoctype || s.kind == KindDeclaration)
        what = "Doctype";
    else if (s.kind == KindStartTag)
        what = "Element tag";
    else if (s.kind == KindEndTag)
        what = "Element end tag";
    else if (s.kind == KindCData)
        what = "CDATA Section";
    else if (s.kind == KindProcessing)
        what = "Processing instruction";
    else if (s.kind == KindComment)
        what = "Comment";
    // Replaces a message left by Markup: for the text <5 the "Incorrect tag name character"
    // wording gives way to "tag at offset 0 unterminated".
    node.text = Format("%s at offset %d unterminated", what, node.offset);
    s.kind = KindError;
}

// Rules 4 to 11: the character `c` at `p` when no terminator is set. True
// when the node is complete.
bool Markup(ScanState &s, Node &node, unsigned char c, int32_t p)
{
    // Markup inside a doctype leads back to InDoctype once its terminator is cleared.
    const Mode ended = s.inDoctype ? InDoctype : NoMode;
    const auto incorrect = [&](const char *what) { node.text = Format("Incorrect %s at offset %d", what, s.end); };
    switch (s.mode) {
    case NoMode:
        if (c == '<') {
            s.mode = AfterLt;
        } else if (IsBlank(static_cast<char>(c))) {
            s.kind = KindWhitespace;
            s.mode = LeadingSpace;
        } else {
            s.kind = KindText;
            s.terminator = "<";
        }
        return false;
    case LeadingSpace:
        if (c == '<') {
            s.end = p - 1;
            return true;
        }
        // The blanks stay in the node: its offset is unchanged and its kind turns from whitespace
        // to text, so two blanks and ab make one text node.
        if (!IsBlank(static_cast<char>(c))) {
            s.mode = NoMode;
            s.kind = KindText;
            s.terminator = "<";
        }
        return false;
    case AfterLt:
        s.mode = ended;
        // Set ahead for the branches that run to '>'. The '!' branch clears it, since ScanNode
        // would otherwise send the next character to Terminated; the '?' branch replaces it.
        s.terminator = ">";
        if (IsNameStart(c)) {
            s.kind = KindStartTag;
            s.collecting = true;
            s.nameStart = p;
        } else if (c == '/') {
            s.kind = KindEndTag;
            s.collecting = true;
            s.nameStart = p + 1;
        } else if (c == '!') {
            s.mode = AfterBang;
            s.terminator.clear();
        } else if (c == '?') {
            s.kind = KindProcessing;
            s.terminator = "?>";
            s.collecting = true;
            s.nameStart = p + 1;
        } else {
            s.kind = KindError;
            incorrect("tag name character");
        }
        return false;
    case AfterBang:
        s.mode = ended;
        if (c == '-') {
            s.mode = AfterBangDash;
        } else if (!s.inDoctype && c == '[') {
            s.mode = AfterBangBracket;
        } else if (!s.inDoctype && c == 'D') {
            // One letter decides: whatever begins with <!D is a doctype. It gets no terminator, so
            // that InDoctype can look for inner '<' as well as for its own '>'.
            s.mode = InDoctype;
            s.inDoctype = true;
        } else {
            s.terminator = ">";
            if (c == 'E' || c == 'A' || c == 'N') {
                s.kind = KindDeclaration;
            } else {
                // An error node keeps a terminator, so the scan passes the bad markup and resumes
                // behind it.
                s.kind = KindError;
                incorrect("! tag");
            }
        }
        return false;
    case AfterBangDash:
        s.mode = ended;
        if (c == '-') {
            s.kind = KindComment;
            s.terminator = "-->";
        } else {
            s.kind = KindError;
            s.terminator = ">";
            incorrect("comment tag");
        }
        return false;
    case AfterBangBracket:
        s.mode = ended;
        if (c == 'C') {
            s.kind = KindCData;
            s.terminator = "]]>";
        } else {
            s.kind = KindError;
            s.terminator = ">";
            incorrect("tag");
        }
        return false;
    case InDoctype:
        if (c == '<') {
            s.mode = AfterLt;
        } else if (c == '>') {
            // The kind is set last, over whatever the markup inside the doctype left in it.
            s.kind = KindDeclaration;
            s.end = p;
            return true;
        }
        return false;
    }
    return false;
}

// Rule 3: the character `c` at `p` while a terminator is set. True when the
// node is complete.
bool Terminated(const std::string &t, ScanState &s, Node &node, unsigned char c, int32_t p)
{
    // A '>' in quotes belongs to a value. The flags are toggled below for start tags, declarations
    // and errors, so an apostrophe in a comment does not hide the comment's end.
    if (c == '>' && !s.inDouble && !s.inSingle) {
        s.end = p;
        bool cleared = false;
        if (s.terminator.size() == 1) {
            cleared = true;
            if (s.kind == KindStartTag && s.last == '/' && EmptyMarkBefore(s.beforeLast)) node.empty = true;
        } else {
            const int32_t n = static_cast<int32_t>(s.terminator.size());
            // For "-->" with its '>' at 9, bytes 7 and 8 are compared with "--"; the '>' itself is
            // already known.
            cleared = s.end > n && t.compare(static_cast<size_t>(p - (n - 1)), static_cast<size_t>(n - 1),
                                             s.terminator, 0, static_cast<size_t>(n - 1)) == 0;
        }
        if (!cleared) return false;
        s.terminator.clear();
        // Inside a doctype the inner markup is done but the node is not: with the terminator
        // empty, Markup takes the next character.
        return !s.inDoctype;
    }
    // The '<' opens the next node, so this one ends before it. For an error this holds even inside
    // quotes, so an unpaired quote in a bad tag does not swallow the tags after it.
    if (c == '<' && (s.kind == KindText || s.kind == KindError)) {
        s.end = p - 1;
        return true;
    }
    if (s.kind == KindStartTag || s.kind == KindDeclaration || s.kind == KindError) {
        if (c == '"' && !s.inSingle) s.inDouble = !s.inDouble;
        if (c == '\'' && !s.inDouble) s.inSingle = !s.inSingle;
    }
    if (s.kind == KindStartTag) {
        s.beforeLast = s.last;
        s.last = c;
    }
    return false;
}

}  // namespace

int32_t ScanNode(const std::string &t, ScanPoint &at, Node &node)
{
    const auto *u = reinterpret_cast<const unsigned char *>(t.c_str());
    node.offset = at.next;
    node.empty = false;
    node.text.clear();
    // `at.next` stays where it is, so a further call reports the end again. It must not lie past
    // the closing NUL.
    if (u[at.next] == 0) {
        node.kind = KindEndOfText;
        node.length = 0;
        return KindEndOfText;
    }
    ScanState s;
    s.end = node.offset;
    bool complete = false;
    int32_t p = at.next;
    for (; !complete; ++p) {
        const unsigned char c = u[p];
        if (c == 0) {
            EndOfText(s, node, p - 1);
            break;
        }
        if (s.collecting) {
            // Other bytes, '<', '=' and quotes among them, belong to the name. The byte that ends
            // it is still handled below: in <room/> the '/' at 5 ends "room" and is then
            // remembered for the empty mark.
            if (!(IsBlank(static_cast<char>(c)) || c == '/' || c == '>')) continue;  // byte by byte
            if (s.kind == KindEndTag) {
                // Start tags leave these two alone; EndTag reads the name from them right after
                // the scan.
                at.start = s.nameStart;
                at.end = p - 1;
            } else {
                node.text.assign(t, static_cast<size_t>(s.nameStart), static_cast<size_t>(p - s.nameStart));
            }
            s.collecting = false;
            s.last = s.beforeLast = -1;
        }
        complete = !s.terminator.empty() ? Terminated(t, s, node, c, p) : Markup(s, node, c, p);
    }
    // Taken from s.end and not from p, since a node closed by '<' ends one byte before the
    // character that closed it.
    at.next = s.end + 1;
    node.kind = s.kind;
    node.length = s.end + 1 - node.offset;
    return s.kind;
}

// ------------------------------------------------------------ Index builder

namespace {

// An open element's stored name matches an end tag's name when it begins
// with it (with `anyCase`, ASCII letters in either case) and ends there or
// goes on with ' ', '=', '/', '[' or ']'.
bool StoredNameMatches(const std::string &stored, const std::string &endName, bool anyCase)
{
    const size_t n = endName.size();
    // The stored name may be the longer one: <a=b> is closed by </a>, but <ab> is not.
    if (stored.size() < n || !SameBytes(stored.c_str(), endName.c_str(), n, anyCase)) return false;
    if (stored.size() == n) return true;
    const char c = stored[n];
    return c == ' ' || c == '=' || c == '/' || c == '[' || c == ']';
}

// An element whose end tag has not come yet. The builder keeps these as a stack, outermost first.
struct Open {
    int32_t position;
    std::string name;
    int32_t offset;
};

// Turns the nodes into records in one pass. `container` is the position of the innermost entry of
// `open`, or 0 for the document, so the two must change together.
struct Builder {
    Builder(const std::string &text, bool inAnyCase) : t(text), anyCase(inAnyCase)
    {
        ix.records.emplace_back();
    }

    Record &R(int32_t position) { return ix.records[static_cast<size_t>(position)]; }

    void MarkError(const std::string &message)
    {
        R(0).flags |= kInvalid;
        R(container).flags |= kErrorInside;
        // Later errors still set their flags but leave the first message standing.
        if (ix.errorText.empty()) ix.errorText = message;
    }

    void StartTag(const Node &node)
    {
        const int32_t pos = static_cast<int32_t>(ix.records.size());
        // The record is added before references are taken, because growing the vector would leave
        // them dangling.
        ix.records.emplace_back();
        if (first == 0) first = pos;
        Record &e = R(pos);
        Record &owner = R(container);
        if (owner.firstChild == 0) {
            owner.firstChild = pos;
            // The first child's prevSibling holds the last child, at first itself, so appending
            // needs no walk. With children 2 and then 5, record 2 gets 5 as nextSibling and as
            // prevSibling, and record 5 gets 2 as prevSibling.
            e.prevSibling = pos;
            e.flags = kFirstChild;
        } else {
            Record &firstChild = R(owner.firstChild);
            R(firstChild.prevSibling).nextSibling = pos;
            e.prevSibling = firstChild.prevSibling;
            firstChild.prevSibling = pos;
        }
        e.parent = container;
        // `open` does not hold this element yet, so a top-level one has level 0. The |= keeps
        // kFirstChild.
        e.flags |= std::min<uint32_t>(static_cast<uint32_t>(open.size()), kLevelBits);
        e.offset = node.offset;
        e.startSize = node.length;
        e.tagSizes = static_cast<uint32_t>(node.length) & 0x3FFFFF;
        if (node.empty) {
            // An empty element is complete at once: it is not pushed, and the container stays.
            e.length = node.length;
        } else {
            open.push_back({pos, node.text, node.offset});
            container = pos;
        }
    }

    // Closes the open elements above the first `keep` without end tags.
    void CloseInner(size_t keep, const std::string &message)
    {
        R(0).flags |= kInvalid;
        if (ix.errorText.empty()) ix.errorText = message;
        // Innermost first, so that children and an error mark handed up by one element are handed
        // on when its parent is closed here too.
        while (open.size() > keep) {
            const int32_t x = open.back().position;
            Record &e = R(x);
            e.tagSizes &= 0x3FFFFF;
            e.endSize = 0;
            e.length = e.startSize;
            e.flags |= kNotEnded;
            if (e.flags & kErrorInside) {
                e.flags &= ~kErrorInside;
                R(e.parent).flags |= kErrorInside;
            }
            if (e.firstChild != 0) {
                // `e` was open and therefore its parent's last child, with no nextSibling to lose,
                // so its children can be hung in behind it. In <a><b><c></c></a>, c becomes the
                // sibling after b, under a.
                for (int32_t c = e.firstChild; c != 0; c = R(c).nextSibling) R(c).parent = e.parent;
                R(e.firstChild).prevSibling = x;
                e.nextSibling = e.firstChild;
                e.firstChild = 0;
            }
            open.pop_back();
            container = e.parent;
        }
    }

    void EndTag(const Node &node, const ScanPoint &at)
    {
        const std::string name = TextOf(t, {at.start, at.end});
        size_t level = open.size();
        while (level > 0 && !StoredNameMatches(open[level - 1].name, name, anyCase)) --level;
        // An end tag without a match leaves the open elements and their links as they are.
        if (level == 0) {
            MarkError(Format("No start tag for end tag '%s' at offset %d", name, node.offset));
            return;
        }
        const int32_t m = open[level - 1].position;
        // Runs from the '<' of the start tag to the '>' of the end tag: for <a>x</a> at 0 it is 4
        // + 4 - 0 = 8.
        R(m).length = node.offset + node.length - R(m).offset;
        R(m).tagSizes = (R(m).tagSizes & 0x3FFFFF) | (static_cast<uint32_t>(node.length & 0x3FF) << 22);
        R(m).endSize = node.length;
        // `level` counts the matched element too, so CloseInner leaves it for the pop below. The
        // message is built before CloseInner removes the entry that `inner` refers to.
        if (level != open.size()) {
            const Open &inner = open.back();
            CloseInner(level, "End tag '" + name + "' at offset " + std::to_string(at.start - 1) +
                                  " does not match start tag '" + inner.name + "' at offset " +
                                  std::to_string(inner.offset));
        }
        open.pop_back();
        container = R(m).parent;
    }

    void Run()
    {
        ScanPoint at;
        Node node;
        for (;;) {
            // Kinds not tested below, such as text and comments, add nothing to the index; the
            // scan has already moved `at` past them.
            const int32_t kind = ScanNode(t, at, node);
            if (kind == KindStartTag) {
                StartTag(node);
            } else if (kind == KindEndTag) {
                EndTag(node, at);
            } else if (kind == KindError) {
                MarkError(node.text);
            } else if (kind == KindEndOfText) {
                if (!open.empty())
                    CloseInner(0, "Element '" + open.back().name + "' at offset " +
                                      std::to_string(open.back().offset) + " not ended");
                return;
            }
        }
    }

    // A reference, so the text must outlive the builder; the index owns its data and can be
    // returned.
    const std::string &t;
    const bool anyCase;
    Index ix;
    std::vector<Open> open;
    int32_t container = 0;
    int32_t first = 0;
};

}  // namespace

Index BuildIndex(const std::string &t, bool anyCase)
{
    Builder b(t, anyCase);
    if (t.empty()) {
        b.ix.errorText = "Empty document";
        return b.ix;
    }
    b.Run();
    Record &doc = b.R(0);
    doc.length = static_cast<int32_t>(t.size());
    // Either message below replaces one the scan left. Neither sets kInvalid, which is why `valid`
    // tests the root and its sibling as well as the flag.
    if (b.first == 0) {
        b.ix.errorText = "No root element";
    } else {
        doc.firstChild = b.first;
        if (b.R(b.first).nextSibling != 0) b.ix.errorText = "Root element has sibling";
    }
    b.ix.valid = !(doc.flags & kInvalid) && doc.firstChild != 0 && b.R(doc.firstChild).nextSibling == 0;
    return b.ix;
}

}  // namespace xmlmodel
