#include "UnitSHBoot.h"

TFormSHBoot* FormSHBoot = nullptr;

TFormSHBoot::TFormSHBoot(QWidget* parent) : QWidget(parent) {}
