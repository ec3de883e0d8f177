// Judging each message of the exchange on its own: its form, its names and
// characters, and its fields by the rules of its command word.
#ifndef PBX_CONFORM_MESSAGE_JUDGE_H
#define PBX_CONFORM_MESSAGE_JUDGE_H

#include <string>
#include <vector>

#include "judge.h"

// Whether text[from, to) is one or more decimal digits; false when empty.
bool AllDigits(const std::string &text, size_t from = 0, size_t to = std::string::npos);

// Decides the checks of one message (msg.form, names.case, chars.*,
// event.*) for each of the exchange's messages, in their order.
void JudgeEachMessage(const std::vector<WirePiece> &pieces, const std::vector<ExchangeMessage> &messages,
                      Results *results);

#endif
