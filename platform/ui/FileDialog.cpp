/*
 * Builds a ShownFileDialog from the public fields, then either hands it to the test answerer or
 * shows a QFileDialog built from the same data. Both paths end in one step that turns the typed
 * name into FileName. The rig's state lives in one function-static Answerer that every dialog
 * shares.
 */
#include "FileDialog.h"

#include <QFileDialog>
#include <QFileInfo>

#include <algorithm>

namespace platform {
namespace {

// Test switchboard: while active, dialogs are only recorded in shown and answered by answer.
struct Answerer {
  bool active = false;
  std::function<std::optional<QString>(const rig::ShownFileDialog&)> answer;
  std::vector<rig::ShownFileDialog> shown;
};

Answerer& Rig() {
  static Answerer answerer;
  return answerer;
}

// The filter's pairs: descriptions and their ';'-separated patterns.
void SplitFilter(const QString& filter, QStringList& descriptions, QStringList& patterns) {
  // Parts are taken in pairs; an odd last part is dropped, so "Text|*.txt|All" yields one pair.
  const QStringList parts = filter.split(QLatin1Char('|'));
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    descriptions.append(parts[i]);
    patterns.append(parts[i + 1]);
  }
}

// Qt takes the patterns from the last parentheses of a name filter, separated
// by blanks; the description is shown as it is given. "*.*" means every file,
// names without a dot too.
QString QtNameFilter(const QString& description, const QString& patterns) {
  QStringList list;
  // For example, "Text|*.txt;*.*" becomes "Text (*.txt *)".
  for (const QString& p : patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const QString pattern = p.trimmed();
    if (!pattern.isEmpty()) list.append(pattern == QStringLiteral("*.*") ? QStringLiteral("*") : pattern);
  }
  return description + QStringLiteral(" (") + list.join(QLatin1Char(' ')) + QStringLiteral(")");
}

QString WithDefaultExt(const QString& name, const QString& ext) {
  // "report" with "csv" becomes "report.csv"; "report.txt" and any name with an empty ext stay as
  // they are.
  if (ext.isEmpty() || !QFileInfo(name).suffix().isEmpty()) return name;
  return name + QLatin1Char('.') + ext;
}

}  // namespace

bool FileDialog::Execute(QWidget* parent) {
  rig::ShownFileDialog shown;
  shown.kind = kind_;
  SplitFilter(Filter, shown.descriptions, shown.patterns);
  // FilterIndex counts from 1 and is clamped into range: with two pairs, 0 gives 0 and 5 gives 1.
  shown.chosen = shown.descriptions.isEmpty()
                     ? 0
                     : std::clamp(FilterIndex - 1, 0, static_cast<int>(shown.descriptions.size()) - 1);
  shown.defaultExt = DefaultExt;

  std::optional<QString> typed;
  if (Rig().active) {
    // Recorded even without an answer function, so a cancelled dialog still shows in FileDialogs.
    Rig().shown.push_back(shown);
    if (Rig().answer) typed = Rig().answer(shown);
  } else {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(kind_ == Kind::Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(kind_ == Kind::Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // The operator chose to replace the file by naming it.
    if (kind_ == Kind::Save) dialog.setOption(QFileDialog::DontConfirmOverwrite);
    // The descriptions already name their patterns.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    QStringList filters;
    for (qsizetype i = 0; i < shown.descriptions.size(); ++i)
      filters.append(QtNameFilter(shown.descriptions[i], shown.patterns[i]));
    dialog.setNameFilters(filters);
    // chosen is a valid index here because it was clamped whenever there is a filter.
    if (!filters.isEmpty()) dialog.selectNameFilter(filters[shown.chosen]);
    if (!FileName.isEmpty()) dialog.selectFile(FileName);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) typed = dialog.selectedFiles().first();
  }
  // Cancel or an empty name leaves FileName untouched.
  if (!typed || typed->isEmpty()) return false;
  // A relative name is resolved against the working directory.
  FileName = QFileInfo(WithDefaultExt(*typed, DefaultExt)).absoluteFilePath();
  return true;
}

namespace rig {

void AnswerFileDialogs(std::function<std::optional<QString>(const ShownFileDialog&)> answer) {
  Rig().active = true;
  Rig().answer = std::move(answer);
}

void ShowFileDialogs() {
  Rig().active = false;
  Rig().answer = nullptr;
}

std::vector<ShownFileDialog> FileDialogs() { return Rig().shown; }

void ClearFileDialogs() { Rig().shown.clear(); }

}  // namespace rig
}  // namespace platform
