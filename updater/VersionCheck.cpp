// The version check over the receiver's command interface and the evaluation
// of the versions it reports.
#include "UnitMain.h"

#include "BoardColors.h"
#include "Controls.h"
#include "CommX.h"
#include "MessageBox.h"
#include "Timer.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"
#include "VersionEvaluation.h"
#include "VersionParse.h"

#include <QLabel>

namespace {

// The letter that, typed on "VersionCheck", enables the serial-line boards
// without a check (service use only; deliberately not shown anywhere).
constexpr char16_t kWriteEnableKey = u'j';

const char kCRLF[2] = {'\r', '\n'};

QColor ColourOf(versioncheck::StatusColour c) {
  using versioncheck::StatusColour;
  switch (c) {
    case StatusColour::Yellow: return boardcolor::Yellow();
    case StatusColour::Blue: return boardcolor::Blue();
    case StatusColour::Red: return boardcolor::Red();
    case StatusColour::Green: return boardcolor::Green();
    case StatusColour::Fuchsia: return boardcolor::Fuchsia();
    case StatusColour::WindowText: return boardcolor::WindowText();
    case StatusColour::GrayText: break;
  }
  return boardcolor::Gray();
}

// The 11 bytes of the request, in five transmissions: CR LF, "VR", CR LF,
// "VRP", CR LF.
void SendVersionRequest(TCommX* comm) {
  comm->TransBlock(kCRLF, 2);
  comm->TransString("VR");
  comm->TransBlock(kCRLF, 2);
  comm->TransString("VRP");
  comm->TransBlock(kCRLF, 2);
}

// The boot-mode writer holds the port from its first step to its last.
bool BoardWriteHoldsPort() { return FormSHBoot != nullptr && FormSHBoot->BootState != 0; }

}  // namespace

void TFormMain::ConnectTestBitBtnClick() {
  // The boot-mode writer holds the port while it writes: reopening it here
  // would cut the line under the running write.
  if (BoardWriteHoldsPort()) {
    platform::ShowMessage(QStringLiteral("VersionCheck cannot start while a board is being written."));
    return;
  }

  LogFileAdd(QStringLiteral("[VersionTest](FormMain) clicked"));

  SetTag(ConnectTestBitBtn, 1);
  SetFontColor(ConnectTestBitBtn, boardcolor::Yellow());
  AbortButton->setEnabled(true);

  RetryCount = 0;
  vr_state = 0;
  ReceiverStr.clear();
  CanNotFindFlag = 0;
  MainVerStr.clear();
  DecorderVerStr.clear();
  PanelVerStr.clear();
  rs_tmp.clear();
  ms_tmp.clear();
  ds_tmp.clear();
  ps_tmp.clear();
  MainVerLabel->clear();
  DecorderVerLabel->clear();
  PanelVerLabel->clear();
  VariVurVerLabel->clear();
  // VR_str stays: a line cut off by an earlier check is continued.

  // Raises when the port cannot be opened; the check then stays running
  // without a timer until "Abort".
  FormTerminal->OpenButtonClick();

  ConnectTestTimer->Tag = 0;
  ConnectTestTimer->SetEnabled(true);
  SendVersionRequest(CommX1);
  LogFileSave(3);
}

void TFormMain::ConnectTestTimerTimer() {
  ConnectTestTimer->SetEnabled(false);
  if (BoardWriteHoldsPort()) {
    // The port is the write's: no request goes into it and Abort does not
    // close it. The check ends here without a result.
    AbortButtonClick();
    return;
  }
  ConnectTestTimer->Tag = ConnectTestTimer->Tag + 1;
  if (ConnectTestTimer->Tag <= 3) {
    SendVersionRequest(CommX1);
    ConnectTestTimer->SetEnabled(true);
    return;
  }
  // Four requests 3 s apart went unanswered.
  AbortButtonClick();
  SetFontColor(ConnectTestBitBtn, boardcolor::Red());
  ConnectTestTimer->Tag = 0;
  BlockVersion = 0;
  MainBoardBitBtn->setEnabled(false);
  DecoderBitBtn->setEnabled(false);
  PanelBitBtn->setEnabled(false);
}

void TFormMain::AbortButtonClick() {
  LogFileAdd(QStringLiteral("VersionTest Finish"));
  ConnectTestTimer->SetEnabled(false);
  SetTag(ConnectTestBitBtn, 0);
  AbortButton->setEnabled(false);
  if (!BoardWriteHoldsPort()) FormTerminal->CloseButtonClick();
  ConnectTestBitBtn->setEnabled(true);
  LogFileSave(3);
}

void TFormMain::ConnectTestCommReceive(std::uint8_t RxData) {
  versioncheck::ReplyFields fields{VR_str, rs_tmp, ms_tmp, ds_tmp, ps_tmp, vr_state, CanNotFindFlag};
  const versioncheck::ReplyResult r = versioncheck::ReceiveReplyByte(fields, RxData);
  for (const auto& step : r.steps) {
    if (step.kind == versioncheck::ReplyStep::Log)
      LogFileAdd(step.text);
    else
      LogFileSave(3);
  }
  switch (r.outcome) {
    case versioncheck::ReplyOutcome::None:
      return;
    case versioncheck::ReplyOutcome::NotReady:
      AbortButtonClick();
      platform::ShowMessage(QStringLiteral("Receiver not ready yet.  Click [OK] to restart VersionCheck."));
      ConnectTestBitBtnClick();
      return;
    case versioncheck::ReplyOutcome::Complete:
      AbortButtonClick();
      ReceiverStr = rs_tmp;
      MainVerStr = ms_tmp;
      DecorderVerStr = ds_tmp;
      PanelVerStr = ps_tmp;
      SetFontColor(ConnectTestBitBtn, boardcolor::Green());
      VersionEvaluate();
      return;
  }
}

void TFormMain::ConnectTestBitBtnKeyPress(QChar Key) {
  if (Key.unicode() != kWriteEnableKey) return;
  LogFileAdd(QStringLiteral("Emagency Return to Write enable."));
  LogFileSave(3);
  // The same enable as a click on the "Step 3" text, logged.
  Step03LabelClick();
}

void TFormMain::VersionEvaluate() {
  versioncheck::EvaluationInput in;
  in.ReceiverStr = ReceiverStr;
  in.MainVerStr = MainVerStr;
  in.DecorderVerStr = DecorderVerStr;
  in.PanelVerStr = PanelVerStr;
  in.MainNewVerStr = MainNewVerStr;
  in.DecorderNewVerStr = DecorderNewVerStr;
  in.PanelNewVerStr = PanelNewVerStr;
  in.VariVurNewVerStr = VariVurNewVerStr;
  in.SerialNumber = SerialNumberEdit->text();
  in.RestrictedType = RestrictedType;
  in.BlockVersion = BlockVersion;
  in.ShortRfu = ShortRfu;
  const versioncheck::EvaluationResult r = versioncheck::EvaluateVersions(in);

  QWidget* const boards[] = {MainBoardBitBtn, DecoderBitBtn, PanelBitBtn, VariVurBitBtn};
  if (r.wrongModel) {
    for (const QString& line : r.log) LogFileAdd(line);
    platform::ShowMessage(QStringLiteral("Receiver is NOT ZT-9300K !"));
    MainBoardBitBtn->setEnabled(r.serialButtonsEnabled);
    DecoderBitBtn->setEnabled(r.serialButtonsEnabled);
    PanelBitBtn->setEnabled(r.serialButtonsEnabled);
    for (QWidget* b : boards) SetFontColor(b, boardcolor::Gray());
    return;
  }

  BlockVersion = r.BlockVersion;
  ShortRfu = r.ShortRfu;

  // Board by board: colour, enabled state (VariVur's follows the serial number
  // alone), label, log line.
  const versioncheck::BoardStatus* const status[] = {&r.main, &r.decoder, &r.panel, &r.variVur};
  QLabel* const labels[] = {MainVerLabel, DecorderVerLabel, PanelVerLabel, VariVurVerLabel};
  for (int i = 0; i < 4; ++i) {
    SetFontColor(boards[i], ColourOf(versioncheck::StateColour(status[i]->state)));
    if (i < 3) boards[i]->setEnabled(true);
    if (i == 3) VariVurCoutionLabel->setVisible(r.cautionVisible);
    labels[i]->setText(status[i]->caption);
    LogFileAdd(r.log[size_t(i)]);
  }
}
