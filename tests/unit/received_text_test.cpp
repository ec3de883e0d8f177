// What the driver takes a received message for before it reads it: NUL
// bytes shown, and the names it reads put in their own case.
#include <string>

#include <gtest/gtest.h>

#include "protocol/received_text.h"

namespace {

TEST(ReceivedText, NamesInAnyCaseAreReadInTheirOwnAndNothingElseChanges)
{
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
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(WithNamesInTheirCase(c.received), c.read) << c.name;
        EXPECT_EQ(&WithNamesInTheirCase(c.received) == &c.received, c.received == c.read)
            << c.name << ": copied only when a name was in another case";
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
