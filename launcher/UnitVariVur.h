#pragma once

#include <QWidget>

class TFormVariVur : public QWidget {
  Q_OBJECT
 public:
  explicit TFormVariVur(QWidget* parent = nullptr);
};

extern TFormVariVur* FormVariVur;
