// Everything that crossed the link during a run, in order: each piece of
// bytes with its time, its direction, the connection it used and the label
// of the part of the run that was going on (a phase or a fault). The checks
// are judged from this log after the run, and the reports quote it.
#ifndef PBX_CONFORM_WIRE_LOG_H
#define PBX_CONFORM_WIRE_LOG_H

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct WirePiece {
    enum Direction {
        kFromExchange,  // bytes read from the link
        kToExchange,    // bytes written to the link
        kNote,          // what the kit did or saw: a connection, a fault, an operator line
    } direction;
    double at;           // seconds since the run started
    int connection;      // 1 for the first; 0 before any
    std::string label;   // the phase or fault going on
    std::string bytes;   // the bytes, or the note's text
    size_t offset = 0;   // of the first byte among all bytes of its direction
};

class WireLog {
public:
    WireLog();
    // Seconds since the log was made.
    double Now() const;
    void SetLabel(const std::string &label);
    std::string Label() const;
    void SetConnection(int connection);

    void FromExchange(const std::string &bytes);
    void ToExchange(const std::string &bytes);
    void Note(const std::string &text);

    // A copy, for judging and reporting after the run.
    std::vector<WirePiece> Pieces() const;

    // The bytes of one direction around [from, to) with `around` bytes on
    // each side, shown with ShowBytes, and the time of the first.
    static std::string Excerpt(const std::vector<WirePiece> &pieces, WirePiece::Direction direction, size_t from,
                               size_t to, size_t around = 48);

    // The timed, labelled log as text: one line a piece.
    static std::string Text(const std::vector<WirePiece> &pieces);

private:
    mutable std::mutex mutex_;
    long long startUs_;
    std::string label_;
    int connection_ = 0;
    size_t rxBytes_ = 0, txBytes_ = 0;
    std::vector<WirePiece> pieces_;

    void Add(WirePiece::Direction direction, const std::string &bytes);
};

#endif
