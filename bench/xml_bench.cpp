// Benchmark of the XML document engine against pugixml, tinyxml2 and expat.
//
// Two workloads, generated in memory:
//   messages  a few hundred protocol messages as the exchange sends them;
//             per message: parse, find Msg, read Command and Sequence, walk
//             the Data children reading Field and Value: once copied into
//             strings, once handed out in place as the driver reads them
//             (the engine's GetAttributeView, the others' character
//             pointers, whose lengths are then counted).
//   large     1 MB and 50 MB documents of nested elements with attributes;
//             parse, then count the elements.
// Every library works on the same texts in this one process; each figure is
// the best of several repetitions (the median is printed beside it). The
// results of all libraries are compared, so a table is only printed for
// work that was actually done alike. There are no timing assertions.
#include "xml/xml_document.h"

#include <expat.h>
#include <pugixml.hpp>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Counting allocator for pugixml: bytes held at the moment.

size_t g_pugiBytes = 0;
constexpr size_t kHeader = 16;  // keeps the block aligned for any type

// pugixml hands the free hook nothing but the pointer, so the size is kept in a header in front of
// the block. A request for 100 bytes mallocs 116, adds 100 to the count and returns the address 16
// bytes in. The header itself is not counted, and a failed malloc leaves the count as it was.
void *CountingAllocate(size_t size) {
    auto *p = static_cast<unsigned char *>(std::malloc(size + kHeader));
    if (p == nullptr) return nullptr;
    std::memcpy(p, &size, sizeof size);
    g_pugiBytes += size;
    return p + kHeader;
}

// Steps back over the header to find both the stored size and the address malloc gave out, so it
// may get only null or pointers from CountingAllocate.
void CountingDeallocate(void *ptr) {
    if (ptr == nullptr) return;
    auto *p = static_cast<unsigned char *>(ptr) - kHeader;
    size_t size;
    std::memcpy(&size, p, sizeof size);
    g_pugiBytes -= size;
    std::free(p);
}

// ---------------------------------------------------------------------------
// Workload generation

class Random {
public:
    // The seed must not be zero: shifts and xors of zero give zero again, and every number would
    // be 0. A fixed seed makes the sequence repeatable from run to run.
    explicit Random(uint64_t seed) : x_(seed) {}
    // A xorshift step over 64 bits of state. The low 16 bits are dropped and the next 32 become
    // the result.
    uint32_t Next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        return static_cast<uint32_t>(x_ >> 16);
    }
    // Gives 0 to n - 1; n must not be zero, as it is the divisor.
    uint32_t Below(uint32_t n) { return Next() % n; }

private:
    uint64_t x_;
};

// Nothing is escaped here, so field and value must already be valid attribute text, with an
// ampersand written as an entity by the caller.
std::string DataElement(const std::string &field, const std::string &value, const char *type) {
    return "<Data Field=\"" + field + "\" Value=\"" + value + "\" Type=\"" + type + "\"/>";
}

// Data elements are appended in the order given, directly under Msg, which is the nesting the
// readers below expect. An empty list gives an Msg without children. The closing newline also ends
// the line when a rejected message is printed.
std::string Message(const char *command, int sequence, const std::vector<std::string> &data) {
    std::string m = "<Msg Command=\"" + std::string(command) + "\" Sequence=\"" +
                    std::to_string(sequence) + "\">";
    for (const std::string &d : data) m += d;
    return m + "</Msg>\n";
}

// Gives 100 to 499, so the text is three digits long.
std::string Extension(Random &r) { return std::to_string(100 + r.Below(400)); }

// The day stops at 28 so that it exists in every month. The text is 19 characters long and fits
// the buffer with room to spare.
std::string Timestamp(Random &r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-%02u-%02u %02u:%02u:%02u", 1 + r.Below(12),
                  1 + r.Below(28), r.Below(24), r.Below(60), r.Below(60));
    return buf;
}

// The mix of a busy evening: acknowledgements of the driver's commands and
// of the exchange's events, call charges, room and wake-up events.
std::vector<std::string> MakeMessages(size_t count) {
    // One name carries an entity on purpose. Decoded it is 15 bytes long, as written here 19, so a
    // library that left it undecoded would show up in the comparison of the byte sums.
    static const char *const kNames[] = {"Sime Djuric", "Ana Horvat", "Tom &amp; Jerry Ltd",
                                         "Marko Kovacevic", "Ziga Novak", "Mueller"};
    Random r(20240305);
    std::vector<std::string> out;
    int seq = 0;
    while (out.size() < count) {
        // Numbers start at 1 and wrap from 16380 to 0. The width of the number therefore varies,
        // and with it the length of the message.
        seq = (seq + 1) % 16381;
        // The limits below are cumulative percentages: under 40 is an acknowledgement (40 %), 40
        // to 64 a callInfo (25 %), then 7, 4, 10, 6 and 4 %, and the last 4 % are keepAlive.
        // Changing one limit shifts the share of both its neighbours.
        uint32_t kind = r.Below(100);
        if (kind < 40) {
            // About one acknowledgement in ten reports a failure; the one flag picks all three
            // values so that they agree with each other.
            bool ok = r.Below(10) != 0;
            out.push_back(Message(
                "*Acknowledgement*", seq,
                {DataElement("Success", ok ? "TRUE" : "FALSE", "Boolean"),
                 DataElement("ErrorCode", ok ? "0" : "255", "Numerical"),
                 DataElement("ErrorMsg", ok ? "OK" : "Unsupported command", "String")}));
        } else if (kind < 65) {
            // The longest price is "39.99", well inside the buffer.
            char price[16];
            std::snprintf(price, sizeof price, "%u.%02u", r.Below(40), r.Below(100));
            out.push_back(Message(
                "callInfo", seq,
                {DataElement("exten", Extension(r), "String"),
                 DataElement("dst", "0038591" + std::to_string(1000000 + r.Below(8999999)), "String"),
                 DataElement("callDate", Timestamp(r), "String"),
                 DataElement("billsec", std::to_string(r.Below(3600)), "Numerical"),
                 DataElement("price", price, "Numerical"),
                 DataElement("trunk", std::to_string(r.Below(8)), "String")}));
        } else if (kind < 72) {
            out.push_back(Message("checkIn", seq,
                                  {DataElement("exten", Extension(r), "String"),
                                   DataElement("guestName", kNames[r.Below(6)], "String"),
                                   DataElement("guestLang", r.Below(2) ? "HR" : "EN", "String")}));
        } else if (kind < 76) {
            out.push_back(Message("checkOut", seq, {DataElement("exten", Extension(r), "String")}));
        } else if (kind < 86) {
            out.push_back(Message("roomStatus", seq,
                                  {DataElement("exten", Extension(r), "String"),
                                   DataElement("statusCode", std::to_string(r.Below(9)), "String")}));
        } else if (kind < 92) {
            out.push_back(Message("alarmSet", seq,
                                  {DataElement("exten", Extension(r), "String"),
                                   DataElement("timestamp", Timestamp(r), "String")}));
        } else if (kind < 96) {
            out.push_back(Message("doNotDisturb", seq,
                                  {DataElement("exten", Extension(r), "String"),
                                   DataElement("flag", r.Below(2) ? "TRUE" : "FALSE", "Boolean")}));
        } else {
            // A message without Data, so that the readers also meet the case where the search for
            // the first child finds nothing.
            out.push_back(Message("keepAlive", seq, {}));
        }
    }
    return out;
}

// Nested elements with attributes, about `target` bytes: rooms grouped by
// floor and wing, each room with its calls and a status element.
std::string MakeLargeDocument(size_t target, size_t *elements) {
    // Seeding with the target gives each size its own repeatable text. The target has to be
    // non-zero for the generator to work.
    Random r(target);
    std::string t = "<?xml version=\"1.0\"?>\n<Hotel name=\"Adriatic\">\n";
    // Starts at 1 for the Hotel element; from here on each element written must be added to n,
    // because main holds the libraries' counts against it.
    size_t n = 1;
    // The size is tested before a floor, wing or room is begun, not inside one. Whatever was
    // opened is closed again, so the text stays well formed and runs past the target by no more
    // than the last room and the closing tags.
    for (int floor = 1; t.size() < target; ++floor) {
        t += " <Floor number=\"" + std::to_string(floor) + "\">\n";
        ++n;
        for (int wing = 0; wing < 4 && t.size() < target; ++wing) {
            t += "  <Wing id=\"" + std::string(1, static_cast<char>('A' + wing)) + "\">\n";
            ++n;
            for (int room = 0; room < 12 && t.size() < target; ++room) {
                // Wing and room add at most 3 * 12 + 11 = 47 to the hundreds of the floor, so
                // numbers do not repeat: floor 1 runs from 100 to 147, floor 2 starts at 200.
                std::string ext = std::to_string(floor * 100 + wing * 12 + room);
                t += "   <Room exten=\"" + ext + "\" beds=\"" + std::to_string(1 + r.Below(3)) +
                     "\" guest=\"Gost &amp; obitelj\">\n";
                uint32_t calls = r.Below(5);
                for (uint32_t c = 0; c < calls; ++c) {
                    t += "    <Call dst=\"00385" + std::to_string(10000000 + r.Below(89999999)) +
                         "\" billsec=\"" + std::to_string(r.Below(3600)) + "\" price=\"" +
                         std::to_string(r.Below(50)) + ".50\"/>\n";
                }
                t += "    <Status code=\"" + std::to_string(r.Below(9)) + "\" dnd=\"FALSE\"/>\n";
                t += "   </Room>\n";
                // The room and its status element make 2, plus the calls: a room with 3 calls adds
                // 5.
                n += 2 + calls;
            }
            t += "  </Wing>\n";
        }
        t += " </Floor>\n";
    }
    t += "</Hotel>\n";
    *elements = n;
    return t;
}

// ---------------------------------------------------------------------------
// Per-library operations. Each returns a checksum of what it read, so that
// the work cannot be dropped and the libraries can be compared.

struct MessageSum {
    // The readers add to both counters and do not clear them, so a caller wanting the figures of
    // one pass has to start with a new MessageSum. The bytes cover Command and Sequence as well as
    // each Field and Value.
    uint64_t data = 0;   // Data elements read
    uint64_t bytes = 0;  // bytes of all values read
    bool operator==(const MessageSum &o) const { return data == o.data && bytes == o.bytes; }
};

// The engine, one document reused for every message, as the driver does.
struct Engine {
    CXmlDocument doc;
    const char *Name() const { return "engine"; }
    // Only a pointer is passed, so the text ends at its terminating zero and finding that end is
    // part of the measured work. The other libraries get the length.
    bool Parse(const std::string &m) { return doc.Parse(m.c_str()); }
    // Works through the position kept inside the document: FindElement settles on Msg, whose
    // attributes are then read. Since the walk moves that position, callers parse again before the
    // next read. Without an Msg nothing is added.
    void Read(MessageSum &s) {
        if (!doc.FindElement("Msg")) return;
        std::string command = doc.GetAttribute("Command");
        std::string sequence = doc.GetAttribute("Sequence");
        s.bytes += command.size() + sequence.size();
        // EnterElement makes the child just found the one GetAttribute reads from. LeaveElement
        // has to follow before the next search, which must go on among the children of Msg and not
        // inside the Data element.
        while (doc.FindChildElement("Data")) {
            doc.EnterElement();
            std::string field = doc.GetAttribute("Field");
            std::string value = doc.GetAttribute("Value");
            s.bytes += field.size() + value.size();
            ++s.data;
            doc.LeaveElement();
        }
    }
    // The same walk as Read, but just the length of each view is taken, so no string is built.
    // Each view is used up at once, before the position moves on.
    void ReadInPlace(MessageSum &s) {
        if (!doc.FindElement("Msg")) return;
        s.bytes += doc.GetAttributeView("Command").size();
        s.bytes += doc.GetAttributeView("Sequence").size();
        while (doc.FindChildElement("Data")) {
            doc.EnterElement();
            s.bytes += doc.GetAttributeView("Field").size();
            s.bytes += doc.GetAttributeView("Value").size();
            ++s.data;
            doc.LeaveElement();
        }
    }
    // Counts depth first without recursion: go down while there is a child, else up one level and
    // look for the next one. For a parent with two leaves it counts the parent, enters and leaves
    // the first leaf, enters and leaves the second, and ends with 3.
    uint64_t CountElements() {
        uint64_t n = 0;
        int depth = 0;
        while (doc.FindElement(nullptr)) {
            ++n;
            for (;;) {
                if (doc.FindChildElement(nullptr)) {
                    doc.EnterElement();
                    ++depth;
                    ++n;
                    continue;
                }
                // At depth 0 there is no entered element left to leave, so the outer loop looks
                // for another element at the top. Keeping depth here holds the LeaveElement calls
                // to the number of EnterElement calls.
                if (depth == 0) break;
                doc.LeaveElement();
                --depth;
            }
        }
        return n;
    }
};

// Builds a tree of nodes, which each load replaces. load_buffer works on a private copy of the
// text, so the caller's string stays unchanged for the other libraries.
struct Pugi {
    pugi::xml_document doc;
    const char *Name() const { return "pugixml"; }
    bool Parse(const std::string &m) { return static_cast<bool>(doc.load_buffer(m.data(), m.size())); }
    // No null checks are needed: a missing attribute is an empty handle whose value() is an empty
    // string, which counts as 0 bytes as in the other readers.
    void Read(MessageSum &s) {
        pugi::xml_node msg = doc.child("Msg");
        if (!msg) return;
        std::string command = msg.attribute("Command").value();
        std::string sequence = msg.attribute("Sequence").value();
        s.bytes += command.size() + sequence.size();
        for (pugi::xml_node d = msg.child("Data"); d; d = d.next_sibling("Data")) {
            std::string field = d.attribute("Field").value();
            std::string value = d.attribute("Value").value();
            s.bytes += field.size() + value.size();
            ++s.data;
        }
    }
    // value() points into the tree, so nothing is copied; strlen stands in for the length that the
    // engine's view brings along.
    void ReadInPlace(MessageSum &s) {
        pugi::xml_node msg = doc.child("Msg");
        if (!msg) return;
        s.bytes += std::strlen(msg.attribute("Command").value());
        s.bytes += std::strlen(msg.attribute("Sequence").value());
        for (pugi::xml_node d = msg.child("Data"); d; d = d.next_sibling("Data")) {
            s.bytes += std::strlen(d.attribute("Field").value());
            s.bytes += std::strlen(d.attribute("Value").value());
            ++s.data;
        }
    }
    // Walks the tree in document order over child, sibling and parent links, so depth costs no
    // stack. The type test keeps nodes other than elements out of the count.
    uint64_t CountElements() {
        uint64_t n = 0;
        pugi::xml_node node = doc.first_child();
        while (node) {
            if (node.type() == pugi::node_element) ++n;
            if (node.first_child()) {
                node = node.first_child();
                continue;
            }
            while (node && !node.next_sibling()) node = node.parent();
            // The climb stops at the first ancestor with a next sibling. When there is none it
            // passes the document node, whose parent is empty, and the empty node ends the outer
            // loop.
            if (node) node = node.next_sibling();
        }
        return n;
    }
    // The same walk without the type test, as the divisor for heap bytes per node. By default
    // pugixml keeps neither the declaration nor text of white space alone, so for the large
    // documents this comes to the number of elements.
    uint64_t CountNodes() {
        uint64_t n = 0;
        for (pugi::xml_node node = doc.first_child(); node;) {
            ++n;
            if (node.first_child()) {
                node = node.first_child();
                continue;
            }
            while (node && !node.next_sibling()) node = node.parent();
            if (node) node = node.next_sibling();
        }
        return n;
    }
};

// Also a tree, cleared and rebuilt by each Parse. tinyxml2 decodes entities when a value is first
// asked for, so that part of its work falls into the read tasks and not into parse only.
struct Tiny {
    tinyxml2::XMLDocument doc;
    const char *Name() const { return "tinyxml2"; }
    bool Parse(const std::string &m) { return doc.Parse(m.data(), m.size()) == tinyxml2::XML_SUCCESS; }
    // Attribute returns null for a missing name, and a std::string must not be built from null.
    // Empty text is used instead, which keeps the sums comparable with pugixml.
    static std::string Attr(const tinyxml2::XMLElement *e, const char *name) {
        const char *v = e->Attribute(name);
        return v ? std::string(v) : std::string();
    }
    void Read(MessageSum &s) {
        const tinyxml2::XMLElement *msg = doc.FirstChildElement("Msg");
        if (msg == nullptr) return;
        std::string command = Attr(msg, "Command");
        std::string sequence = Attr(msg, "Sequence");
        s.bytes += command.size() + sequence.size();
        for (const tinyxml2::XMLElement *d = msg->FirstChildElement("Data"); d;
             d = d->NextSiblingElement("Data")) {
            std::string field = Attr(d, "Field");
            std::string value = Attr(d, "Value");
            s.bytes += field.size() + value.size();
            ++s.data;
        }
    }
    static size_t Length(const tinyxml2::XMLElement *e, const char *name) {
        const char *v = e->Attribute(name);
        return v ? std::strlen(v) : 0;
    }
    void ReadInPlace(MessageSum &s) {
        const tinyxml2::XMLElement *msg = doc.FirstChildElement("Msg");
        if (msg == nullptr) return;
        s.bytes += Length(msg, "Command") + Length(msg, "Sequence");
        for (const tinyxml2::XMLElement *d = msg->FirstChildElement("Data"); d;
             d = d->NextSiblingElement("Data")) {
            s.bytes += Length(d, "Field") + Length(d, "Value");
            ++s.data;
        }
    }
    // The same walk as in Pugi, but over the element-only links, which skip text and declaration;
    // hence no type test.
    uint64_t CountElements() {
        uint64_t n = 0;
        const tinyxml2::XMLElement *e = doc.FirstChildElement();
        while (e != nullptr) {
            ++n;
            if (const tinyxml2::XMLElement *c = e->FirstChildElement()) {
                e = c;
                continue;
            }
            // Climbs until an element has a following sibling. Above the root is the document
            // node, for which ToElement gives null; that ends both loops.
            while (e != nullptr && e->NextSiblingElement() == nullptr) {
                const tinyxml2::XMLNode *p = e->Parent();
                e = p ? p->ToElement() : nullptr;
            }
            if (e != nullptr) e = e->NextSiblingElement();
        }
        return n;
    }
};

// expat: one parser, reset before each text; the start handler collects the
// same attributes (Read) or counts start events (CountElements).
struct Expat {
    // Naming the encoding here overrides what the text declares. expat reports strings in UTF-8,
    // so a character outside ASCII would take more bytes than in the input; the generated texts
    // are plain ASCII and keep their lengths.
    XML_Parser parser = XML_ParserCreate("ISO-8859-1");
    // Not owned. It must point to a living MessageSum before a run in kMessage or kMessageInPlace;
    // the other two modes do not touch it.
    MessageSum *sum = nullptr;
    // Counts on across runs, since Run does not clear it; a caller that wants one document's count
    // sets it to zero first.
    uint64_t starts = 0;
    int depth = 0;
    // kNone installs no handlers and so times bare parsing; kCount installs them, but the start
    // handler does nothing beyond its counters.
    enum Mode { kNone, kMessage, kMessageInPlace, kCount } mode = kNone;
    // The struct owns the parser, so it is handed around by reference; a copy would free the same
    // parser again.
    ~Expat() { XML_ParserFree(parser); }
    const char *Name() const { return "expat"; }

    // expat passes names and values in turn, closed by a null: name at 0, its value at 1, the next
    // name at 2. Hence the step of two and the end test on names alone.
    static const char *Find(const XML_Char **atts, const char *name) {
        for (; *atts != nullptr; atts += 2)
            if (std::strcmp(atts[0], name) == 0) return atts[1];
        return nullptr;
    }
    static size_t Length(const XML_Char **atts, const char *name) {
        const char *v = Find(atts, name);
        return v ? std::strlen(v) : 0;
    }
    // expat keeps no tree, so reading happens during the parse. The level lets through the same
    // elements as the other readers: Msg as the root, and Data directly below it.
    static void OnStart(void *user, const XML_Char *name, const XML_Char **atts) {
        auto *self = static_cast<Expat *>(user);
        ++self->starts;
        // The level is the depth before this element opens. Msg gets 0 and leaves depth at 1; each
        // Data gets 1, and OnEnd takes the depth back to 1 for the next one.
        int level = self->depth++;
        if (self->mode == kMessageInPlace) {
            if (level == 0 && std::strcmp(name, "Msg") == 0) {
                self->sum->bytes += Length(atts, "Command") + Length(atts, "Sequence");
            } else if (level == 1 && std::strcmp(name, "Data") == 0) {
                self->sum->bytes += Length(atts, "Field") + Length(atts, "Value");
                ++self->sum->data;
            }
            return;
        }
        // What gets past here is kMessage; for kCount the counter above was the whole job.
        if (self->mode != kMessage) return;
        if (level == 0 && std::strcmp(name, "Msg") == 0) {
            const char *c = Find(atts, "Command");
            const char *q = Find(atts, "Sequence");
            // The strings are built only to cost the same copying as Read in the other libraries.
            // The values expat passes are valid just for the duration of this call.
            std::string command = c ? c : "";
            std::string sequence = q ? q : "";
            self->sum->bytes += command.size() + sequence.size();
        } else if (level == 1 && std::strcmp(name, "Data") == 0) {
            const char *f = Find(atts, "Field");
            const char *v = Find(atts, "Value");
            std::string field = f ? f : "";
            std::string value = v ? v : "";
            self->sum->bytes += field.size() + value.size();
            ++self->sum->data;
        }
    }
    static void OnEnd(void *user, const XML_Char *) { --static_cast<Expat *>(user)->depth; }

    // XML_ParserReset also drops the handlers and the user data, so they have to be set after it
    // for each text. Depth is cleared because a text that failed half way would leave it above
    // zero and shift the levels of the next one.
    bool Run(const std::string &m, Mode how) {
        XML_ParserReset(parser, "ISO-8859-1");
        mode = how;
        depth = 0;
        if (how != kNone) {
            XML_SetUserData(parser, this);
            XML_SetElementHandler(parser, OnStart, OnEnd);
        }
        // The final 1 marks the text as complete, so an unclosed element is an error. The length
        // is an int, which limits a single text to 2 GB.
        return XML_Parse(parser, m.data(), static_cast<int>(m.size()), 1) == XML_STATUS_OK;
    }
};

// ---------------------------------------------------------------------------
// Timing

struct Timing {
    double best = 0;    // seconds
    double median = 0;  // seconds
};

// Runs every task once per round, round after round, and keeps each task's
// times: the libraries take turns, so that a load on the machine that comes
// and goes falls on all of them alike instead of on whichever ran then.
std::vector<Timing> MeasureInRounds(int rounds, const std::vector<std::function<void()>> &tasks) {
    std::vector<std::vector<double>> t(tasks.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < tasks.size(); ++i) {
            // A steady clock does not jump when the system time is adjusted, so a difference
            // cannot come out negative.
            auto a = std::chrono::steady_clock::now();
            tasks[i]();
            auto b = std::chrono::steady_clock::now();
            t[i].push_back(std::chrono::duration<double>(b - a).count());
        }
    std::vector<Timing> out;
    for (std::vector<double> &v : t) {
        std::sort(v.begin(), v.end());
        // Needs at least one round, as front() on an empty vector is undefined. With 25 sorted
        // times the median is index 12, the thirteenth; an even number of rounds would give the
        // upper of the two middle ones.
        out.push_back({v.front(), v[v.size() / 2]});
    }
    return out;
}

// Each task stores its outcome here. A write to a volatile may not be optimised away, so the
// compiler has to keep the computation of the stored value.
volatile uint64_t g_sink;

struct Result {
    // Not owned; it points to the string literals in main's table of names.
    const char *name;
    Timing parse;
    Timing full;     // parse+read with values copied, or parse+count
    Timing inPlace;  // parse+read with values in place (messages only)
};

// One pass is short against the noise of a timing, so a task runs 40 of them: 400 messages make
// 16000 parses per measurement. main scales its totals by the same constant, so changing it keeps
// the rates right.
constexpr int kMessagePasses = 40;  // passes over the corpus per round
constexpr int kMessageRounds = 25;

// The message workload as three tasks (parse only; parse and read, values
// copied; parse and read, values in place) plus the sums of one pass of
// either read for comparing the libraries.
template <class Lib>
void MessageTasks(Lib &lib, const std::vector<std::string> &msgs, std::vector<std::function<void()>> &tasks,
                  MessageSum sum[2]) {
    // An untimed pass over the corpus first. A rejected text is reported on stderr and the run
    // goes on.
    for (const std::string &m : msgs)
        if (!lib.Parse(m)) std::fprintf(stderr, "%s rejected: %s", lib.Name(), m.c_str());
    // The tasks hold references and run later, in MeasureInRounds, so lib and msgs must outlive
    // them. Their order here, parse, copied, in place, is what Collect relies on.
    tasks.push_back([&lib, &msgs] {
        uint64_t ok = 0;
        for (int p = 0; p < kMessagePasses; ++p)
            for (const std::string &m : msgs) ok += lib.Parse(m);
        g_sink = ok;
    });
    tasks.push_back([&lib, &msgs] {
        MessageSum s;
        for (int p = 0; p < kMessagePasses; ++p)
            for (const std::string &m : msgs) {
                lib.Parse(m);
                lib.Read(s);
            }
        g_sink = s.bytes;
    });
    tasks.push_back([&lib, &msgs] {
        MessageSum s;
        for (int p = 0; p < kMessagePasses; ++p)
            for (const std::string &m : msgs) {
                lib.Parse(m);
                lib.ReadInPlace(s);
            }
        g_sink = s.bytes;
    });
    // Index 0 holds the copied read, index 1 the read in place. The text is parsed again between
    // them because the first read has moved the engine's position in its document.
    sum[0] = sum[1] = MessageSum{};
    for (const std::string &m : msgs) {
        lib.Parse(m);
        lib.Read(sum[0]);
        lib.Parse(m);
        lib.ReadInPlace(sum[1]);
    }
}

// The counterpart of MessageTasks for a parser without a document: one Run with a mode takes the
// place of Parse followed by Read.
void MessageTasksExpat(Expat &x, const std::vector<std::string> &msgs, std::vector<std::function<void()>> &tasks,
                       MessageSum sum[2]) {
    for (const std::string &m : msgs)
        if (!x.Run(m, Expat::kNone)) std::fprintf(stderr, "expat rejected: %s", m.c_str());
    tasks.push_back([&x, &msgs] {
        uint64_t ok = 0;
        for (int p = 0; p < kMessagePasses; ++p)
            for (const std::string &m : msgs) ok += x.Run(m, Expat::kNone);
        g_sink = ok;
    });
    tasks.push_back([&x, &msgs] {
        MessageSum s;
        // The sum is a local of this task and is gone when it returns, so each later user of these
        // modes has to set the pointer anew before its first Run.
        x.sum = &s;
        for (int p = 0; p < kMessagePasses; ++p)
            for (const std::string &m : msgs) x.Run(m, Expat::kMessage);
        g_sink = s.bytes;
    });
    tasks.push_back([&x, &msgs] {
        MessageSum s;
        x.sum = &s;
        for (int p = 0; p < kMessagePasses; ++p)
            for (const std::string &m : msgs) x.Run(m, Expat::kMessageInPlace);
        g_sink = s.bytes;
    });
    sum[0] = sum[1] = MessageSum{};
    x.sum = &sum[0];
    for (const std::string &m : msgs) x.Run(m, Expat::kMessage);
    x.sum = &sum[1];
    for (const std::string &m : msgs) x.Run(m, Expat::kMessageInPlace);
}

// Adds two tasks, parse and parse with count, and returns the count of one untimed run. The tasks
// refer to text, which must live until they have been measured.
template <class Lib>
uint64_t LargeTasks(Lib &lib, const std::string &text, std::vector<std::function<void()>> &tasks) {
    tasks.push_back([&lib, &text] { g_sink = lib.Parse(text); });
    tasks.push_back([&lib, &text] {
        lib.Parse(text);
        g_sink = lib.CountElements();
    });
    lib.Parse(text);
    return lib.CountElements();
}

uint64_t LargeTasksExpat(Expat &x, const std::string &text, std::vector<std::function<void()>> &tasks) {
    tasks.push_back([&x, &text] { g_sink = x.Run(text, Expat::kNone); });
    tasks.push_back([&x, &text] {
        // Without this the count of one round would be added to that of the round before.
        x.starts = 0;
        x.Run(text, Expat::kCount);
        g_sink = x.starts;
    });
    x.starts = 0;
    x.Run(text, Expat::kCount);
    return x.starts;
}

// The timings of four libraries, `per` tasks each, in the order of their tasks.
std::vector<Result> Collect(const char *const names[4], const std::vector<Timing> &t, size_t per) {
    // The times lie library by library. With three tasks each, pugixml (i = 1) has 3, 4 and 5;
    // with two, expat (i = 3) has 6 and 7. With two tasks inPlace stays zero and must not be
    // printed, as it would be a divisor.
    std::vector<Result> r;
    for (size_t i = 0; i < 4; ++i)
        r.push_back({names[i], t[per * i], t[per * i + 1], per > 2 ? t[per * i + 2] : Timing{}});
    return r;
}

void PrintTiming(const char *label, const Timing &t, double items, double bytes) {
    std::printf("  %-12s %12.0f %9.1f %9.1f  (median %9.1f MB/s)\n", label, items / t.best,
                bytes / t.best / 1e6, t.best * 1e6 / items, bytes / t.median / 1e6);
}

}  // namespace

// Usage: xml_bench [messages]   (the argument runs the message workload only,
// which is handy under a profiler)
int main(int argc, char **argv) {
    // Has to come before pugixml allocates anything: a block from its default allocator would have
    // no header, and CountingDeallocate would free a wrong address.
    pugi::set_memory_management_functions(CountingAllocate, CountingDeallocate);
    const bool messagesOnly = argc > 1 && std::strcmp(argv[1], "messages") == 0;
#ifndef PBX_BENCH_FLAGS_TEXT
// Lets the file compile when the build does not pass its flags as text.
#define PBX_BENCH_FLAGS_TEXT "?"
#endif
#if defined(__SSE2__)
    const char *const blocks = "with its SSE2 paths";
#else
    const char *const blocks = "without SSE2 paths";
#endif
    // The pointer size gives 32 or 64 bits. PUGIXML_VERSION holds the major number in the
    // thousands and the minor in the tens; the last digit is not printed.
    std::printf("%d-bit build, engine %s; engine and harness built with %s;\n"
                "pugixml %d.%d, tinyxml2 %d.%d.%d, %s (Debian builds)\n\n",
                static_cast<int>(sizeof(void *) * 8), blocks, PBX_BENCH_FLAGS_TEXT, PUGIXML_VERSION / 1000,
                PUGIXML_VERSION % 1000 / 10, TIXML2_MAJOR_VERSION, TIXML2_MINOR_VERSION, TIXML2_PATCH_VERSION,
                XML_ExpatVersion());
    // Cleared by any mismatch and not set again; it decides the exit code, while the timings and
    // goals have no influence on it.
    bool consistent = true;

    // --- Messages ---------------------------------------------------------
    const std::vector<std::string> msgs = MakeMessages(400);
    double msgBytes = 0;
    for (const std::string &m : msgs) msgBytes += static_cast<double>(m.size());
    const double msgCount = static_cast<double>(msgs.size()) * kMessagePasses;
    const double msgTotal = msgBytes * kMessagePasses;

    Engine engine;
    Pugi pugi;
    Tiny tiny;
    Expat expat;
    // This order is the index used throughout: rows of sums, results and element counts. The calls
    // that add the tasks must follow it, or times would appear under the wrong name.
    static const char *const kNames[4] = {"engine", "pugixml", "tinyxml2", "expat"};
    MessageSum sums[4][2];
    std::vector<std::function<void()>> tasks;
    MessageTasks(engine, msgs, tasks, sums[0]);
    MessageTasks(pugi, msgs, tasks, sums[1]);
    MessageTasks(tiny, msgs, tasks, sums[2]);
    MessageTasksExpat(expat, msgs, tasks, sums[3]);
    // Twelve tasks, three for each of the four libraries, are run in turn in every round.
    const std::vector<Result> mr = Collect(kNames, MeasureInRounds(kMessageRounds, tasks), 3);
    std::printf("Messages: %zu protocol messages, %.0f bytes on average; %d passes per round, best of %d rounds\n",
                msgs.size(), msgBytes / static_cast<double>(msgs.size()), kMessagePasses, kMessageRounds);
    std::printf("  %-12s %12s %9s %9s\n", "library", "msg/s", "MB/s", "us/msg");
    static const char *const kSections[3] = {"parse", "parse+read, values copied",
                                             "parse+read, values in place"};
    for (int section = 0; section < 3; ++section) {
        std::printf(" %s\n", kSections[section]);
        for (const Result &r : mr)
            PrintTiming(r.name, section == 0 ? r.parse : section == 1 ? r.full : r.inPlace, msgCount, msgTotal);
    }
    // Each library is held against the engine for both kinds of read. The second test also holds
    // the engine's read in place against its own copied read; if those differ, the message appears
    // beside each other library.
    for (int i = 1; i < 4; ++i)
        for (int k = 0; k < 2; ++k)
            if (!(sums[i][k] == sums[0][k]) || !(sums[0][k] == sums[0][0])) {
                std::printf("  MISMATCH: %s read %llu Data / %llu bytes, engine %llu / %llu\n", kNames[i],
                            static_cast<unsigned long long>(sums[i][k].data),
                            static_cast<unsigned long long>(sums[i][k].bytes),
                            static_cast<unsigned long long>(sums[0][k].data),
                            static_cast<unsigned long long>(sums[0][k].bytes));
                consistent = false;
            }
    std::printf("  read: %llu Data elements, %llu bytes of values per pass (all libraries alike: %s)\n",
                static_cast<unsigned long long>(sums[0][0].data),
                static_cast<unsigned long long>(sums[0][0].bytes), consistent ? "yes" : "NO");
    // Engine time is on top here, so less is better: 8 ms against 10 ms gives 0.80. The two lines
    // after it have the engine below, and there more is better.
    std::printf("  ratio engine/pugixml time:   parse %.2f, read copied %.2f, read in place %.2f"
                "  (goal <= 0.85 in place)\n",
                mr[0].parse.best / mr[1].parse.best, mr[0].full.best / mr[1].full.best,
                mr[0].inPlace.best / mr[1].inPlace.best);
    std::printf("  ratio tinyxml2/engine time:  parse %.2f, read copied %.2f, read in place %.2f  (goal >= 3)\n",
                mr[2].parse.best / mr[0].parse.best, mr[2].full.best / mr[0].full.best,
                mr[2].inPlace.best / mr[0].inPlace.best);
    std::printf("  ratio expat/engine time:     parse %.2f, read copied %.2f, read in place %.2f\n",
                mr[3].parse.best / mr[0].parse.best, mr[3].full.best / mr[0].full.best,
                mr[3].inPlace.best / mr[0].inPlace.best);

    if (messagesOnly) return consistent ? 0 : 1;

    // --- Large documents --------------------------------------------------
    struct Size {
        size_t bytes;
        int repetitions;
    };
    // The sizes are 1048576 and 52428800 bytes; the bigger one gets fewer rounds to keep the run
    // short. Both counts are odd, so the median is a true middle value.
    for (Size size : {Size{1u << 20, 21}, Size{50u << 20, 5}}) {
        size_t generated = 0;
        const std::string text = MakeLargeDocument(size.bytes, &generated);
        const double bytes = static_cast<double>(text.size());
        // A new list for each size, since the tasks refer to the text of this turn of the loop.
        std::vector<std::function<void()>> largeTasks;
        // The entries of a braced list are evaluated from left to right, so the calls add their
        // tasks in the order of kNames, as Collect needs.
        const uint64_t elementCounts[4] = {LargeTasks(engine, text, largeTasks), LargeTasks(pugi, text, largeTasks),
                                     LargeTasks(tiny, text, largeTasks), LargeTasksExpat(expat, text, largeTasks)};
        const std::vector<Result> lr = Collect(kNames, MeasureInRounds(size.repetitions, largeTasks), 2);
        std::printf("\nLarge document: %.1f MB, %zu elements, best of %d rounds\n", bytes / 1e6, generated,
                    size.repetitions);
        std::printf("  %-12s %12s %9s %9s\n", "library", "elements/s", "MB/s", "us/elem");
        for (bool full : {false, true}) {
            std::printf(" %s\n", full ? "parse+count" : "parse");
            for (const Result &r : lr)
                PrintTiming(r.name, full ? r.full : r.parse, static_cast<double>(generated), bytes);
        }
        // The reference is the generator's own count, so an error shared by all four libraries
        // would be noticed too.
        for (size_t i = 0; i < 4; ++i)
            if (elementCounts[i] != generated) {
                std::printf("  MISMATCH: %s counted %llu elements\n", kNames[i],
                            static_cast<unsigned long long>(elementCounts[i]));
                consistent = false;
            }
        std::printf("  ratio engine/pugixml time:   parse %.2f, parse+count %.2f  (goal <= 1.0)\n",
                    lr[0].parse.best / lr[1].parse.best, lr[0].full.best / lr[1].full.best);
        std::printf("  ratio tinyxml2/engine time:  parse %.2f, parse+count %.2f\n",
                    lr[2].parse.best / lr[0].parse.best, lr[2].full.best / lr[0].full.best);

        // Memory: the engine's index against pugixml's heap, per element.
        Engine fresh;
        fresh.Parse(text);
        const double indexBytes = static_cast<double>(fresh.doc.Capacity()) *
                                  sizeof(CXmlDocument::ElementRecord);
        Pugi counted;
        // The tree held by pugi is still in the counter, so only the growth during this parse
        // belongs to counted. The figure has to be taken before Parse.
        const size_t heapBefore = g_pugiBytes;
        counted.Parse(text);
        const double pugiBytes = static_cast<double>(g_pugiBytes - heapBefore);
        const double pugiNodes = static_cast<double>(counted.CountNodes());
        std::printf("  memory: engine index %.1f bytes/element (capacity %d records of %zu bytes, "
                    "text copy not counted)\n",
                    indexBytes / static_cast<double>(generated), fresh.doc.Capacity(),
                    sizeof(CXmlDocument::ElementRecord));
        // The copy made by load_buffer is part of the counted heap; taking off the length of the
        // text leaves what the nodes and attributes need.
        std::printf("          pugixml heap %.1f bytes/node (%.0f nodes), %.1f without its copy of the text\n",
                    pugiBytes / pugiNodes, pugiNodes, (pugiBytes - bytes) / pugiNodes);
    }

    // A typical message in a new document, for the memory of the index.
    {
        Engine fresh;
        // Falls back to the first message if the corpus should hold no callInfo. The search
        // includes the quotes, so it matches a whole attribute value, and the first hit is taken.
        const std::string *pick = &msgs[0];
        for (const std::string &m : msgs)
            if (m.find("\"callInfo\"") != std::string::npos) {
                pick = &m;
                break;
            }
        const std::string &m = *pick;
        fresh.Parse(m.c_str());
        // NextFree is one more than the number of elements: a callInfo has Msg and six Data, so 7
        // are printed for a NextFree of 8.
        size_t elements = static_cast<size_t>(fresh.doc.NextFree() - 1);
        std::printf("\nOne callInfo message (%zu bytes, %zu elements): engine index %d records = %zu bytes\n",
                    m.size(), elements, fresh.doc.Capacity(),
                    static_cast<size_t>(fresh.doc.Capacity()) * sizeof(CXmlDocument::ElementRecord));
    }
    // Gives 1 if a mismatch turned up in the messages or in either large document, so a script can
    // tell without reading the output.
    return consistent ? 0 : 1;
}
