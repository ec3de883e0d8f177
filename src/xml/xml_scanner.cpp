// The node scanner: reads a document text one markup node at a time.
//
// ScanNodeGeneric is the scanner's full rule machine, one character at a
// time, in a step for each construct. ScanNode takes the common nodes (start and end tags, text,
// whitespace, comments) with tight loops that give exactly the same result
// and hands everything else to the rule machine; those loops are inline in
// xml_scan.h (ScanNodeFast), where the index builder takes them too.
#include "xml_scan.h"

#include <cassert>
#include <cstring>

namespace pbxxml {

// Classifies the markup node that begins at cursor.next and finds its last character; malformed or
// unfinished markup becomes an error node with its message in node.text. ScanNodeGeneric works in
// two phases: a mode picks the kind from the opening characters, then a terminator decides where
// the node stops. ScanUnterminated handles text that runs out too soon and needs node.offset set
// beforehand. An end tag leaves its name as a range in the cursor, which RangeText can turn into a
// string. The text must end in NUL, since no length is checked.
int32_t ScanUnterminated(ScanCursor &cursor, NodeScan &node, const char *what, int32_t end)
{
    node.text = FormatMessage("%s at offset %d unterminated", {what, node.offset});
    return scan::Complete(cursor, node, KindError, end);
}

namespace {

using namespace scan;

const char *UnterminatedName(int32_t kind, bool inDoctype)
{
    // The doctype test comes first, so a comment left open inside a doctype is reported as
    // "Doctype", not "Comment".
    if (inDoctype || kind == KindDeclaration)
        return "Doctype";
    switch (kind) {
    case KindStartTag: return "Element tag";
    case KindEndTag: return "Element end tag";
    case KindCData: return "CDATA Section";
    case KindProcessing: return "Processing instruction";
    case KindComment: return "Comment";
    default: return "tag";
    }
}

// ------------------------------------------------------------ Rule machine
//
// The rules read a node one character at a time, in steps, one a construct.
// The text step reads text and whitespace. The tag step takes the
// character after '<' and hands the node on: to the name step for a start
// tag, an end tag or a processing instruction, to the declaration step
// after '<!' (and from there to the marked step, for a comment or a CDATA
// section), or, for an error, to the body step. The name step collects a
// name and hands the node to the body step, which reads up to the node's
// terminator. The document type step reads a declaration that may hold
// others: a '<' in it opens a nested node, read by the tag step, after
// which the declaration goes on. Each step returns true when the node is
// complete, false when the scan goes on at `p` (only after a node nested
// in a document type declaration).

constexpr int32_t KindUndetermined = 0x7fffffff;

// One node as the rules read it.
struct RuleScan {
    ScanCursor &cursor;
    NodeScan &node;
    const uchar *t;
    bool copyName;
    int32_t kind;
    const char *terminator;  // what ends the node: ">", "<" (text), "?>", "-->" or "]]>"
    int32_t terminatorLength;
    bool inDoctype;
    int32_t end;  // the last '>' met while a terminator was set (at first the node's offset)
};

// The node's kind and terminator.
void Expect(RuleScan &s, int32_t kind, const char *terminator)
{
    s.kind = kind;
    s.terminator = terminator;
    s.terminatorLength = static_cast<int32_t>(std::strlen(terminator));
}

void Incorrect(RuleScan &s, const char *what)
{
    Expect(s, KindError, ">");
    s.node.text = FormatMessage("Incorrect %s at offset %d", {what, s.end});
}

// The text ends at `p`: text and whitespace are complete, any other node
// is unterminated.
bool EndOfTextStep(RuleScan &s, int32_t p)
{
    s.end = p - 1;
    if (s.kind == KindText || s.kind == KindWhitespace)
        Complete(s.cursor, s.node, s.kind, s.end);
    else
        ScanUnterminated(s.cursor, s.node, UnterminatedName(s.kind, s.inDoctype), s.end);
    return true;
}

// Whether the '>' at `p` ends the terminator: a one-character terminator
// always, a longer one when the bytes before the '>' are its own.
bool TerminatorEndsAt(const RuleScan &s, int32_t p)
{
    const int32_t n = s.terminatorLength;
    return n == 1 || (p > n && std::memcmp(s.t + p - (n - 1), s.terminator, n - 1) == 0);
}

// From `p` up to the node's terminator: a '>' outside quoted values that
// ends it. Text and error nodes end before a '<' as well. In a start tag,
// a declaration or an error node quotes open and close values; a start tag
// remembers its last two characters, which tell whether it is empty.
bool BodyStep(RuleScan &s, int32_t &p)
{
    bool inDouble = false, inSingle = false;
    uchar last = 0, beforeLast = 0;
    for (;; ++p) {
        const uchar c = s.t[p];
        if (c == 0)
            return EndOfTextStep(s, p);
        if (c == '>' && !inDouble && !inSingle) {
            s.end = p;
            if (!TerminatorEndsAt(s, p))
                continue;
            if (s.terminatorLength == 1 && s.kind == KindStartTag && last == '/' && IsEmptyMarkBefore(beforeLast))
                s.node.flags |= FlagEmptyTag;
            s.terminatorLength = 0;
            if (!s.inDoctype) {
                Complete(s.cursor, s.node, s.kind, p);
                return true;
            }
            ++p;
            return false;
        }
        if (c == '<' && (s.kind == KindText || s.kind == KindError)) {
            Complete(s.cursor, s.node, s.kind, p - 1);
            return true;
        }
        if (s.kind == KindStartTag || s.kind == KindDeclaration || s.kind == KindError) {
            if (c == '"' && !inSingle)
                inDouble = !inDouble;
            else if (c == '\'' && !inDouble)
                inSingle = !inSingle;
        }
        if (s.kind == KindStartTag) {
            beforeLast = last;
            last = c;
        }
    }
}

// A name from `nameStart`, collected byte by byte from `p` up to a blank,
// '/' or '>': an end tag's goes to the cursor, any other's to the node.
// The character that ended it is the body's first.
bool NameStep(RuleScan &s, int32_t &p, int32_t nameStart)
{
    while (!HasClass(s.t[p], ClassTagNameEnd))
        ++p;
    if (s.t[p] == 0)
        return EndOfTextStep(s, p);
    if (s.kind == KindEndTag) {
        s.cursor.start = nameStart;
        s.cursor.end = p - 1;
    } else {
        s.node.nameStart = nameStart;
        s.node.nameLength = p - nameStart;
        if (s.copyName)
            s.node.text.assign(s.cursor.text + nameStart, p - nameStart);
    }
    return BodyStep(s, p);
}

// After "<!-" (a comment, when `wanted` is '-') or "<![" (a CDATA
// section, when it is 'C'): the character `wanted` opens a node of `kind`
// up to `terminator`; any other makes an error node, `what` being its name
// in the message.
bool MarkedStep(RuleScan &s, int32_t &p, uchar wanted, int32_t kind, const char *terminator, const char *what)
{
    const uchar c = s.t[p];
    if (c == 0)
        return EndOfTextStep(s, p);
    ++p;
    if (c == wanted)
        Expect(s, kind, terminator);
    else
        Incorrect(s, what);
    return BodyStep(s, p);
}

// After "<!" (other than "<!D" outside a document type declaration, which
// the document type step takes): a comment, outside a document type
// declaration a CDATA section, a declaration (one of "EAN"), or an error.
bool DeclarationStep(RuleScan &s, int32_t &p)
{
    const uchar c = s.t[p];
    if (c == 0)
        return EndOfTextStep(s, p);
    ++p;
    if (c == '-')
        return MarkedStep(s, p, '-', KindComment, "-->", "comment tag");
    if (c == '[' && !s.inDoctype)
        return MarkedStep(s, p, 'C', KindCData, "]]>", "tag");
    if (c == 'E' || c == 'A' || c == 'N')
        Expect(s, KindDeclaration, ">");
    else
        Incorrect(s, "! tag");
    return BodyStep(s, p);
}

// The character after '<' at `p`: a start tag (a name-start character,
// which begins its name), an end tag, a declaration or comment, a
// processing instruction, or an error.
bool TagStep(RuleScan &s, int32_t &p)
{
    const uchar c = s.t[p];
    if (c == 0)
        return EndOfTextStep(s, p);
    const int32_t at = p++;
    if (HasClass(c, ClassNameStart)) {
        Expect(s, KindStartTag, ">");
        return NameStep(s, p, at);
    }
    if (c == '/') {
        Expect(s, KindEndTag, ">");
        return NameStep(s, p, p);
    }
    if (c == '?') {
        Expect(s, KindProcessing, "?>");
        return NameStep(s, p, p);
    }
    if (c == '!')
        return DeclarationStep(s, p);
    Incorrect(s, "tag name character");
    return BodyStep(s, p);
}

// After "<!D": a document type declaration, up to its own '>'. A '<' in it
// opens a nested node; a nested error node ends the whole node at a '<'.
bool DoctypeStep(RuleScan &s, int32_t p)
{
    s.inDoctype = true;
    for (;;) {
        const uchar c = s.t[p];
        if (c == 0)
            return EndOfTextStep(s, p);
        ++p;
        if (c == '>') {
            Complete(s.cursor, s.node, KindDeclaration, p - 1);
            return true;
        }
        if (c == '<' && TagStep(s, p))
            return true;
    }
}

// Whitespace, up to a '<' or the end of the text; at the first other
// character it is text, which ends before a '<' or at a '>'.
bool TextStep(RuleScan &s, int32_t p)
{
    if (HasClass(s.t[p], ClassSpace)) {
        s.kind = KindWhitespace;
        do
            ++p;
        while (HasClass(s.t[p], ClassSpace));
        if (s.t[p] == '<') {
            Complete(s.cursor, s.node, KindWhitespace, p - 1);
            return true;
        }
        if (s.t[p] == 0)
            return EndOfTextStep(s, p);
    }
    Expect(s, KindText, "<");
    ++p;
    return BodyStep(s, p);
}

}  // namespace

int32_t ScanNodeGeneric(ScanCursor &cursor, NodeScan &node, bool copyName)
{
    const uchar *t = reinterpret_cast<const uchar *>(cursor.text);
    const int32_t offset = cursor.next;
    node.offset = offset;
    node.flags = 0;
    if (t[offset] == 0) {
        node.kind = KindEndOfText;
        node.length = 0;
        return KindEndOfText;
    }
    RuleScan s{cursor, node, t, copyName, KindUndetermined, nullptr, 0, false, offset};
    int32_t p = offset + 1;
    if (t[offset] != '<')
        TextStep(s, offset);
    else if (t[p] == '!' && t[p + 1] == 'D')
        DoctypeStep(s, p + 2);
    else
        TagStep(s, p);
    return node.kind;
}

int32_t ScanNode(ScanCursor &cursor, NodeScan &node, bool copyName)
{
    return scan::ScanNodeFast(cursor, node, copyName);
}

std::string RangeText(const ScanCursor &cursor)
{
    if (cursor.start > cursor.end)
        return std::string();
    return std::string(cursor.text + cursor.start, cursor.end - cursor.start + 1);
}

// Fills placeholders strictly in order, and each argument must suit its %s or %d. There must be at
// least as many arguments as placeholders, which the assert checks only in debug builds; surplus
// ones are ignored. Any other "%" is copied as it stands, so "%%" stays two characters.
std::string FormatMessage(const char *pattern, std::initializer_list<MessageArg> args)
{
    std::string out;
    const MessageArg *arg = args.begin();
    for (const char *p = pattern; *p; ++p) {
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
            assert(arg != args.end());
            if (p[1] == 's')
                out.append(arg->chars, arg->size);
            else
                out += std::to_string(arg->number);
            ++arg;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace pbxxml
