// One conformance run: the hotel's side started, the scripted commands,
// a stretch of plain traffic, then each chosen fault in turn, each phase
// labelled in the wire log; then the checks judged and the reports written.
#ifndef PBX_CONFORM_SESSION_H
#define PBX_CONFORM_SESSION_H

#include <string>
#include <vector>

#include "conform_host.h"

struct SessionSettings {
    LinkChoice link;
    std::string driverPath;
    double answerWait = 16;  // the driver's own wait; a smaller one makes the kit restart the driver sooner
    double ackTimeout = 30;
    int window = 256;
    double phaseTime = 10;  // the longest wait for the exchange's traffic in one phase
    double settle = 5;      // the longest wait for events sent again after a reconnect
    double firstMessage = 15;  // the longest wait for the exchange's first readable message
    double runTime = 115;      // the longest run, whatever the exchange does
    double wrapTime = 40;      // the longest wait for the hotel's numbers to wrap (0: no wrap phase)
    int events = 7;         // events of plain traffic before the faults
    std::vector<std::string> faults;  // empty: none; see FaultNames()
    int cutRxByte = 20;              // the cut-rx fault: at this byte (1: STX) of the exchange's next frame
    std::string cutRxWord;           // of this command word (empty: any)
    int cutTxByte = 30;              // the cut-tx fault: after this many bytes of the hotel's command
    std::string cutTxWord = "checkIn";  // of this word (one of the six commands)
    bool quiet = false;
};

// The faults in the order a run applies them.
const std::vector<std::string> &FaultNames();
// What each fault does, for --list.
std::string FaultHelp();

// The hotel commands of a run: all six, Croatian letters, reserved
// characters, one-part names, both languages and English, a wake-up call
// without a time (which the exchange should refuse).
std::vector<ScriptedCommand> ScriptedCommands();

// The command words of the hotel, for --cut-tx.
bool IsHotelCommandWord(const std::string &word);

struct SessionRecord {
    std::vector<WirePiece> pieces;
    std::vector<ConformHost::Handed> handed;
    std::vector<CommandOutcome> outcomes;
    std::vector<std::string> operatorLines;
    struct Phase {
        std::string label;
        double from = 0, to = 0;
        std::string outcome;  // what it saw: "exercised", "no event came", ...
    };
    std::vector<Phase> phases;
    double seconds = 0;
    // Why the run ended before its phases (empty: it did not): no
    // connection, nothing readable in the first seconds.
    std::string stopped;
    // When bytes came but no readable message: the likely cause, and the
    // first bytes.
    std::string unreadable, unreadableWire;
};

// Runs the session; false with *error set when the hotel's side cannot
// start (the module, the listening socket, the database).
bool RunSession(const SessionSettings &settings, SessionRecord *record, std::string *error);

#endif
