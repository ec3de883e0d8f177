// Received text that never became a message: bytes outside frames, text
// before, between or after messages, a message broken off by the next
// start, one too long to wait for its end, and what the receive buffer
// holds at a protocol reset. The operator sees every such piece with its
// text, so that an exchange that sends what the driver cannot read is
// seen, and the console is not flooded when it sends it again and again:
//
// - a piece of blanks alone (space, tab, CR, LF) is layout and not told;
// - the first piece opens a window of kDiscardedWindowMs and is shown at
//   once: "Primljeno, a nije poruka: <text>";
// - the pieces after it in the window are said together when the window
//   ends, in the order they came, separated by " | ", a run of equal
//   pieces once with its count: "Primljeno, a nije poruka, jo\x9A <n> puta:
//   <text> (<k> puta) | <text> | ..." (<n> pieces in all; the first
//   piece's repeats are written as its text with their count).
//
// A line shows at most kMaxDiscardedShown bytes of text (a NUL as "<00>");
// a piece shown alone that is longer ends in "... (jo\x9A <m> bajtova)",
// and so does a window's line for the pieces past what it can show. The
// window ends at the first receive call or piece after it (reading the
// clock only while something waits to be said), and at the end of a run.
#ifndef PBX_PROTOCOL_DISCARDED_H
#define PBX_PROTOCOL_DISCARDED_H

#include <cstddef>
#include <cstdint>

#include "pbxdriver.h"

constexpr uint32_t kDiscardedWindowMs = 10u * 60u * 1000u;

// One piece of received text that never became a message.
void ReportDiscarded(const DriverContext *context, const char *bytes, size_t size);

// Ends the window, saying what it gathered, once it has passed.
void ReportDiscardedWhenDue(const DriverContext *context);

// Ends the window now, saying what it gathered.
void ReportDiscardedNow(const DriverContext *context);

#endif
