// The version check over the receiver's command interface and the evaluation
// of the versions it reports.
#include "UnitMain.h"

void TFormMain::ConnectTestBitBtnClick() {}

void TFormMain::ConnectTestBitBtnKeyPress(QChar Key) { (void)Key; }

void TFormMain::AbortButtonClick() {}

void TFormMain::ConnectTestTimerTimer() {}

void TFormMain::ConnectTestCommReceive(std::uint8_t RxData) { (void)RxData; }

void TFormMain::VersionEvaluate() {}
