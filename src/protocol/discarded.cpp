#include "protocol/discarded.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/host.h"
#include "common/limits.h"
#include "common/state.h"
#include "common/text.h"
#include "platform/platform.h"
#include "protocol/received_text.h"

namespace {

constexpr LinePattern kShownAlone = LineOf(pbxtext::kDiscardedShown, 1);
constexpr LinePattern kWindowSummary = LineOf(pbxtext::kDiscardedSummary, 2);
constexpr LinePattern kRepeated = LineOf(pbxtext::kDiscardedRepeated, 1);
constexpr LinePattern kBytesNotShown = LineOf(pbxtext::kDiscardedNotShown, 1);

// Storage kept from one call to the next.
struct KeptStorage {
    std::string visible;  // a piece as shown
    std::string line;
} kept;

bool IsBlanks(const char *bytes, size_t size)
{
    for (const char *end = bytes + size; bytes != end; ++bytes) {
        if (!IsXmlBlank(*bytes)) return false;
    }
    return true;
}

// A value of pbxdriver_texts.h with its count.
void AppendCounted(std::string *out, const LinePattern &pattern, unsigned long count)
{
    AppendLine(out, pattern, {std::to_string(count)});
}

// The window's line: every piece after the one shown at once, and the
// first piece's own repeats.
void SaySummary(const DriverContext *context)
{
    DiscardedState &d = rxDiscarded;
    unsigned long after = d.piecesNotShown + d.pieces.front().count;
    for (size_t i = 1; i < d.pieces.size(); ++i) after += d.pieces[i].count;
    if (after == 0) return;
    std::string &texts = kept.visible;
    texts.clear();
    bool first = true;
    for (size_t i = 0; i < d.pieces.size(); ++i) {
        const DiscardedPiece &piece = d.pieces[i];
        if (i == 0 && piece.count == 0) continue;
        if (!first) texts += pbxtext::kDiscardedBetween;
        first = false;
        texts += piece.text;
        if (i == 0 || piece.count > 1) AppendCounted(&texts, kRepeated, piece.count);
    }
    if (d.bytesNotShown > 0) {
        if (!first) texts += pbxtext::kDiscardedBetween;
        AppendCounted(&texts, kBytesNotShown, d.bytesNotShown);
    }
    std::string &line = kept.line;
    line.clear();
    AppendLine(&line, kWindowSummary, {std::to_string(after), texts});
    ShowMessageNow(context, line);
}

void OpenWindow(const DriverContext *context, const std::string &visible, size_t cutAt)
{
    DiscardedState &d = rxDiscarded;
    d.windowOpen = true;
    d.windowStartMs = PlatformClockMs();
    d.pieces.push_back(DiscardedPiece{visible.substr(0, cutAt), 0});
    d.textBytes = d.pieces.back().text.size();
    std::string shown = d.pieces.back().text;
    if (cutAt < visible.size()) AppendCounted(&shown, kBytesNotShown, static_cast<unsigned long>(visible.size() - cutAt));
    std::string &line = kept.line;
    line.clear();
    AppendLine(&line, kShownAlone, {shown});
    ShowMessageNow(context, line);
}

}  // namespace

void ReportDiscardedNow(const DriverContext *context)
{
    DiscardedState &d = rxDiscarded;
    if (!d.windowOpen) return;
    SaySummary(context);
    d = DiscardedState();
}

void ReportDiscardedWhenDue(const DriverContext *context)
{
    if (!rxDiscarded.windowOpen) return;
    if (static_cast<uint32_t>(PlatformClockMs() - rxDiscarded.windowStartMs) < kDiscardedWindowMs) return;
    ReportDiscardedNow(context);
}

void ReportDiscarded(const DriverContext *context, const char *bytes, size_t size)
{
    if (IsBlanks(bytes, size)) return;
    ReportDiscardedWhenDue(context);
    std::string &visible = kept.visible;
    visible.clear();
    AppendVisible(&visible, bytes, size);
    DiscardedState &d = rxDiscarded;
    if (!d.windowOpen) {
        OpenWindow(context, visible, std::min(visible.size(), kMaxDiscardedShown));
        return;
    }
    DiscardedPiece &last = d.pieces.back();
    if (d.piecesNotShown == 0 && last.text == visible) {
        ++last.count;
        return;
    }
    if (d.piecesNotShown == 0 && d.textBytes + visible.size() <= kMaxDiscardedShown) {
        d.pieces.push_back(DiscardedPiece{visible, 1});
        d.textBytes += visible.size();
        return;
    }
    ++d.piecesNotShown;
    d.bytesNotShown += static_cast<unsigned long>(visible.size());
}
