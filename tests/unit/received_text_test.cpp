// What the driver takes a received message for before it reads it: NUL
// bytes shown, and the names it reads matched in any letter case.
#include <string>

#include <gtest/gtest.h>

#include "protocol/received_text.h"
#include "xml/xml_document.h"

namespace {

// What the driver reads of a document, in its order: the Msg element's
// command and number, then each Data child's field, value and type.
std::string DriverReads(CXmlDocument *document)
{
    if (!document->FindElement("Msg")) return "no Msg";
    std::string reads;
    const auto read = [document, &reads](const char *name, const char *after) {
        reads += document->GetAttribute(name);  // one at a time, in this order
        reads += after;
    };
    read("Command", "|");
    read("Sequence", "");
    while (document->FindChildElement("Data")) {
        document->EnterElement();
        reads += "|";
        read("Field", "=");
        read("Value", ":");
        read("Type", "");
        document->LeaveElement();
    }
    return reads;
}

// The element index as a text: each record's place in the text and in the
// tree, and whether the document is well formed.
std::string IndexOf(const CXmlDocument &document)
{
    std::string index = document.IsValidDocument() ? "valid" : "invalid";
    for (int32_t i = 0; i < document.NextFree(); ++i) {
        const CXmlDocument::ElementRecord &r = document.Record(i);
        for (const int32_t v : {r.offset, r.length, r.parent, r.firstChild, r.nextSibling, r.prevSibling})
            index += " " + std::to_string(v);
        index += " " + std::to_string(r.tagSizes) + "/" + std::to_string(r.flags);
    }
    return index;
}

TEST(ReceivedText, NamesInAnyCaseAreReadAsInTheirOwnAndNothingElseChanges)
{
    // Each message is read as the driver reads it (ParseReceived) and
    // compared with the text it stands for, read with names matched
    // exactly: the same reads and the same element index.
    const struct {
        const char *name;
        std::string received;
        std::string read;
    } kCases[] = {
        {"canonical", "<Msg Command=\"a\" Sequence=\"1\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/></Msg>",
         "<Msg Command=\"a\" Sequence=\"1\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/></Msg>"},
        {"capitals", "<MSG COMMAND=\"a\" SEQUENCE=\"1\"><DATA FIELD=\"exten\" VALUE=\"101\" TYPE=\"String\"/></MSG>",
         "<Msg Command=\"a\" Sequence=\"1\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/></Msg>"},
        {"small letters", "<msg command='a' sequence='1'><data field='EXTEN' value='VALUE'/></msg>",
         "<Msg Command='a' Sequence='1'><Data Field='EXTEN' Value='VALUE'/></Msg>"},
        {"values and other names keep their case",
         "<mSg Command=\"FIELD\" note=\"Value\"><dATA vALUE = \"Data\" Extra=\"MSG\"/><Other FIELD=\"x\"/></msG>",
         "<Msg Command=\"FIELD\" note=\"Value\"><Data Value = \"Data\" Extra=\"MSG\"/><Other FIELD=\"x\"/></Msg>"},
        {"an unquoted value and a name without value", "<MSG SEQUENCE=7 FIELD><DATA VALUE=x/></MSG>",
         "<Msg Sequence=7 Field><Data Value=x/></Msg>"},
        {"a longer name is another", "<Msgs Commands=\"a\"><Datas/></Msgs>", "<Msgs Commands=\"a\"><Datas/></Msgs>"},
        {"a capital inside a name", "<Msg CommanD=\"a\" SequEnce=\"1\"><Data Field=\"x\" VaLue=\"1\" TypE=\"x\"/></Msg>",
         "<Msg Command=\"a\" Sequence=\"1\"><Data Field=\"x\" Value=\"1\" Type=\"x\"/></Msg>"},
        {"a name in its own case with more letters", "<Msg CommandX=\"a\"><DataDATA Fieldfield=\"x\"/></Msg>",
         "<Msg CommandX=\"a\"><DataDATA Fieldfield=\"x\"/></Msg>"},
        {"a tag broken off", "<MSG COMMAND=\"a", "<Msg Command=\"a"},
        {"an end tag in another case than its start tag",
         "<MSG Command=\"a\"><DATA Field=\"f\" Value=\"1\"></data><Data Field=\"g\" Value=\"2\"></DATA></Msg>",
         "<Msg Command=\"a\"><Data Field=\"f\" Value=\"1\"></Data><Data Field=\"g\" Value=\"2\"></Data></Msg>"},
        {"an end tag of another element closes it in another case too",
         "<Msg Command=\"a\"><Other><Data Field=\"f\" Value=\"1\"/></OTHER></msg>",
         "<Msg Command=\"a\"><Other><Data Field=\"f\" Value=\"1\"/></Other></Msg>"},
        {"start tags whose names run on after Msg and Data",
         "<Msg[1] Command=\"a\"><Data[2] Field=\"f\"></DATA></MSG>",
         "<Msg[1] Command=\"a\"><Data[2] Field=\"f\"></Data></Msg>"},
        {"an end tag closes a start tag whose name runs on after it with '[', in any case",
         "<Msg Command=\"a\"><DATA[1]><Data Field=\"f\" Value=\"1\"/></DATA></Msg>",
         "<Msg Command=\"a\"><Data[1]><Data Field=\"f\" Value=\"1\"/></Data></Msg>"},
        {"the first of the names in any case wins, in the order of the text",
         "<Msg sequence=\"1\" Command=\"a\" Sequence=\"2\" COMMAND=\"b\"><Other/><DATA Field=\"f\" value=\"1\" "
         "Value=\"2\"/><Data Field=\"g\" Value=\"3\"/><data FIELD=\"h\" Field=\"i\" Value=\"4\"/></Msg>",
         "<Msg Sequence=\"1\" Command=\"a\" Sequence=\"2\" Command=\"b\"><Other/><Data Field=\"f\" Value=\"1\" "
         "Value=\"2\"/><Data Field=\"g\" Value=\"3\"/><Data Field=\"h\" Field=\"i\" Value=\"4\"/></Msg>"},
    };
    for (const auto &c : kCases) {
        CXmlDocument received;
        ParseReceived(&received, c.received, false);
        CXmlDocument read;
        read.Parse(c.read.c_str());
        EXPECT_EQ(IndexOf(received), IndexOf(read)) << c.name;
        EXPECT_EQ(DriverReads(&received), DriverReads(&read)) << c.name;
    }
}

TEST(ReceivedText, EveryNulIsShownWhereverItIs)
{
    const std::string text("\0<Msg\0 a=\"1\0\"/>\0\0", 17);
    EXPECT_TRUE(HoldsNul(text));
    EXPECT_FALSE(HoldsNul("<Msg/>"));
    std::string shown = "line: ";
    AppendVisible(&shown, text.data(), text.size());
    EXPECT_EQ(shown, "line: <00><Msg<00> a=\"1<00>\"/><00><00>");
    shown.clear();
    AppendVisible(&shown, "plain", 5);
    EXPECT_EQ(shown, "plain");
    EXPECT_EQ(WithNulsAsBlanks(text), std::string(" <Msg  a=\"1 \"/>  "));
    const std::string plain = "<Msg/>";
    EXPECT_EQ(&WithNulsAsBlanks(plain), &plain);
}

}  // namespace
