// The node scanner: reads a document text one markup node at a time.
//
// ScanNodeGeneric is the scanner's full rule machine, one character per
// step. ScanNode takes the common nodes (start and end tags, text,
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

enum class Mode { None, LeadingSpace, AfterLt, AfterBang, AfterBangDash, AfterBangBracket, Doctype };

// Stands for "no kind chosen yet": a text that stops right after "<" or "<!-" still has it and is
// named "tag" in the message.
constexpr int32_t KindUndetermined = 0x7fffffff;

}  // namespace

int32_t ScanNodeGeneric(ScanCursor &cursor, NodeScan &node, bool copyName)
{
    const uchar *t = reinterpret_cast<const uchar *>(cursor.text);
    const int32_t offset = cursor.next;
    node.offset = offset;
    node.flags = 0;
    // The cursor is left where it is, so further calls at the end of the text return KindEndOfText
    // again.
    if (t[offset] == 0) {
        node.kind = KindEndOfText;
        node.length = 0;
        return KindEndOfText;
    }

    int32_t kind = KindUndetermined;
    Mode mode = Mode::None;
    bool inDoctype = false;
    bool inDouble = false, inSingle = false;
    const char *terminator = nullptr;
    int32_t terminatorLength = 0;
    bool collecting = false;
    int32_t nameStart = 0;
    uchar last = 0, beforeLast = 0;
    int32_t end = offset;

    // The modes that end after one character fall back to the declaration
    // when one is open.
    auto endMode = [&]() { mode = inDoctype ? Mode::Doctype : Mode::None; };
    // A nonzero terminatorLength is what switches the loop from the mode rules to the search for
    // the node's end.
    auto setTerminator = [&](const char *s) {
        terminator = s;
        terminatorLength = static_cast<int32_t>(std::strlen(s));
    };
    auto incorrect = [&](const char *what) {
        kind = KindError;
        setTerminator(">");
        node.text = FormatMessage("Incorrect %s at offset %d", {what, end});
    };

    for (int32_t p = offset;; ++p) {
        const uchar c = t[p];
        if (c == 0) {
            end = p - 1;
            if (kind == KindText || kind == KindWhitespace)
                return Complete(cursor, node, kind, end);
            return ScanUnterminated(cursor, node, UnterminatedName(kind, inDoctype), end);
        }
        if (collecting) {
            if (!HasClass(c, ClassTagNameEnd))
                continue;
            // The range is inclusive: "</ab>" at offset 0 gives start 2 and end 3. An end tag
            // without a name gets an end one below its start, which RangeText reads as empty.
            if (kind == KindEndTag) {
                cursor.start = nameStart;
                cursor.end = p - 1;
            } else {
                node.nameStart = nameStart;
                node.nameLength = p - nameStart;
                if (copyName)
                    node.text.assign(cursor.text + nameStart, p - nameStart);
            }
            collecting = false;
            // The character that ended the name is not skipped: it goes on to the terminator test
            // below, so the ">" of "<a>" can close the tag.
            last = beforeLast = 0;
        }
        if (terminatorLength != 0) {
            if (c == '>' && !inDouble && !inSingle) {
                end = p;
                bool cleared = false;
                // A one-character terminator is not compared, so a ">" ends a text node too: "a>b"
                // is read as "a>" and then "b".
                if (terminatorLength == 1) {
                    cleared = true;
                    // last and beforeLast hold the two characters before the ">"; for <a b="1"/>
                    // they are the slash and the closing quote.
                    if (kind == KindStartTag && last == '/' && IsEmptyMarkBefore(beforeLast))
                        node.flags |= FlagEmptyTag;
                } else if (end > terminatorLength &&
                           std::memcmp(t + end - (terminatorLength - 1), terminator,
                                       terminatorLength - 1) == 0) {
                    cleared = true;
                }
                if (cleared) {
                    terminatorLength = 0;
                    // Inside a doctype only the nested markup has ended; the loop goes on in
                    // Mode::Doctype, which endMode restored when that markup was opened.
                    if (!inDoctype)
                        return Complete(cursor, node, kind, end);
                }
                continue;
            }
            // The "<" is left out of this node because it opens the next one. For an error this
            // applies even within quotes or a doctype, which limits how much one bad tag swallows.
            if (c == '<' && (kind == KindText || kind == KindError))
                return Complete(cursor, node, kind, p - 1);
            if (kind == KindStartTag || kind == KindDeclaration || kind == KindError) {
                if (c == '"' && !inSingle)
                    inDouble = !inDouble;
                else if (c == '\'' && !inDouble)
                    inSingle = !inSingle;
            }
            if (kind == KindStartTag) {
                beforeLast = last;
                last = c;
            }
            continue;
        }
        switch (mode) {
        case Mode::None:
            if (c == '<') {
                mode = Mode::AfterLt;
            } else if (HasClass(c, ClassSpace)) {
                kind = KindWhitespace;
                mode = Mode::LeadingSpace;
            } else {
                kind = KindText;
                setTerminator("<");
            }
            break;
        case Mode::LeadingSpace:
            if (c == '<')
                return Complete(cursor, node, KindWhitespace, p - 1);
            // The node still starts at its first space, so "  hi<" is one text node of four
            // characters, not whitespace followed by text.
            if (!HasClass(c, ClassSpace)) {
                mode = Mode::None;
                kind = KindText;
                setTerminator("<");
            }
            break;
        case Mode::AfterLt:
            endMode();
            if (HasClass(c, ClassNameStart)) {
                kind = KindStartTag;
                setTerminator(">");
                collecting = true;
                nameStart = p;
            } else if (c == '/') {
                kind = KindEndTag;
                setTerminator(">");
                collecting = true;
                nameStart = p + 1;
            } else if (c == '!') {
                mode = Mode::AfterBang;
            } else if (c == '?') {
                kind = KindProcessing;
                setTerminator("?>");
                collecting = true;
                nameStart = p + 1;
            } else {
                // The offending character is already consumed when the search for the end begins,
                // so "<>ab<c>" gives the error node "<>ab".
                incorrect("tag name character");
            }
            break;
        case Mode::AfterBang:
            if (c == '-') {
                mode = Mode::AfterBangDash;
            } else if (!inDoctype && c == '[') {
                // One letter decides: "<!D" opens a doctype whatever follows. Within a doctype
                // neither "[" nor "D" is accepted here, so doctypes cannot nest.
                mode = Mode::AfterBangBracket;
            } else if (!inDoctype && c == 'D') {
                mode = Mode::Doctype;
                inDoctype = true;
            } else {
                endMode();
                if (c == 'E' || c == 'A' || c == 'N') {
                    kind = KindDeclaration;
                    setTerminator(">");
                } else {
                    incorrect("! tag");
                }
            }
            break;
        case Mode::AfterBangDash:
            endMode();
            if (c == '-') {
                kind = KindComment;
                setTerminator("-->");
            } else {
                incorrect("comment tag");
            }
            break;
        case Mode::AfterBangBracket:
            endMode();
            if (c == 'C') {
                kind = KindCData;
                setTerminator("]]>");
            } else {
                incorrect("tag");
            }
            break;
        case Mode::Doctype:
            if (c == '<') {
                mode = Mode::AfterLt;
            } else if (c == '>') {
                // Only a ">" outside nested markup gets here, as the terminator branch takes the
                // others. The kind is passed explicitly because the variable may still hold that
                // of the last nested node.
                return Complete(cursor, node, KindDeclaration, p);
            }
            break;
        }
    }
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
