#pragma once

#include <QWidget>

class TFormVariVur : public QWidget {
  Q_OBJECT
 public:
  explicit TFormVariVur(QWidget* parent = nullptr);

  // True while a started writer is being followed; the windows refuse to close then.
  bool NowCommandExecute = false;
};

extern TFormVariVur* FormVariVur;
