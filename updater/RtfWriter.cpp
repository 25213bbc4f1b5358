#include "RtfWriter.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QStringList>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTextFragment>

#include <cstdint>

namespace updater {
namespace {

// The symbol fonts that the view uses (the end glyph's font); their text
// stands for pictures, not for letters of a code page.
bool IsSymbolFont(const QString& family) { return family.compare(QLatin1String("Webdings"), Qt::CaseInsensitive) == 0; }

struct RtfFont {
  QString family;
  bool fixedPitch = false;
  bool operator==(const RtfFont& other) const { return family == other.family && fixedPitch == other.fixedPitch; }
};

RtfFont FontOf(const QFont& font) {
  const QStringList families = font.families();
  const QString family = families.isEmpty() ? font.family() : families.first();
  const bool fixed = !IsSymbolFont(family) && (font.fixedPitch() || font.styleHint() == QFont::Monospace ||
                                                font.styleHint() == QFont::TypeWriter);
  return {family, fixed};
}

// Font size in half points (the view's sizes are in pixels at 96 per inch).
int HalfPoints(const QFont& font) {
  if (font.pointSizeF() > 0) return qRound(font.pointSizeF() * 2);
  if (font.pixelSize() > 0) return qRound(font.pixelSize() * 1.5);
  return 24;
}

// Text as RTF: ASCII letters as they are, RTF's own characters escaped, and
// control characters and the ANSI code page's letters beyond 7 bits (U+00A0 to
// U+00FF) as byte escapes. Everything else is a Unicode escape whose fallback
// for readers without Unicode is "?" written as a byte escape too: after a
// bare "?" some readers drop the blank that follows.
void AppendText(QByteArray& out, const QString& text) {
  for (QChar qc : text) {
    const char16_t c = qc.unicode();
    if (c == u'\\' || c == u'{' || c == u'}') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == QChar::LineSeparator) {
      out += "\\line ";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += "\\'";
      out += QByteArray::number(c, 16).rightJustified(2, '0');
    } else {
      // RTF's Unicode escape takes a signed 16-bit number; a character beyond
      // the first plane is its two UTF-16 halves.
      out += "\\u";
      out += QByteArray::number(static_cast<std::int16_t>(c));
      out += "\\'3f";
    }
  }
}

template <typename T>
int IndexIn(QList<T>& table, const T& value) {
  qsizetype i = table.indexOf(value);
  if (i < 0) {
    table.append(value);
    i = table.size() - 1;
  }
  return static_cast<int>(i);
}

}  // namespace

QByteArray DocumentToRtf(const QTextDocument& document) {
  const QFont defaultFont = document.defaultFont();
  // Font 0 is the view's own font, the document's default.
  QList<RtfFont> fonts{FontOf(defaultFont)};
  // Colour 0 is the reader's automatic colour, for text that has none set.
  QList<QRgb> colours;

  QByteArray body;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    if (block != document.begin()) body += "\\par\n";
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      const QTextCharFormat format = fragment.charFormat();
      const QFont font = format.font().resolve(defaultFont);
      body += "{\\f" + QByteArray::number(IndexIn(fonts, FontOf(font)));
      body += "\\fs" + QByteArray::number(HalfPoints(font));
      const QBrush brush = format.foreground();
      const int colour = brush.style() == Qt::NoBrush ? 0 : IndexIn(colours, brush.color().rgb()) + 1;
      body += "\\cf" + QByteArray::number(colour) + ' ';
      AppendText(body, fragment.text());
      body += '}';
    }
  }

  QByteArray rtf = "{\\rtf1\\ansi\\deff0\\uc1\n{\\fonttbl";
  for (qsizetype i = 0; i < fonts.size(); ++i) {
    const RtfFont& f = fonts[i];
    rtf += "{\\f" + QByteArray::number(i);
    rtf += f.fixedPitch ? "\\fmodern" : "\\fnil";
    rtf += IsSymbolFont(f.family) ? "\\fcharset2" : "\\fcharset0";
    if (f.fixedPitch) rtf += "\\fprq1";
    rtf += ' ';
    QString name = f.family;
    name.remove(QLatin1Char(';'));
    AppendText(rtf, name);
    rtf += ";}";
  }
  rtf += "}\n{\\colortbl ;";
  for (QRgb c : colours) {
    rtf += "\\red" + QByteArray::number(qRed(c)) + "\\green" + QByteArray::number(qGreen(c)) + "\\blue" +
           QByteArray::number(qBlue(c)) + ';';
  }
  rtf += "}\n\\pard\\plain\n";
  rtf += body;
  rtf += "\n}\n";
  return rtf;
}

}  // namespace updater
