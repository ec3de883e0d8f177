// Message builders, the sequence counter, the send step and the driver's
// acknowledgements, with the bytes that reach the wire.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core_fixture.h"

#include "driven_clock.h"
#include "formatting.h"
#include "common/state.h"
#include "driver_library.h"
#include "fake_host.h"
#include "protocol/protocol.h"

namespace {

// Compares built messages byte for byte, first as the builders return them, then as the fake host
// receives them. The builder tests are plain tests that need no process state. The others run on
// CoreTest, which resets that state and sets the clock, so numbering starts at 0 and trace times
// are fixed. They script what SendData returns, then look at the bytes sent, the lines shown to
// the operator and the trace file.
struct Conversion {
    // Bytes above 7F are Windows-1250 letters written as hex escapes. A literal is split where the
    // next letter is itself a hex digit, as in "\xC8" "edo", because the escape would otherwise
    // take in the "ed".
    const char *value;
    // The rows "string" and "numerical" show that the case of the type word does not matter to the
    // conversion.
    const char *type;
    // One byte may become two letters: D0 gives "Dj", so five bytes are written as "SDjCCZ".
    const char *written;
};

// Value conversions by type word, then the XML special characters.
const Conversion kConversions[] = {
    {"\x8Aime \xD0uri\xE6", "String", "Sime Djuric"},
    {"\x8Eiga", "String", "Ziga"},  // a capital stays a capital
    {"\x9Eiga", "String", "ziga"},
    {"\xC8" "edo \xC6iro \xE8\xE6\xF0\x9A\x9E", "String", "Cedo Ciro ccdjsz"},
    {"\x8A\xD0\xC8\xC6\x8E", "string", "SDjCCZ"},
    {"M\xFCller", "String", "M\xFCller"},  // other letters of the code page stay
    {"\x9A", "Boolean", "\x9A"},
    {"12,5", "Numerical", "12.5"},
    {"1,2,3", "numerical", "1.2.3"},
    {"12,5", "String", "12,5"},
    {"12,5", "Boolean", "12,5"},
    {"TRUE", "Boolean", "TRUE"},
    {"", "String", ""},
    {"a&b", "String", "a&amp;b"},
    {"<>\"'&", "Other", "&lt;&gt;&quot;&apos;&amp;"},
    {"&amp;", "String", "&amp;amp;"},  // an existing reference is written again
    {"x\"y", "Numerical", "x&quot;y"},
};

TEST(FormatDataElement, ConvertsValuesByType)
{
    for (const Conversion &c : kConversions) {
        // The type is expected back exactly as passed, in its own case, even where it chose a
        // conversion.
        EXPECT_EQ(FormatDataElement("f", c.value, c.type),
                  std::string("<Data Field=\"f\" Value=\"") + c.written + "\" Type=\"" + c.type + "\"/>")
            << c.value << " as " << c.type;
    }
}

TEST(FormatDataElement, FieldAndTypeAreWrittenUnchanged)
{
    // Only the value is converted and escaped, so a caller must pass a field name and type that
    // already fit the markup.
    EXPECT_EQ(FormatDataElement("\x9A&", "v", "T<"), "<Data Field=\"\x9A&\" Value=\"v\" Type=\"T<\"/>");
}

TEST(FormatMsgElement, JoinsTheElementsWithNothingBetween)
{
    EXPECT_EQ(FormatMsgElement("keepAlive", 0, {}), "<Msg Command=\"keepAlive\" Sequence=\"0\"></Msg>\n");
    EXPECT_EQ(FormatMsgElement("roomChange", 16380,
                               {FormatDataElement("oldexten", "101", "String"),
                                FormatDataElement("newexten", "205", "String")}),
              "<Msg Command=\"roomChange\" Sequence=\"16380\">"
              "<Data Field=\"oldexten\" Value=\"101\" Type=\"String\"/>"
              "<Data Field=\"newexten\" Value=\"205\" Type=\"String\"/></Msg>\n");
}

using ProtocolTest = CoreTest;

TEST_F(ProtocolTest, SequenceRunsFrom0To16380ThenAgainFrom0)
{
    EXPECT_EQ(NextSequence(), 0);
    EXPECT_EQ(NextSequence(), 1);
    // The counter holds the next number to hand out, so setting it to 16379 reaches the wrap in
    // two calls; the call that returns 0 leaves 1 behind.
    txSequence = 16379;
    EXPECT_EQ(NextSequence(), 16379);
    EXPECT_EQ(NextSequence(), 16380);
    EXPECT_EQ(NextSequence(), 0);
    EXPECT_EQ(txSequence, 1);
}

TEST_F(ProtocolTest, PositiveAcknowledgementOnTheWireAndInTheTrace)
{
    EXPECT_EQ(SendAckSuccess(host.Context(), 12), kOk);
    const std::string wire =
        "<Msg Command=\"*Acknowledgement*\" Sequence=\"12\">"
        "<Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>"
        "<Data Field=\"ErrorCode\" Value=\"0\" Type=\"Numerical\"/>"
        "<Data Field=\"ErrorMsg\" Value=\"OK\" Type=\"String\"/></Msg>\n";
    EXPECT_EQ(host.sent, wire);
    const std::string trace = TraceText();
    // 14 is the 13 characters of "09:05:07 TX: " plus the blank after the message.
    EXPECT_EQ(trace.substr(0, 14 + wire.size()), "09:05:07 TX: " + wire + " ");
    EXPECT_EQ(trace.substr(trace.size() - 9), "3E 0A )\r\n");  // the dump ends with the line feed
    EXPECT_TRUE(host.shown.empty());
    EXPECT_EQ(txSequence, 0) << "an acknowledgement takes no number of its own";
}

// The positive acknowledgement keeps its text and writes only the number
// again: after numbers of every width, after a failed send and after a
// negative acknowledgement in between, each is the message the general
// builders make.
TEST_F(ProtocolTest, PositiveAcknowledgementsOfEveryNumberAsTheBuildersWriteThem)
{
    // Order matters: long numbers come before short ones, so digits left over from an earlier text
    // would show. The lowest value is written as a subtraction because 2147483648 does not fit an
    // int32_t.
    const int32_t sequences[] = {0, 7, 12, 99, 5, 100, 16380, 16380, 1, -1, -10, 9, 10, 2147483647,
                                 -2147483647 - 1, 3, 42, 4200, 0};
    for (const int32_t sequence : sequences) {
        const std::string expected = FormatMsgElement(
            "*Acknowledgement*", sequence,
            {FormatDataElement("Success", "TRUE", "Boolean"), FormatDataElement("ErrorCode", "0", "Numerical"),
             FormatDataElement("ErrorMsg", "OK", "String")});
        host.sent.clear();
        EXPECT_EQ(SendAckSuccess(host.Context(), sequence), kOk);
        EXPECT_EQ(host.sent, expected) << sequence;
        if (sequence == 99) {
            // The refused send carries six digits and the next round only one, 5, which must come
            // out with nothing left of 123456.
            host.sendResults = {5};  // refused: nothing on the wire
            EXPECT_EQ(SendAckSuccess(host.Context(), 123456), kSendFailed);
        }
        // 16380 stands twice in the list, so the same number is acknowledged again right after
        // this negative one.
        if (sequence == 16380) SendAckFailure(host.Context(), 16380, 255, "Unsupported command");
    }
}

TEST_F(ProtocolTest, NegativeAcknowledgementOnTheWire)
{
    EXPECT_EQ(SendAckFailure(host.Context(), 7, 255, "Unsupported command"), kOk);
    EXPECT_EQ(host.sent,
              "<Msg Command=\"*Acknowledgement*\" Sequence=\"7\">"
              "<Data Field=\"Success\" Value=\"FALSE\" Type=\"Boolean\"/>"
              "<Data Field=\"ErrorCode\" Value=\"255\" Type=\"Numerical\"/>"
              "<Data Field=\"ErrorMsg\" Value=\"Unsupported command\" Type=\"String\"/></Msg>\n");
}

TEST_F(ProtocolTest, NegativeCodeAndTextAreConverted)
{
    // The letter is replaced and the brackets are escaped in the same text.
    SendAckFailure(host.Context(), 0, -3, "Gre\x9Aka <x>");
    EXPECT_NE(host.sent.find("Value=\"-3\""), std::string::npos);
    EXPECT_NE(host.sent.find("Value=\"Greska &lt;x&gt;\""), std::string::npos);
}

TEST_F(ProtocolTest, SendFailures)
{
    // Results 5 and -1 are reported to the operator, while -99 means the link is gone and shows
    // nothing.
    const struct {
        int32_t sendData;
        int32_t result;
        std::vector<std::string> shown;
    } cases[] = {
        {5, kSendFailed, {"Neuspjelo slanje paketa"}},
        {-1, kSendFailed, {"Neuspjelo slanje paketa"}},
        {-99, kLinkGone, {}},
    };
    for (const auto &c : cases) {
        // Shown lines accumulate in the host, so each case starts from an empty list.
        host.shown.clear();
        host.sendResults = {c.sendData};
        EXPECT_EQ(SendAckSuccess(host.Context(), 1), c.result) << c.sendData;
        EXPECT_EQ(host.shown, c.shown) << c.sendData;
    }
    EXPECT_EQ(TraceText(), "") << "nothing is traced when the send fails";
    EXPECT_EQ(host.sent, "");
}

TEST_F(ProtocolTest, SendDataGetsTheBytesAndTheirCount)
{
    const std::string text = FormatMsgElement("x", 3, {}) ;
    SendMessageText(host.Context(), text);
    // Sending must be the first call the host sees, ahead of any other.
    EXPECT_EQ(host.calls.front(), "SendData 0 " + text);
    EXPECT_EQ(host.sent.size(), text.size());
}

}  // namespace
