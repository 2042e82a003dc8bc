/*
 * Keeps fixed German help text as arrays of lines and prints it page by page through the
 * collecting output stream. One table of spans lists the pages, and both the printing loop and the
 * accessor work from it, so they agree on content and order. The lines carry no line ends; the
 * writer adds them. A stop or an interrupt thrown while writing or waiting ends the display early.
 */
#include "console/information.h"

#include "console/console.h"
#include "console/output.h"

namespace kavex::console {

namespace {
// The length is deduced here and again by the span table, so a line can be added or removed
// without changing a count. An empty string prints as a blank line. Nothing wraps the text, so
// each entry has to fit a terminal row by itself.
const std::string_view page1[] = {
    "",
    "HINWEISE UND BERMERKUNGEN:",
    "",
    "DES steht für Data Encryption Standard. Dieses Verfahren wurde 1977 vom",
    "National Bureau of Standards (NBS) der USA für den Einsatz bei nicht",
    "geheimen Computerdaten genormt. Ich habe mich in diesem Programm weitgehend",
    "an diesen Standard gehalten, weise aber vorsichtshalber auf Folgendes hin:",
    "",
    "1. Die Sicherheit des Verfahrens kann nicht garantiert werden. Fachleute",
    "   könnten es mit großem technischen Aufwand sicher brechen. Die Schlüssel-",
    "   länge von effektiv 56 Bit hält einem massiven Einsatz schneller Hardware",
    "   möglicherweise nicht stand. Weil durch die Normung der innere Aufbau des",
    "   Verfahrens offengelegt ist, könnten Fachleute zudem ein Programm zur",
    "   Entschlüsselung bauen, das die Daten auch ohne Kenntnis des Schlüssels",
    "   entschlüsselt.",
    "   Diese Gefahr besteht allerdings bei jedem Verfahren, nicht nur bei",
    "   diesem.",
};
// Goes on with the numbered list that page 1 opens and has no heading of its own, so it has to
// follow that page.
const std::string_view page2[] = {
    "2. Es kann nicht garantiert werden, dass KAVEX korrekt nach dem DES-",
    "  Standard arbeitet. Programmierfehler, Übertragungsfehler oder sonstige",
    "   Fehler können sich eingeschlichen haben; das Programm wurde durch keinen",
    "   formalen Korrektheitsbeweis geprüft.",
    "   Es wurde auch nicht in erster Linie für den konkreten, geschweige denn",
    "   für den professionellen Einsatz entwickelt - dafür gibt es spezielle",
    "   Hardware, die zudem wesentlich schneller ist -, sondern um den Aufbau",
    "   des DES-Verfahrens kennenzulernen und zu studieren.",
    "   Wer es dennoch einsetzt, tut dies auf eigene Verantwortung.",
};
const std::string_view page3[] = {
    "Nun zu den zwei internen Modi des Programms:",
    "Beide Modi sind ebenfalls genormt. Der ECB-Modus (Electronic Code Book)",
    "arbeitet streng monoalphabetisch: Gleiche 8-Byte-Blöcke der Klardaten werden",
    "zu gleichen 8-Byte-Blöcken verschlüsselt. Charakteristische Wiederholungen",
    "von Blöcken in den verschlüsselten Daten können daher etwas über die Daten",
    "selbst verraten, was das Brechen wesentlich erleichtert.",
    "Der CBC-Modus (Cipher Block Chaining) ist in dieser Hinsicht sicherer,",
    "weil die Blöcke bei der Verschlüsselung auch untereinander verwendet",
    "werden.",
    "Sein Nachteil ist die Empfindlichkeit gegenüber Übertragungsfehlern: Ein",
    "falsches Bit in den verschlüsselten Daten pflanzt sich beim Entschlüsseln",
    "immer weiter fort, so dass selbst mit dem richtigen Schlüssel ab der Stelle",
    "des falschen Bits völlig veränderte Daten entstehen. Im ECB-Modus würde",
    "dagegen nur der beschädigte Block falsch entschlüsselt.",
};
// The figures hang together: 16 letters of 4 bits make the 64 key bits, and pc1 leaves out
// positions 8, 16, ..., 64, which gives the 56 effective bits named here and on page 1.
const std::string_view page4[] = {
    "Zur Länge und Beschaffenheit der Schlüssel",
    "Jeder Buchstabe eines Schlüssels wird in 4 Bit umgewandelt. Das Verfahren",
    "benötigt 64 Bit je Schlüssel, also 16 signifikante Buchstaben. Bei kürzeren",
    "Schlüsseln werden die restlichen Bits mit Nullen aufgefüllt; längere",
    "Schlüssel werden nach dem 16. Buchstaben abgeschnitten und bringen daher",
    "keine zusätzliche Sicherheit. Für den ernsthaften Einsatz sind also",
    "16 Buchstaben nötig, und es sollten keine naheliegenden Schlüssel verwendet",
    "werden. Der erste Angriff auf verschlüsselte Daten besteht meist darin, den",
    "Schlüssel zu raten und die damit entschlüsselten Daten zu untersuchen.",
    "Solche Angriffe lassen sich automatisieren, indem ganze Wörterbücher oder",
    "Dateien mit wahrscheinlichen Schlüsselwörtern durchprobiert werden.",
    "Die Sicherheit des DES liegt gerade darin, dass es 2 hoch 56",
    "verschiedene mögliche Schlüssel gibt - und nicht nur die wenigen tausend",
    "sinnvollen Buchstabenfolgen, aus denen die Wörter einer natürlichen",
    "Sprache bestehen.",
    "",
    "OK. - Das wärs.",
};

// The spans refer to the arrays above without copying; those have static storage, so the views
// handed out do not dangle.
const std::span<const std::string_view> pages[] = {page1, page2, page3, page4};
}  // namespace

std::span<const std::span<const std::string_view>> informationPages() { return pages; }

void showInformation() {
    for (const auto& page : pages) {
        for (std::string_view line : page) writeLine(line);
        // The pause flushes the page before it waits, and it follows the last page too. At the end
        // of standard input it returns at once, so the remaining pages print without stopping.
        waitForEnter();
    }
}

}  // namespace kavex::console
