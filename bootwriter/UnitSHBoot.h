#pragma once

#include <QWidget>

#include <cstdint>

class TFormSHBoot : public QWidget {
  Q_OBJECT
 public:
  explicit TFormSHBoot(QWidget* parent = nullptr);

  // 0 while idle; the main window routes received bytes here while it is not 0.
  int BootState = 0;

  // Prepares the window for board 0 (main), 1 (decoder) or 2 (panel).
  void BoardInitialize(int Board);

  // One received byte of the boot-mode exchange.
  void BootCommReceive(std::uint8_t RxData);
};

extern TFormSHBoot* FormSHBoot;
