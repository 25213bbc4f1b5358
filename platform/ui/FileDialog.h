// File-open and file-save dialogs in the shape the windows use: a filter of
// "description|patterns" pairs, the chosen pair (counted from 1), a default
// extension and the chosen file's name. In the programs they are Qt's modal
// file dialogs. Test rigs answer them from the test instead of showing them.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace platform {

class FileDialog {
 public:
  enum class Kind { Open, Save };

  explicit FileDialog(Kind kind) : kind_(kind) {}

  // "desc|patterns|desc|patterns...", patterns separated by ';'.
  QString Filter;
  // The pair chosen when the dialog opens, 1 for the first.
  int FilterIndex = 1;
  // Added (behind a dot) to a chosen name that has no extension; empty for none.
  QString DefaultExt;
  // The chosen file's full name after a confirmed Execute.
  QString FileName;

  // Shows the dialog modally. True when the operator confirmed a name; a save
  // dialog then asks nothing when the file exists.
  bool Execute(QWidget* parent);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

namespace rig {

// What a dialog showed, as the test's answer sees it.
struct ShownFileDialog {
  FileDialog::Kind kind = FileDialog::Kind::Open;
  // The descriptions of the filter, in order, and the one chosen (from 0).
  QStringList descriptions;
  QStringList patterns;
  int chosen = 0;
  QString defaultExt;
};

// From now on dialogs are not shown: each is answered at once by `answer`,
// which returns the name the operator types (a relative name is taken from the
// working directory) or nothing for Cancel. A null answer cancels every dialog.
void AnswerFileDialogs(std::function<std::optional<QString>(const ShownFileDialog&)> answer);

// Dialogs are shown again as in the programs (for tests of the real dialog).
void ShowFileDialogs();

// The dialogs answered so far.
std::vector<ShownFileDialog> FileDialogs();
void ClearFileDialogs();

}  // namespace rig
}  // namespace platform
