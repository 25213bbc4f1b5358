#include "VersionParse.h"

namespace versioncheck {

namespace {

constexpr std::uint8_t kCR = 0x0D;
constexpr std::uint8_t kLF = 0x0A;

// The model text ends in an optional "_" before "Main"; only a lone trailing
// one goes ("ZT_9300_" keeps both, since its first "_" is not the last).
void DropSeparatorUnderscore(QString& model) {
  const qsizetype first = model.indexOf(QLatin1Char('_'));
  if (first >= 0 && first == model.size() - 1) model.chop(1);
}

QString WithoutTrailingBlanks(QString s) {
  qsizetype n = s.size();
  while (n > 0 && s.at(n - 1).unicode() < 33) --n;
  s.truncate(n);
  return s;
}

// "VER-C" <model> ["_"] "Main" ["_"] <main> " D" <decoder> " " ...
// Each field is taken only once the text before it was found; a line that
// stops early keeps what it reached and completes nothing.
void ParseVerC(ReplyFields& f, const QString& line, qsizetype at) {
  QString t = line.mid(at + 5);
  const qsizetype main = t.indexOf(QLatin1String("Main"));
  if (main < 0) return;
  f.rs_tmp = t.left(main);
  DropSeparatorUnderscore(f.rs_tmp);
  t = t.mid(main + 4);
  if (t.startsWith(QLatin1Char('_'))) t.remove(0, 1);

  const qsizetype d = t.indexOf(QLatin1String(" D"));
  if (d < 0) return;
  f.ms_tmp = t.left(d);
  t = t.mid(d + 2);

  const qsizetype space = t.indexOf(QLatin1Char(' '));
  if (space < 0) return;
  f.ds_tmp = t.left(space);
  f.vr_state = 1;
}

}  // namespace

ReplyResult HandleReplyLine(ReplyFields& f) {
  ReplyResult r;
  auto log = [&r](const QString& s) { r.steps.push_back({ReplyStep::Log, s}); };
  auto save = [&r] { r.steps.push_back({ReplyStep::Save, QString()}); };
  const QString line = f.VR_str;

  if (line.contains(QLatin1String("Can not FIND"))) f.CanNotFindFlag = 1;
  if (f.CanNotFindFlag == 1) {
    log(QStringLiteral("VersionTest:") + line);
    save();
  }

  const qsizetype verC = line.indexOf(QLatin1String("VER-C"));
  if (verC >= 0 && f.CanNotFindFlag == 0) {
    log(QStringLiteral("VR res:") + line);
    ParseVerC(f, line, verC);
    save();
  }

  const qsizetype verP = line.indexOf(QLatin1String("VER-P:"));
  if (verP >= 0) {
    log(QStringLiteral("VRP res:") + line);
    // The character right after the colon is a separator and is skipped.
    f.ps_tmp = WithoutTrailingBlanks(line.mid(verP + 7));
    if (f.vr_state == 1) f.vr_state = 2;
    if (f.CanNotFindFlag == 1) {
      f.VR_str.clear();
      log(QStringLiteral("Wait and Retry [VersionCheck]"));
      save();
      r.outcome = ReplyOutcome::NotReady;
      return r;
    }
    save();
  }

  f.VR_str.clear();
  if (f.vr_state == 2) r.outcome = ReplyOutcome::Complete;
  return r;
}

ReplyResult ReceiveReplyByte(ReplyFields& f, std::uint8_t RxData) {
  if (RxData == kLF) return {};
  if (RxData == kCR) return HandleReplyLine(f);
  if (f.VR_str.size() < kMaxReplyLine) f.VR_str.append(QChar(char16_t(RxData)));
  return {};
}

}  // namespace versioncheck
