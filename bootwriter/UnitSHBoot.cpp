#include "UnitSHBoot.h"

TFormSHBoot* FormSHBoot = nullptr;

TFormSHBoot::TFormSHBoot(QWidget* parent) : QWidget(parent) {}

void TFormSHBoot::BoardInitialize(int Board) { (void)Board; }

void TFormSHBoot::BootCommReceive(std::uint8_t RxData) { (void)RxData; }
