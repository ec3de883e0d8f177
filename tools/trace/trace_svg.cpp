// The picture of the day: the link's state as a band over the day's 24 hours
// and the messages of every minute as stacked bars by kind, one panel a day.
#include <algorithm>
#include <cstdio>

#include "trace_reader.h"

namespace {

// Turns the analysed days into one SVG document, written to the stream piece by piece. WriteSvg
// opens the document, then draws a panel for each entry of pictures_ and closes the root element
// at the end. Within a panel it first totals the day's figures, because the heading prints them
// and the busiest minute sets the bar scale. SVG paints later elements over earlier ones, so the
// order of output is also the layering: backgrounds and grid first, data after.
constexpr int kLeft = 110;      // the chart begins here; one pixel a minute
constexpr int kWidth = kLeft + 1440 + 40;
constexpr int kPanel = 350;

// Indexed by the same k as the counts of a minute, so the order here must match the order in which
// those counts are stored. It is also the stacking order, the first kind at the bottom. The names
// go into the legend without Escape, so they must hold no markup characters.
const struct {
    const char *name;
    const char *colour;
} kKinds[kMinuteKinds] = {
    {"calls (callInfo)", "#1f77b4"},      {"room status", "#8c564b"},   {"wake-up events", "#e377c2"},
    {"do-not-disturb (received)", "#7f7f7f"}, {"keep-alives (both ways)", "#bcbd22"},
    {"hotel commands (sent)", "#17becf"}, {"other", "#000000"},
};

// 1 is up and 2 is down; any other value gets the grey of "no trace".
const char *StateColour(int state)
{
    return state == 1 ? "#2ca02c" : state == 2 ? "#d62728" : "#d9d9d9";
}

// Works character by character into a new string, so the ampersands it inserts are not escaped
// again: "a<b" becomes "a&lt;b".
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
    uint32_t step = 1;
    for (;;) {
        for (uint32_t m : {1u, 2u, 5u}) {
            if (step * m >= v) return step * m;
        }
        step *= 10;
    }
}

}  // namespace

void TraceAnalysis::WriteSvg(std::ostream &out) const
{
    // At least one panel's height, so that the "no trace read" text has room when there are no
    // days.
    const int panels = std::max<int>(1, static_cast<int>(pictures_.size()));
    const int height = panels * kPanel + 10;
    // Shared by every snprintf below, including those in the key lambda, so each text must go to
    // the stream before the next one is formatted.
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                  "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"12\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n",
                  kWidth, height, kWidth, height);
    out << buf;
    for (size_t i = 0; i < pictures_.size(); ++i) {
        const DayPicture &p = pictures_[i];
        const int y0 = static_cast<int>(i) * kPanel;
        // Times in states and marks count seconds from the midnight of firstDay_, so the second
        // day after it begins at 172800.
        const int64_t midnight = (p.day - firstDay_) * 86400;
        // Clamps to the day, so a time outside it lands on the left or right edge of the chart.
        // 06:30 is 23400 seconds, 390 minutes, and so x = 500.
        auto x = [midnight](int64_t t) {
            const int64_t s = std::min<int64_t>(86400, std::max<int64_t>(0, t - midnight));
            return kLeft + static_cast<double>(s) / 60.0;
        };

        // Figures of the day for the heading.
        uint64_t messages = 0;
        uint32_t peak = 0;
        for (const auto &m : p.minutes) {
            uint32_t sum = 0;
            for (uint32_t c : m) sum += c;
            messages += sum;
            peak = std::max(peak, sum);
        }
        int downs = 0, commandTimeouts = 0, keepAliveTimeouts = 0;
        int64_t downSeconds = 0;
        for (size_t s = 0; s < p.states.size(); ++s) {
            if (p.states[s].second != 2) continue;
            // Adjoining down entries are one outage: the states 1, 2, 2, 1 count once, though the
            // seconds of both entries are added.
            if (s == 0 || p.states[s - 1].second != 2) ++downs;
            const int64_t until = s + 1 < p.states.size() ? p.states[s + 1].first : midnight + 86400;
            downSeconds += std::min(until, midnight + 86400) - std::max(p.states[s].first, midnight);
        }
        for (const auto &m : p.marks) {
            if (m.second == 2) ++commandTimeouts;
            if (m.second == 3) ++keepAliveTimeouts;
        }
        // The strings made by Escape live until the end of this statement, which is long enough
        // for snprintf to read them.
        std::snprintf(buf, sizeof buf, "<text x=\"20\" y=\"%d\" font-size=\"18\" font-weight=\"bold\">%s%s</text>\n",
                      y0 + 26, Escape(p.label).c_str(), p.date.empty() ? "" : Escape("  " + p.date).c_str());
        out << buf;
        // Down time is rounded up to whole minutes, so 61 seconds show as 2 and only a day with no
        // down time shows 0.
        std::snprintf(buf, sizeof buf,
                      "<text x=\"20\" y=\"%d\" font-size=\"13\">%llu messages (acknowledgements not counted), "
                      "busiest minute %u; link down %d times, %lld min in all; command timeouts %d, keep-alive "
                      "timeouts %d</text>\n",
                      y0 + 46, static_cast<unsigned long long>(messages), peak, downs,
                      static_cast<long long>((downSeconds + 59) / 60), commandTimeouts, keepAliveTimeouts);
        out << buf;

        // Link band.
        const int bandTop = y0 + 66, bandHeight = 26;
        std::snprintf(buf, sizeof buf, "<text x=\"20\" y=\"%d\" font-size=\"13\">link</text>\n", bandTop + 18);
        out << buf;
        // Grey across the whole day first; the known states are painted over it, and what stays
        // uncovered reads as "no trace".
        std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"1440\" height=\"%d\" fill=\"%s\"/>\n", kLeft,
                      bandTop, bandHeight, StateColour(0));
        out << buf;
        for (size_t s = 0; s < p.states.size(); ++s) {
            const int64_t from = p.states[s].first;
            const int64_t to = s + 1 < p.states.size() ? p.states[s + 1].first : from;
            // State 0 needs no rectangle, as the grey beneath already shows it.
            if (p.states[s].second == 0 || to <= from) continue;
            // An outage of a minute or two still shows as a red stroke.
            const double x0 = x(from), x1 = std::max(x(to), x0 + (p.states[s].second == 2 ? 3.0 : 1.0));
            std::snprintf(buf, sizeof buf, "<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\"/>\n", x0,
                          bandTop, x1 - x0, bandHeight, StateColour(p.states[s].second));
            out << buf;
        }
        // Drawn after the states so that the marks lie on top of the band.
        for (const auto &m : p.marks) {
            const double mx = x(m.first);
            if (m.second == 1) {
                std::snprintf(buf, sizeof buf,
                              "<line x1=\"%.2f\" y1=\"%d\" x2=\"%.2f\" y2=\"%d\" stroke=\"#000000\" stroke-width=\"2\"/>\n",
                              mx, bandTop - 4, mx, bandTop + bandHeight + 4);
            } else {
                // The path starts at the tip, so the triangle points down at the exact moment,
                // just above the band.
                std::snprintf(buf, sizeof buf, "<path d=\"M %.2f %d l -5 -9 l 10 0 z\" fill=\"%s\"/>\n", mx, bandTop - 1,
                              m.second == 2 ? "#ff7f0e" : "#9467bd");
            }
            out << buf;
        }

        // Messages per minute.
        const int chartTop = y0 + 112, chartHeight = 170, chartBottom = chartTop + chartHeight;
        // At least as high as the busiest minute, so no column outgrows the chart; a peak of 37
        // gives a scale of 50.
        const uint32_t top = RoundUp(std::max<uint32_t>(peak, 1));
        std::snprintf(buf, sizeof buf, "<text x=\"20\" y=\"%d\" font-size=\"13\">messages</text>\n"
                                       "<text x=\"20\" y=\"%d\" font-size=\"13\">a minute</text>\n",
                      chartTop + 14, chartTop + 30);
        out << buf;
        // Runs to 24 inclusive to close the right edge; only even hours are labelled.
        for (int h = 0; h <= 24; ++h) {
            const int gx = kLeft + h * 60;
            std::snprintf(buf, sizeof buf, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#e6e6e6\"/>\n", gx,
                          chartTop, gx, chartBottom);
            out << buf;
            if (h % 2 == 0) {
                std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%02d:00</text>\n", gx,
                              chartBottom + 16, h);
                out << buf;
            }
        }
        std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">0</text>\n", kLeft - 6,
                      chartBottom + 4);
        out << buf;
        for (uint32_t v : {top / 2, top}) {
            // With a top of 1 the half is 0, which already has its label. A top of 5 halves to 2,
            // and its line is drawn at the true height of 2, not at mid-chart.
            if (v == 0) continue;
            const double gy = chartBottom - static_cast<double>(v) * chartHeight / top;
            std::snprintf(buf, sizeof buf,
                          "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#e6e6e6\"/>\n"
                          "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%u</text>\n",
                          kLeft, gy, kLeft + 1440, gy, kLeft - 6, gy + 4, v);
            out << buf;
        }
        std::snprintf(buf, sizeof buf,
                      "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000000\"/>\n"
                      "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000000\"/>\n",
                      kLeft, chartBottom, kLeft + 1440, chartBottom, kLeft, chartTop, kLeft, chartBottom);
        out << buf;
        for (size_t minute = 0; minute < p.minutes.size(); ++minute) {
            double y = chartBottom;
            for (int k = 0; k < kMinuteKinds; ++k) {
                const uint32_t n = p.minutes[minute][static_cast<size_t>(k)];
                if (n == 0) continue;
                const double h = static_cast<double>(n) * chartHeight / top;
                // A rectangle is placed by its upper edge, so y moves up before drawing and is
                // then the base for the next kind. With a top of 50, 10 messages take 34 pixels
                // and 5 more take 17 above them.
                y -= h;
                // Two pixels wide so that a lone message still shows.
                std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%.2f\" width=\"2\" height=\"%.2f\" fill=\"%s\"/>\n",
                              kLeft + static_cast<int>(minute), y, h, kKinds[k].colour);
                out << buf;
            }
        }

        // Legend.
        int lx = kLeft;
        const int ly = chartBottom + 34;
        // Draws one legend entry at lx and moves lx on to the next, so the order of the calls is
        // the order on the page.
        auto key = [&](const char *colour, const char *name, bool triangle) {
            if (triangle) {
                std::snprintf(buf, sizeof buf, "<path d=\"M %d %d l -5 -9 l 10 0 z\" fill=\"%s\"/>\n", lx + 5, ly + 1,
                              colour);
            } else {
                std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"/>\n", lx,
                              ly - 9, colour);
            }
            out << buf;
            std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\">%s</text>\n", lx + 14, ly, name);
            out << buf;
            // Text width can't be measured here, so 8 pixels a character are allowed, plus 24 for
            // symbol and gaps: "link up" advances by 80.
            lx += 24 + static_cast<int>(std::char_traits<char>::length(name)) * 8;
        };
        key(StateColour(1), "link up", false);
        key(StateColour(2), "link down", false);
        key(StateColour(0), "no trace", false);
        key("#000000", "driver start", false);
        key("#ff7f0e", "command timeout", true);
        key("#9467bd", "keep-alive timeout", true);
        int lx2 = kLeft;
        // The second row's baseline is 336 pixels below the panel's top, so little of the 350 in
        // kPanel is left; another row needs a larger kPanel.
        const int ly2 = ly + 20;
        for (int k = 0; k < kMinuteKinds; ++k) {
            std::snprintf(buf, sizeof buf,
                          "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"/>\n"
                          "<text x=\"%d\" y=\"%d\">%s</text>\n",
                          lx2, ly2 - 9, kKinds[k].colour, lx2 + 14, ly2, kKinds[k].name);
            out << buf;
            lx2 += 24 + static_cast<int>(std::char_traits<char>::length(kKinds[k].name)) * 8;
        }
    }
    if (pictures_.empty()) out << "<text x=\"20\" y=\"30\">no trace read</text>\n";
    out << "</svg>\n";
}
