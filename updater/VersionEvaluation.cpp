/*
 * Takes the strings a finished version check reported and decides, board by board, whether an
 * update is needed, then builds the labels and log lines the main window shows. EvaluateVersions
 * runs everything in a fixed order: the model check, then the variant flags from the main
 * version's last two characters, then each board's state, then the captions. The flags must be set
 * before the main caption, whose suffix is built from them. The helpers keep no state of their
 * own.
 */
#include "VersionEvaluation.h"

#include <string_view>

namespace versioncheck {

int OrdinalCompare(const QString& a, const QString& b) {
  // char16_t is unsigned, so this orders by code unit, never by locale.
  const std::u16string_view x(reinterpret_cast<const char16_t*>(a.utf16()), size_t(a.size()));
  const std::u16string_view y(reinterpret_cast<const char16_t*>(b.utf16()), size_t(b.size()));
  return x.compare(y);
}

// Any value outside the three named states, kNoVersion included, shows as grey text.
StatusColour StateColour(int state) {
  switch (state) {
    case kUpdateNeeded: return StatusColour::Fuchsia;
    case kUpToDate: return StatusColour::Green;
    case kOtherVersion: return StatusColour::WindowText;
    default: return StatusColour::GrayText;
  }
}

namespace {

// Equal 2, smaller 1, larger 3.
int StateByComparison(const QString& reported, const QString& newest) {
  const int c = OrdinalCompare(reported, newest);
  if (c == 0) return kUpToDate;
  return c < 0 ? kUpdateNeeded : kOtherVersion;
}

bool FirstIsOneOf(const QString& s, QLatin1StringView chars) {
  return !s.isEmpty() && chars.contains(s.at(0));
}

// The last letter of the main-board version names its variant.
void ApplyVariantFlags(const QString& version, int& blockVersion, int& shortRfu) {
  // Callers guard against an empty version. With a single character, K is L itself, so a lone "B"
  // counts as non-digit and takes the `|= 1` branch.
  const QChar L = version.at(version.size() - 1);
  const QChar K = version.size() >= 2 ? version.at(version.size() - 2) : L;
  // blockVersion is OR-ed into whatever the input carried, while shortRfu is overwritten. Example:
  // "4105B" has K '5', a digit, so the result gets blockVersion |= 40 and shortRfu 40.
  if (L == u'B') {
    if (K >= u'0' && K <= u'9') {
      blockVersion |= 40;
      shortRfu = 40;
    } else {
      blockVersion |= 1;
      shortRfu = 0;
    }
  } else if (L == u'R') {
    shortRfu = 1;
  } else if (L == u'Q') {
    blockVersion |= 1;
    shortRfu = 1;
  } else {
    shortRfu = 0;
  }
}

int MainState(const QString& v, const QString& newest) {
  if (v.isEmpty()) return kNoVersion;
  if (FirstIsOneOf(v, QLatin1StringView("90123"))) return kUpdateNeeded;
  // Only the first four characters are compared, so the variant letter is ignored. Example:
  // "4105B" against newest "4106" compares "4105" with "4106", which is smaller, so an update is
  // needed.
  if (v.at(0) == u'4') return StateByComparison(v.left(4), newest);
  return kOtherVersion;
}

int DecoderState(const QString& v, const QString& newest) {
  if (v.isEmpty()) return kNoVersion;
  // This exact string is checked before the leading-character rule, because its leading '4' would
  // otherwise fall through to kOtherVersion.
  if (v == QLatin1StringView("4NCA")) return kUpdateNeeded;
  if (FirstIsOneOf(v, QLatin1StringView("9AB012"))) return kUpdateNeeded;
  if (v.at(0) == u'3') return StateByComparison(v, newest);
  return kOtherVersion;
}

int PanelState(const QString& v, const QString& newest) {
  if (v.isEmpty()) return kNoVersion;
  if (FirstIsOneOf(v, QLatin1StringView("9012345"))) return kUpdateNeeded;
  if (v.at(0) == u'6') return StateByComparison(v, newest);
  return kOtherVersion;
}

// The digital decoder board is not asked; its age follows from the serial number.
int VariVurState(const QString& serial) {
  const QString prefix = serial.left(4);
  // Ordinal comparison takes the first differing code unit. Example: "09680500" is at most
  // "09680660", so an update is needed, while "09680700" is kOtherVersion.
  if (prefix == QLatin1StringView("0968"))
    return OrdinalCompare(serial, QStringLiteral("09680660")) <= 0 ? kUpdateNeeded : kOtherVersion;
  if (prefix == QLatin1StringView("0971"))
    return OrdinalCompare(serial, QStringLiteral("09710140")) <= 0 ? kUpdateNeeded : kOtherVersion;
  return kNoVersion;
}

QString MainSuffix(int blockVersion, int shortRfu) {
  if (blockVersion != 0 && shortRfu != 0) return QStringLiteral("Q");
  if (blockVersion != 0) return QStringLiteral("B");
  if (shortRfu != 0) return QStringLiteral("R");
  return QString();
}

QString LogLine(const char* board, const BoardStatus& b) {
  return QStringLiteral(" %1 (%2): ").arg(QLatin1StringView(board)).arg(b.state) + b.caption;
}

}  // namespace

EvaluationResult EvaluateVersions(const EvaluationInput& in) {
  EvaluationResult r;
  r.BlockVersion = in.BlockVersion;
  r.ShortRfu = in.ShortRfu;

  // For another model only `log` and serialButtonsEnabled matter, and the buttons stay enabled
  // only when RestrictedType is 0.
  if (!in.ReceiverStr.contains(QLatin1StringView("9300"))) {
    r.wrongModel = true;
    r.serialButtonsEnabled = in.RestrictedType == 0;
    r.log.push_back(QStringLiteral(" receiver is not ZT9300K"));
    return r;
  }

  if (!in.MainVerStr.isEmpty()) ApplyVariantFlags(in.MainVerStr, r.BlockVersion, r.ShortRfu);
  r.main.state = MainState(in.MainVerStr, in.MainNewVerStr);
  r.decoder.state = DecoderState(in.DecorderVerStr, in.DecorderNewVerStr);
  r.panel.state = PanelState(in.PanelVerStr, in.PanelNewVerStr);
  r.variVur.state = VariVurState(in.SerialNumber);
  // An old panel board goes with an old digital decoder board.
  if (r.panel.state == kUpdateNeeded) r.variVur.state = kUpdateNeeded;

  const QString arrow = QStringLiteral(" => ");
  r.main.caption = in.MainVerStr + arrow + in.MainNewVerStr + MainSuffix(r.BlockVersion, r.ShortRfu);
  // The main window reads r.log[0] to r.log[3] in board order, so these four push_backs must stay
  // in this order.
  r.log.push_back(LogLine("MainBoard", r.main));
  r.decoder.caption = in.DecorderVerStr + arrow + in.DecorderNewVerStr;
  r.log.push_back(LogLine("Decorder", r.decoder));
  r.panel.caption = in.PanelVerStr + arrow + in.PanelNewVerStr;
  r.log.push_back(LogLine("Panel", r.panel));

  // kNoVersion also shows the caution, so a serial outside both known prefixes is treated like an
  // old board.
  r.cautionVisible = r.variVur.state != kOtherVersion;
  r.variVur.caption =
      (r.cautionVisible ? QStringLiteral("(307A)=> ") : QStringLiteral("(507A)=> ")) + in.VariVurNewVerStr;
  r.log.push_back(LogLine("VariVur", r.variVur));
  r.serialButtonsEnabled = true;
  return r;
}

}  // namespace versioncheck
