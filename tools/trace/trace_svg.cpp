// The picture of the day: the link's state as a band over the day's 24 hours
// and the messages of every minute as stacked bars by kind, one panel a day.
#include <algorithm>
#include <cstdio>

#include "trace_reader.h"

namespace {

// Draws the collected day pictures as one SVG document, written piece by piece to the stream.
// WriteSvg opens the document and stacks one Panel per day; WriteDay works out the day's figures
// first, since their peak sets the chart's scale, and then draws heading, link band, chart frame,
// bars and legend from top to bottom. SVG paints in the order written, so backgrounds and grid
// lines have to come before what lies on them. Band and chart share the same horizontal scale, so
// a moment in one stands straight above the same moment in the other.
constexpr int kLeft = 110;      // the chart begins here; one pixel a minute
// 110 + 1440 + 40 = 1590 pixels. The right margin leaves room for half of the "24:00" label, which
// is centred on the chart's right edge.
constexpr int kWidth = kLeft + 1440 + 40;
// Must hold everything WriteDay places: the chart ends 112 + 170 = 282 below the panel's top and
// the second legend row stands 54 lower, at 336.
constexpr int kPanel = 350;

// The position in this table is the index into a minute's counts, so reordering rows gives counts
// the wrong colour and name. If kMinuteKinds grows, a row must be added too, or name and colour
// are null. The names go into the SVG unescaped, so they must not contain & or <.
const struct {
    const char *name;
    const char *colour;
} kKinds[kMinuteKinds] = {
    {"calls (callInfo)", "#1f77b4"},      {"room status", "#8c564b"},   {"wake-up events", "#e377c2"},
    {"do-not-disturb (received)", "#7f7f7f"}, {"keep-alives (both ways)", "#bcbd22"},
    {"hotel commands (sent)", "#17becf"}, {"other", "#000000"},
};

// 1 is link up and 2 is link down; any other value, 0 included, gets the grey that the legend
// calls "no trace".
const char *StateColour(int state)
{
    return state == 1 ? "#2ca02c" : state == 2 ? "#d62728" : "#d9d9d9";
}

// Goes through the text once, character by character, so the & of an entity it has just written is
// not escaped again. The result fits both element text and attributes in double quotes.
std::string Escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// A round top for the scale: 1, 2, 5, 10, 20, 50, ...
uint32_t RoundUp(uint32_t v)
{
    // For 37 the step 1 offers 1, 2 and 5, all too small, then the step 10 offers 10, 20 and 50,
    // and 50 is returned. Zero gives 1, so the result can serve as a divisor.
    uint32_t step = 1;
    for (;;) {
        for (uint32_t m : {1u, 2u, 5u}) {
            if (step * m >= v) return step * m;
        }
        step *= 10;
    }
}

// The figures of a day for its heading.
struct DayFigures {
    uint64_t messages = 0;
    uint32_t peak = 0;  // the busiest minute's messages
    int downs = 0, commandTimeouts = 0, keepAliveTimeouts = 0;
    int64_t downSeconds = 0;
};

// Each entry of states holds a start time and a state that lasts until the next entry begins, so
// the entries have to be in time order. Times are on the same scale as midnight, not relative to
// it.
DayFigures FiguresOf(const TraceAnalysis::DayPicture &p, int64_t midnight)
{
    DayFigures f;
    for (const auto &m : p.minutes) {
        uint32_t sum = 0;
        for (uint32_t c : m) sum += c;
        f.messages += sum;
        f.peak = std::max(f.peak, sum);
    }
    for (size_t s = 0; s < p.states.size(); ++s) {
        if (p.states[s].second != 2) continue;
        // Adjacent down entries are one outage, counted only at the first of them.
        if (s == 0 || p.states[s - 1].second != 2) ++f.downs;
        // The last entry has no successor, so it is taken to last until the end of the day.
        const int64_t until = s + 1 < p.states.size() ? p.states[s + 1].first : midnight + 86400;
        // Only the part within this day counts. With midnight at 86400, an outage from 80000 to
        // 90000 adds 90000 - 86400 = 3600 seconds.
        f.downSeconds += std::min(until, midnight + 86400) - std::max(p.states[s].first, midnight);
    }
    for (const auto &m : p.marks) {
        if (m.second == 2) ++f.commandTimeouts;
        if (m.second == 3) ++f.keepAliveTimeouts;
    }
    return f;
}

// One day's panel: its top at y0, its midnight in seconds since the first
// day's.
struct Panel {
    int y0;
    int64_t midnight;
    // The x of a time, kept within the day.
    double X(int64_t t) const
    {
        // A time outside the day lands on the nearer edge instead of outside the chart. 23400
        // seconds after midnight, 06:30, gives 110 + 390 = 500.
        const int64_t s = std::min<int64_t>(86400, std::max<int64_t>(0, t - midnight));
        return kLeft + static_cast<double>(s) / 60.0;
    }
};

void WriteHeading(std::ostream &out, const TraceAnalysis::DayPicture &p, const DayFigures &f, int y0)
{
    char buf[512];
    // Label and date must fit in the buffer with the markup, because a cut would lose the closing
    // tag and leave the SVG malformed.
    std::snprintf(buf, sizeof buf, "<text x=\"20\" y=\"%d\" font-size=\"18\" font-weight=\"bold\">%s%s</text>\n",
                  y0 + 26, Escape(p.label).c_str(), p.date.empty() ? "" : Escape("  " + p.date).c_str());
    out << buf;
    // Down time is rounded up to whole minutes, so a short outage does not read as zero: 61
    // seconds give (61 + 59) / 60 = 2, and 0 stays 0.
    std::snprintf(buf, sizeof buf,
                  "<text x=\"20\" y=\"%d\" font-size=\"13\">%llu messages (acknowledgements not counted), "
                  "busiest minute %u; link down %d times, %lld min in all; command timeouts %d, keep-alive "
                  "timeouts %d</text>\n",
                  y0 + 46, static_cast<unsigned long long>(f.messages), f.peak, f.downs,
                  static_cast<long long>((f.downSeconds + 59) / 60), f.commandTimeouts, f.keepAliveTimeouts);
    out << buf;
}

// The link's state as a band, the driver's starts and the timeouts on it.
void WriteLinkBand(std::ostream &out, const TraceAnalysis::DayPicture &p, const Panel &panel)
{
    char buf[512];
    const int bandTop = panel.y0 + 66, bandHeight = 26;
    std::snprintf(buf, sizeof buf, "<text x=\"20\" y=\"%d\" font-size=\"13\">link</text>\n", bandTop + 18);
    out << buf;
    // Grey over the full 24 hours first; the stretches with a known state are painted on top.
    std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"1440\" height=\"%d\" fill=\"%s\"/>\n", kLeft,
                  bandTop, bandHeight, StateColour(0));
    out << buf;
    for (size_t s = 0; s < p.states.size(); ++s) {
        const int64_t from = p.states[s].first;
        const int64_t to = s + 1 < p.states.size() ? p.states[s + 1].first : from;
        // State 0 needs no rectangle, as the grey beneath already shows it.
        if (p.states[s].second == 0 || to <= from) continue;
        // An outage of a minute or two still shows as a red stroke.
        const double x0 = panel.X(from), x1 = std::max(panel.X(to), x0 + (p.states[s].second == 2 ? 3.0 : 1.0));
        std::snprintf(buf, sizeof buf, "<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\"/>\n", x0,
                      bandTop, x1 - x0, bandHeight, StateColour(p.states[s].second));
        out << buf;
    }
    // Drawn after the states so that the marks stay visible over them.
    for (const auto &m : p.marks) {
        const double mx = panel.X(m.first);
        if (m.second == 1) {
            std::snprintf(buf, sizeof buf,
                          "<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"#000000\" stroke-width=\"2\"/>\n",
                          mx, bandTop - 4, mx, bandTop + bandHeight + 4);
        } else {
            // The path starts at the tip, one pixel above the band, and goes up to the flat side,
            // so the triangle points down at its moment. Kind 2 is orange and whatever is left is
            // purple.
            std::snprintf(buf, sizeof buf, "<path d=\"M %.2f %d l -5 -9 l 10 0 z\" fill=\"%s\"/>\n", mx, bandTop - 1,
                          m.second == 2 ? "#ff7f0e" : "#9467bd");
        }
        out << buf;
    }
}

// The chart of the messages per minute: its place and its scale.
struct Chart {
    // SVG's y grows downwards, so bottom is the larger number, top + height.
    int top, height, bottom;
    uint32_t scaleTop;  // the count at the chart's top
};

// The chart's hours, its scale and its axes.
void WriteChartFrame(std::ostream &out, const Chart &c)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "<text x=\"20\" y=\"%d\" font-size=\"13\">messages</text>\n"
                                   "<text x=\"20\" y=\"%d\" font-size=\"13\">a minute</text>\n",
                  c.top + 14, c.top + 30);
    out << buf;
    // Runs to 24 inclusive, giving 25 lines so that both edges of the day have one; only even
    // hours are labelled.
    for (int h = 0; h <= 24; ++h) {
        const int gx = kLeft + h * 60;
        std::snprintf(buf, sizeof buf, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#e6e6e6\"/>\n", gx,
                      c.top, gx, c.bottom);
        out << buf;
        if (h % 2 == 0) {
            std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%02d:00</text>\n", gx,
                          c.bottom + 16, h);
            out << buf;
        }
    }
    std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">0</text>\n", kLeft - 6,
                  c.bottom + 4);
    out << buf;
    for (uint32_t v : {c.scaleTop / 2, c.scaleTop}) {
        // With a scale of 1 the half is 0, which already has its label at the baseline. With a
        // scale of 5 the half is 2, and its line is drawn at the true height of 2, 68 pixels up.
        if (v == 0) continue;
        const double gy = c.bottom - static_cast<double>(v) * c.height / c.scaleTop;
        std::snprintf(buf, sizeof buf,
                      "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#e6e6e6\"/>\n"
                      "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%u</text>\n",
                      kLeft, gy, kLeft + 1440, gy, kLeft - 6, gy + 4, v);
        out << buf;
    }
    // The axes come after the grid so that black covers the grey lines at the left and bottom
    // edges.
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000000\"/>\n"
                  "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000000\"/>\n",
                  kLeft, c.bottom, kLeft + 1440, c.bottom, kLeft, c.top, kLeft, c.bottom);
    out << buf;
}

// Every minute's messages as a bar stacked by kind.
void WriteBars(std::ostream &out, const TraceAnalysis::DayPicture &p, const Chart &c)
{
    char buf[512];
    // Bars stand one pixel apart but are two wide, so each minute's bar covers the right half of
    // the one before it where they overlap.
    for (size_t minute = 0; minute < p.minutes.size(); ++minute) {
        double y = c.bottom;
        for (int k = 0; k < kMinuteKinds; ++k) {
            const uint32_t n = p.minutes[minute][static_cast<size_t>(k)];
            if (n == 0) continue;
            // With a scale of 50, 10 messages are 10 * 170 / 50 = 34 pixels high. The scale is at
            // least the busiest minute's sum, so a stack does not rise above the chart.
            const double h = static_cast<double>(n) * c.height / c.scaleTop;
            // Moves up before drawing because a rectangle is placed by its top edge; the next kind
            // then starts where this one ended.
            y -= h;
            // Two pixels wide so that a lone message still shows.
            std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%.2f\" width=\"2\" height=\"%.2f\" fill=\"%s\"/>\n",
                          kLeft + static_cast<int>(minute), y, h, kKinds[k].colour);
            out << buf;
        }
    }
}

// A row of the legend, its keys from left to right.
class LegendRow {
public:
    // y is the baseline of the row's text; the symbols are placed relative to it.
    LegendRow(std::ostream &out, int y) : out_(out), y_(y) {}
    void Key(const char *colour, const char *name, bool triangle)
    {
        char buf[512];
        if (triangle) {
            std::snprintf(buf, sizeof buf, "<path d=\"M %d %d l -5 -9 l 10 0 z\" fill=\"%s\"/>\n", x_ + 5, y_ + 1,
                          colour);
        } else {
            std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"/>\n", x_,
                          y_ - 9, colour);
        }
        out_ << buf;
        std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\">%s</text>\n", x_ + 14, y_, name);
        out_ << buf;
        // The text's real width is not known here, so 8 pixels a character are allowed, plus 24
        // for symbol and gaps. "link up" takes 24 + 56 = 80, putting the next key at 190.
        x_ += 24 + static_cast<int>(std::char_traits<char>::length(name)) * 8;
    }

private:
    std::ostream &out_;
    const int y_;
    int x_ = kLeft;
};

void WriteLegend(std::ostream &out, int chartBottom)
{
    LegendRow link(out, chartBottom + 34);
    link.Key(StateColour(1), "link up", false);
    link.Key(StateColour(2), "link down", false);
    link.Key(StateColour(0), "no trace", false);
    link.Key("#000000", "driver start", false);
    // These two colours and the black above repeat the literals in WriteLinkBand and must be
    // changed together with them.
    link.Key("#ff7f0e", "command timeout", true);
    link.Key("#9467bd", "keep-alive timeout", true);
    LegendRow kinds(out, chartBottom + 54);
    for (const auto &kind : kKinds) kinds.Key(kind.colour, kind.name, false);
}

void WriteDay(std::ostream &out, const TraceAnalysis::DayPicture &p, const Panel &panel)
{
    const DayFigures figures = FiguresOf(p, panel.midnight);
    WriteHeading(out, p, figures, panel.y0);
    WriteLinkBand(out, p, panel);
    Chart chart;
    chart.top = panel.y0 + 112;
    chart.height = 170;
    chart.bottom = chart.top + chart.height;
    // A peak of 37 gives a scale of 50; a day without messages gives 1, which keeps the divisions
    // by scaleTop defined.
    chart.scaleTop = RoundUp(std::max<uint32_t>(figures.peak, 1));
    WriteChartFrame(out, chart);
    WriteBars(out, p, chart);
    WriteLegend(out, chart.bottom);
}

}  // namespace

void TraceAnalysis::WriteSvg(std::ostream &out) const
{
    // At least one panel's height, so that the "no trace read" text has room when there are no
    // pictures.
    const int panels = std::max<int>(1, static_cast<int>(pictures_.size()));
    const int height = panels * kPanel + 10;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                  "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"12\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n",
                  kWidth, height, kWidth, height);
    out << buf;
    for (size_t i = 0; i < pictures_.size(); ++i) {
        const DayPicture &p = pictures_[i];
        // The vertical place follows the index, so days without a picture leave no gap, while
        // midnight follows the calendar day: with firstDay_ 100, day 102 begins at 172800.
        WriteDay(out, p, Panel{static_cast<int>(i) * kPanel, (p.day - firstDay_) * 86400});
    }
    if (pictures_.empty()) out << "<text x=\"20\" y=\"30\">no trace read</text>\n";
    out << "</svg>\n";
}
