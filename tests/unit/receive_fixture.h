// The fixture of the receive path's tests: scripted ReadByte results, the
// received trace line of a payload, and two messages of the protocol.
#ifndef PBX_TESTS_RECEIVE_FIXTURE_H
#define PBX_TESTS_RECEIVE_FIXTURE_H

#include <cstdio>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "fake_host.h"
#include "protocol/receive.h"

// Wraps payloads in frames, builds the trace lines expected for them, and runs ReceivePacket on
// the scripted host. A test queues its bytes and pauses first, then calls Receive and checks the
// result and text.
const std::string kA = "<Msg Command=\"keepAlive\" Sequence=\"1\"><Data Field=\"timestamp\" Value=\"x\" Type=\"String\"/></Msg>";
const std::string kB = "<Msg Command=\"roomStatus\" Sequence=\"2\"></Msg>";
const std::string kFrameEnd = "\x03";

inline std::string Frame(const std::string &payload)
{
    // Each header byte has its own escape, as "\x0201" would be read as one.
    return std::string("\x02\x30\x31", 3) + payload + kFrameEnd;
}

class ReceiveTest : public CoreTest {
protected:
    std::string RxLine(const std::string &payload) const
    {
        std::string dump;
        char pair[4];
        // Unsigned, since a negative char would print as FFFFFF9A and be cut short in pair.
        for (unsigned char c : payload) {
            std::snprintf(pair, sizeof pair, "%02X ", c);
            dump += pair;
        }
        return "09:05:07 RX: " + payload + " (" + dump + ")\r\n";
    }

    int32_t Receive()
    {
        // Keeps an earlier message from passing for this call's.
        text.clear();
        return ReceivePacket(host.Context(), &text);
    }
    void NoByte() { host.reads.push_back(ScriptedRead{1, 0}); }
    int ReadCalls() const { return static_cast<int>(host.CallsStartingWith("ReadByte").size()); }

    // Every message handed out by six calls.
    std::vector<std::string> Drain()
    {
        std::vector<std::string> got;
        for (int call = 0; call < 6; ++call) {
            if (Receive() == 0) got.push_back(text);
        }
        return got;
    }

    // The same, from the start, for `bytes` that come in two polls split
    // at `cut`.
    std::vector<std::string> InTwoPolls(const std::string &bytes, size_t cut)
    {
        ResetProcessState();
        host.reads.clear();
        host.shown.clear();
        host.QueueBytes(bytes.substr(0, cut));
        NoByte();
        host.QueueBytes(bytes.substr(cut));
        return Drain();
    }

    std::string text;
};

#endif
