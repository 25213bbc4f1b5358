#include "UnitVariVur.h"

TFormVariVur* FormVariVur = nullptr;

TFormVariVur::TFormVariVur(QWidget* parent) : QWidget(parent) {}
