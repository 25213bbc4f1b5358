// A Rich Text Format 1.x writer for the terminal's view: Qt reads no RTF and
// writes none. It keeps what the view's lines carry: their text, and for each
// run of text its font, size and colour.
#pragma once

#include <QByteArray>

class QTextDocument;

namespace updater {

// The whole document as an RTF file: a font table and a colour table of the
// fonts and colours its text uses, then one paragraph per line. The file is
// 7-bit ASCII: control characters and the ANSI code page's letters are
// written as byte escapes, other characters as Unicode escapes ("?" for
// readers that take no Unicode).
QByteArray DocumentToRtf(const QTextDocument& document);

}  // namespace updater
