/* pbxdriver_texts.h: every fixed line of pbxdriver's that the operator
 * sees through ShowMessage or that the driver writes to its trace file, in
 * one table. The driver builds its lines from these patterns, and a host
 * that reads the lines (to pair a call record with its message, say) takes
 * its prefixes from here, so that a line reworded here is reworded for both.
 *
 * The texts are Windows-1250, as the driver shows them. Where a line holds
 * values the text is its printf pattern: each conversion ("%s", "%c",
 * "%ld", "%lu", "%lld", "%10.2f") stands for one value, in order; "%%"
 * never occurs. The prices of "Razgovor" have a decimal comma.
 *
 * PBX_TEXTS(X) calls X(id, shown, text) once a row. `shown` says where the
 * line appears: PBX_OPERATOR_LINE (ShowMessage), PBX_TRACE_LINE (the trace
 * file's event lines), PBX_OPERATOR_AND_TRACE_LINE (both), or
 * PBX_VALUE_IN_LINE: no line of its own, a value in other lines. Standalone;
 * C and C++. From C++17 on every row is also a constant pbxtext::id, and
 * pbxtext::kRows lists the rows.
 */
#ifndef PBXDRIVER_TEXTS_H
#define PBXDRIVER_TEXTS_H

#define PBX_OPERATOR_LINE 1
#define PBX_TRACE_LINE 2
#define PBX_OPERATOR_AND_TRACE_LINE 3
#define PBX_VALUE_IN_LINE 4

/* clang-format off */
#define PBX_TEXTS(X)                                                                                                  \
    /* The run: its start and end, and a DriverContext it cannot run with. */                                        \
    X(kRunStart, PBX_TRACE_LINE, "Pokretanje komunikacije")                                                           \
    X(kContextRefused, PBX_OPERATOR_AND_TRACE_LINE, "DriverContext odbijen: nedostaje %s")                           \
    X(kEndRefused, PBX_TRACE_LINE, "Kraj komunikacije: DriverContext odbijen")                                       \
    X(kEndStopped, PBX_TRACE_LINE, "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested %ld), nakon %lu ms")  \
    X(kEndOutOfMemory, PBX_TRACE_LINE, "Kraj komunikacije: nema memorije, nakon %lu ms")                              \
    /* A Run entered while another runs in the process; a driverName that would not keep the trace file in the      \
     * executable's folder, and the rule it breaks (the value of kDriverNameRefused). */                             \
    X(kRunAlreadyRunning, PBX_OPERATOR_AND_TRACE_LINE,                                                                \
      "Run odbijen: u ovom procesu ve\xE6 radi jedan Run (ovaj je pozvan iz drugog threada ili iz povratnog "        \
      "poziva); taj radi dalje, a ovaj se odmah vra\xE6" "a s PBX_RUN_REFUSED")                                        \
    X(kDriverNameRefused, PBX_OPERATOR_AND_TRACE_LINE, "DriverContext odbijen: driverName %s")                        \
    X(kNameTooLong, PBX_VALUE_IN_LINE,                                                                                \
      "je predug (%lu znakova): put TRACE datoteke imao bi %lu znakova, a smije najvi\x9A" "e %lu "                   \
      "(naziv najvi\x9A" "e %lu)")                                                                                     \
    X(kNameSeparator, PBX_VALUE_IN_LINE,                                                                              \
      "sadr\x9Ei razdjelnik mapa ('\\' ili '/'): TRACE datoteka mora ostati u mapi programa")                          \
    X(kNameDrive, PBX_VALUE_IN_LINE,                                                                                  \
      "sadr\x9Ei ':' (slovo pogona ili tok datoteke): TRACE datoteka mora ostati u mapi programa")                      \
    X(kNameDots, PBX_VALUE_IN_LINE, "sadr\x9Ei '..': TRACE datoteka mora ostati u mapi programa")                      \
    X(kNameCharacter, PBX_VALUE_IN_LINE,                                                                              \
      "sadr\x9Ei znak koji naziv datoteke ne mo\x9E" "e imati (< > \" | ? * ili kontrolni znak)")                     \
    /* The link: loss, recovery, and an exchange that does not answer. */                                            \
    X(kLossTraced, PBX_TRACE_LINE, "Detektiran je prekid komunikacije")                                              \
    X(kLossShown, PBX_OPERATOR_LINE, "Prekinuta je veza sa telefonskom centralom")                                   \
    X(kRecoveryTraced, PBX_TRACE_LINE, "Komunikacija je ponovo uspostavljena")                                       \
    X(kRecoveryShown, PBX_OPERATOR_LINE, "Ponovo je uspostavljena veza sa telefonskom centralom")                    \
    X(kCommandTimeoutShown, PBX_OPERATOR_LINE, "Istek vremena za odgovor: Telefonska Centrala se ne odaziva")        \
    X(kCommandTimeoutTraced, PBX_TRACE_LINE, "Timeout: Komunikacija je prekinuta")                                   \
    X(kKeepAliveTimeoutShown, PBX_OPERATOR_LINE, "Telefonska centrala ne odgovara na poruku keepAlive")              \
    X(kKeepAliveTimeoutTraced, PBX_TRACE_LINE, "Timeout:Komunikacija je prekinuta")                                  \
    /* Sending, and the exchange's answer. */                                                                        \
    X(kKeepAliveSending, PBX_OPERATOR_LINE, "\x8A" "aljem keepAlive")                                                 \
    X(kSendFailed, PBX_OPERATOR_LINE, "Neuspjelo slanje paketa")                                                     \
    X(kKeepAliveSendFailed, PBX_OPERATOR_LINE, "Neuspjelo slanje paketa keepAlive")                                  \
    X(kKeepAliveLinkGone, PBX_OPERATOR_LINE, "Neuspjelo slanje, sistemska gre\x9A" "ka")                              \
    X(kAcknowledged, PBX_OPERATOR_LINE, "Primljen je ACK")                                                           \
    X(kRefusedByExchange, PBX_OPERATOR_LINE, "Primljen je odgovor gre\x9A" "ke %s:%s")                                \
    /* The hotel's commands, as they are sent. */                                                                    \
    X(kCheckInSent, PBX_OPERATOR_LINE, "Poslano je: Prijava za  %s %s, za telefon %s")                              \
    X(kCheckOutSent, PBX_OPERATOR_LINE, "Poslano je: Odjava %s %s, za telefon %s")                                  \
    X(kRoomChangeSent, PBX_OPERATOR_LINE, "Poslano je: Promjena sobe za  %s %s, za telefon %s")                     \
    X(kWakeUpSent, PBX_OPERATOR_LINE, "Poslano je: Bu\xF0" "enje za %s u %s")                                         \
    X(kWakeUpCancelSent, PBX_OPERATOR_LINE, "Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za %s")                     \
    X(kDoNotDisturbSent, PBX_OPERATOR_LINE, "Poslano je: Do not disturb za %s %s, za telefon %s")                   \
    X(kWakeUpNotConfirmed, PBX_OPERATOR_LINE, "Nije primljena potvrda postavljanja bu\xF0" "enja za %s")              \
    X(kUnknownCommand, PBX_OPERATOR_LINE, "Nije poslano: Nepoznata komanda %c za %s")                               \
    /* The exchange's messages, as they are received and handled. */                                                 \
    X(kPacketReceived, PBX_OPERATOR_LINE, "Primljen je paket: %s")                                                   \
    X(kHandling, PBX_OPERATOR_LINE, "Primljena je poruka s '%s'")                                                    \
    X(kSequenceGap, PBX_OPERATOR_LINE, "Upozorenje - Nisu primljeni paketi od sekvence %lld do %lld")               \
    X(kCallRecord, PBX_OPERATOR_LINE, "Razgovor %s: %s %s %10.2f\n")                                                 \
    X(kRoomStatus, PBX_OPERATOR_LINE, "Room status %s  %s")                                                          \
    X(kDoNotDisturbReceived, PBX_OPERATOR_LINE, "Do Not Disturb: %s za %s")                                          \
    X(kWakeUpSetReceived, PBX_OPERATOR_LINE, "Postavljanje bu\xF0" "enja za %s: %s")                                  \
    X(kWakeUpCancelReceived, PBX_OPERATOR_LINE, "Brisanje bu\xF0" "enja za %s")                                       \
    X(kWakeUpStatusReceived, PBX_OPERATOR_LINE, "Status bu\xF0" "enja %s za %s")                                      \
    X(kKeepAliveReceived, PBX_OPERATOR_LINE, "Primljena je Keep Alive poruka (%s)")                                  \
    X(kNotTaken, PBX_OPERATOR_LINE, "Poruka nije preuzeta, prazno polje %s: %s")                                     \
    X(kRefusedWithNul, PBX_OPERATOR_LINE, "Poruka je odbijena, sadr\x9E" "i NUL: %s")                                 \
    /* In place of a date-time that is not valid (kWakeUpSent, kCallRecord). */                                       \
    X(kInvalidDate, PBX_VALUE_IN_LINE, "neispravan datum")                                                            \
    /* Received text that never became a message: the first piece at once, the */                                    \
    /* rest of a window in one line when it ends. */                                                                 \
    X(kDiscardedShown, PBX_OPERATOR_LINE, "Primljeno, a nije poruka: %s")                                            \
    X(kDiscardedSummary, PBX_OPERATOR_LINE, "Primljeno, a nije poruka, jo\x9A" " %lu puta: %s")                       \
    X(kDiscardedRepeated, PBX_VALUE_IN_LINE, " (%lu puta)")                                                           \
    X(kDiscardedBetween, PBX_VALUE_IN_LINE, " | ")                                                                    \
    X(kDiscardedNotShown, PBX_VALUE_IN_LINE, "... (jo\x9A" " %lu bajtova)")                                           \
    /* The trace file: a failure said once with the file and the reason, then */                                     \
    /* counted, the count said hourly and when a line is written again. */                                           \
    X(kTraceFailed, PBX_OPERATOR_LINE, "Nije uspjelo zapisivanje u TRACE datoteku %s: %s")                            \
    X(kTraceStillFailing, PBX_OPERATOR_LINE, "Nije uspjelo zapisivanje u TRACE datoteku %s: jo\x9A" " %lu redaka (%s)") \
    X(kTraceWritingAgain, PBX_OPERATOR_LINE, "TRACE datoteka %s ponovo se zapisuje; nije zapisano %lu redaka")         \
    /* The host watch, in every build: what a host commonly gets wrong. Each kind is written once, then counted,    \
     * and written again after ten minutes with kWarningRepeated after it. */                                        \
    X(kEmptyCommandWarning, PBX_TRACE_LINE,                                                                           \
      "Upozorenje: GetPendingCommand je vratio 0, a command->code je prazan (0 samo kad je naredba upisana, "         \
      "ina\xE8" "e 1); naredba se vra\xE6" "a s CommandError 0003 i CommandDone")                                     \
    X(kSpinWarning, PBX_TRACE_LINE,                                                                                   \
      "Upozorenje: petlja se vrti bez zastoja: %lu prolaza u sekundi bez ijedne primljene poruke "                   \
      "(od njih %lu s GetLinkState -1, u %lu ms); ReadByte i GetLinkState neka pri\xE8" "ekaju kad nemaju ni\x9A" "ta") \
    X(kSlowCallbackWarning, PBX_TRACE_LINE,                                                                           \
      "Upozorenje: %s se vratio tek nakon %lu ms (povratni poziv treba se vratiti za nekoliko sekundi)")              \
    X(kLinkTwiceWarning, PBX_TRACE_LINE,                                                                              \
      "Upozorenje: GetLinkState je vratio 1 u dva uzastopna prolaza (1 samo jednom za svaku novu vezu, zatim 0; "    \
      "1 koji slijedi 1 uzima se kao 0)")                                                                             \
    X(kLinkRangeWarning, PBX_TRACE_LINE, "Upozorenje: GetLinkState je vratio %ld, o\xE8" "ekuje se -1, 0 ili 1")       \
    /* SendData's result, its note when the result is the message's length (or ""), the message not sent. */         \
    X(kSendFailedWarning, PBX_TRACE_LINE,                                                                             \
      "Slanje nije uspjelo: SendData je vratio %ld (0 poslano, -99 veza prekinuta)%s: %s")                           \
    X(kSendFailedByteCount, PBX_VALUE_IN_LINE, ", broj bajtova umjesto 0")                                            \
    /* After a warning written again: how many were only counted since it was last written. */                      \
    X(kWarningRepeated, PBX_VALUE_IN_LINE, " (jo\x9A %lu puta od prethodnog upozorenja)")                             \
    /* The warnings' names in the checking module's summary (kCheckSummaryWarnings). */                              \
    X(kWarningSpinName, PBX_VALUE_IN_LINE, "petlja se vrti")                                                          \
    X(kWarningLinkTwiceName, PBX_VALUE_IN_LINE, "GetLinkState 1 zaredom")                                             \
    X(kWarningLinkRangeName, PBX_VALUE_IN_LINE, "GetLinkState izvan -1..1")                                           \
    X(kWarningSlowName, PBX_VALUE_IN_LINE, "spori povratni poziv")                                                    \
    X(kWarningSendFailedName, PBX_VALUE_IN_LINE, "SendData nije uspio")                                               \
    X(kWarningEmptyCommandName, PBX_VALUE_IN_LINE, "GetPendingCommand bez koda")                                      \
    /* The checking module: a mistake of the host, as the callback, what was expected and what came. */             \
    X(kCheckMistake, PBX_TRACE_LINE, "Provjera: %s: o\xE8" "ekivano %s, do\x9A" "lo %s")                              \
    X(kCheckRepeated, PBX_VALUE_IN_LINE, " (jo\x9A %lu puta od prethodne ovakve gre\x9A" "ke)")                        \
    /* What was expected, and what came, in kCheckMistake. */                                                       \
    X(kExpectStoredByte, PBX_VALUE_IN_LINE, "0 sa spremljenim bajtom")                                               \
    X(kCameNoByte, PBX_VALUE_IN_LINE, "0 bez spremljenog bajta (ili bajt 0, koji nijedna poruka nema)")              \
    X(kExpectReadByteResult, PBX_VALUE_IN_LINE, "0 (bajt), 1 (nema bajta) ili -99 (veza prekinuta)")                 \
    X(kExpectStopResult, PBX_VALUE_IN_LINE, "0 ili 1")                                                               \
    X(kExpectSendResult, PBX_VALUE_IN_LINE, "0 (poslano) ili -99 (veza prekinuta)")                                  \
    X(kCameByteCount, PBX_VALUE_IN_LINE, "%ld (broj bajtova)")                                                        \
    X(kExpectFilledCommand, PBX_VALUE_IN_LINE, "0 samo s popunjenim zapisom, ina\xE8" "e 1")                          \
    X(kCameEmptyCode, PBX_VALUE_IN_LINE, "0, a command->code je prazan")                                             \
    X(kExpectExtensionReleased, PBX_VALUE_IN_LINE, "extension otpu\x9A" "ten jednom")                                \
    X(kCameReleasedTimes, PBX_VALUE_IN_LINE, "otpu\x9A" "ten %ld puta")                                              \
    X(kExpectExtensionReleasedByEnd, PBX_VALUE_IN_LINE,                                                               \
      "extension otpu\x9A" "ten jednom (PbxTextRelease) do kraja naredbe")                                           \
    X(kCameNotReleased, PBX_VALUE_IN_LINE, "nije otpu\x9A" "ten (jedan izgubljeni tekst po naredbi)")               \
    X(kExpectTextsStay, PBX_VALUE_IN_LINE, "da tekstovi naredbe ostaju driveru")                                     \
    X(kCameFieldReleased, PBX_VALUE_IN_LINE, "otpu\x9A" "ten %s (%ld put(a))")                                        \
    X(kExpectNoUseAfterFree, PBX_VALUE_IN_LINE, "nijedna upotreba teksta koji je driver oslobodio")                  \
    X(kCameReleasedAfterFree, PBX_VALUE_IN_LINE, "otpu\x9A" "ten %ld put(a) nakon osloba\xF0" "anja")                 \
    X(kExpectCdecl, PBX_VALUE_IN_LINE, "__cdecl (PBX_CALL: pozivatelj skida argumente sa stoga)")                   \
    X(kCameCalleePopped, PBX_VALUE_IN_LINE,                                                                           \
      "funkcija je sama skinula %ld bajtova argumenata: deklarirana je kao __stdcall (ili WINAPI, CALLBACK); "       \
      "driver bez provjera ovdje pada")                                                                               \
    /* The kinds of mistake, by name in the summary (the others are named by their callback). */                    \
    X(kCheckOwnedReleaseName, PBX_VALUE_IN_LINE, "tekstovi naredbe")                                                  \
    X(kCheckLateReleaseName, PBX_VALUE_IN_LINE, "otpu\x9A" "tanje nakon osloba\xF0" "anja")                           \
    X(kCheckConventionName, PBX_VALUE_IN_LINE, "konvencija poziva")                                                   \
    /* The checking module's summary after the end line: none, or the count followed by each kind's when there    \
     * were any (kCheckSummaryKinds: "ReadByte 3, ..."), then the watch's warnings when there were any. */           \
    X(kCheckSummaryNone, PBX_TRACE_LINE, "Provjera: kraj rada, nijedna gre\x9A" "ka doma\xE6ina")                      \
    X(kCheckSummary, PBX_TRACE_LINE, "Provjera: kraj rada, %lu gre\x9A" "aka doma\xE6ina%s")                           \
    X(kCheckSummaryKinds, PBX_VALUE_IN_LINE, ": %s")                                                                  \
    X(kCheckSummaryWarnings, PBX_VALUE_IN_LINE, "; %lu upozorenja: %s")
/* clang-format on */

#if defined(__cplusplus) && (__cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))

#include <cstddef>
#include <string_view>

namespace pbxtext {

#define PBX_TEXT_CONSTANT(id, shown, text) constexpr char id[] = text;
PBX_TEXTS(PBX_TEXT_CONSTANT)
#undef PBX_TEXT_CONSTANT

struct Row {
    const char *id;  // as written in the table ("kHandling")
    int shown;       // PBX_OPERATOR_LINE, PBX_TRACE_LINE, PBX_OPERATOR_AND_TRACE_LINE or PBX_VALUE_IN_LINE
    const char *text;
};

constexpr Row kRows[] = {
#define PBX_TEXT_ROW(id, shown, text) {#id, shown, text},
    PBX_TEXTS(PBX_TEXT_ROW)
#undef PBX_TEXT_ROW
};

// Where the conversion that starts at text[at] (a '%') ends: past its
// flags, width, precision, length and the conversion letter.
constexpr size_t ConversionEnd(std::string_view text, size_t at)
{
    size_t end = at + 1;
    while (end < text.size() && std::string_view("-+ #0123456789.lh").find(text[end]) != std::string_view::npos) ++end;
    return end < text.size() ? end + 1 : end;
}

// The fixed bytes of a line before its first value: all of a line that
// holds none. "Primljen je paket: " of kPacketReceived.
constexpr std::string_view Prefix(std::string_view text)
{
    return text.substr(0, text.find('%'));
}

}  // namespace pbxtext

#endif

#endif
