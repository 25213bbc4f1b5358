// The whole version check in the updater against the simulated receiver on a
// pseudo-terminal: the request on the line, the replies, the resends and the
// give-up, the not-ready restart, Abort, and the ports that cannot be used.
#include "UpdaterRig.h"

#include "BoardColors.h"
#include "Clock.h"
#include "CommandMode.h"
#include "CommX.h"
#include "Controls.h"
#include "ProcessCounts.h"
#include "PtyPair.h"
#include "SimReceiver.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>

#include <memory>
#include <string>

namespace {

using platform::rig::WaitUntil;

// Real milliseconds for WaitUntil, independent of the clock speed each test sets.
constexpr int kWaitMs = 30000;  // real time; generous for a loaded machine

// Each test gets a fresh pseudo-terminal pair with the simulated receiver on the master side,
// answering each command through mode_'s handler according to the config Start sets.
class VersionCheckE2E : public UpdaterRig {
 protected:
  void SetUp() override {
    UpdaterRig::SetUp();
    pair_ = std::make_unique<PtyPair>();
    sim_ = std::make_unique<sim::SimReceiver>(pair_->MasterFd());
    sim_->SetMode(sim::SimReceiver::Mode::Normal);
    sim_->SetCommandHandler(mode_.Handler());
  }
  // The rig is torn down first; then the simulator, which was built on the pair's master
  // descriptor, goes before the pair. The clock goes back to normal speed so a later test does not
  // inherit a fast one.
  void TearDown() override {
    UpdaterRig::TearDown();
    sim_.reset();
    pair_.reset();
    platform::SetClockSpeed(1);
  }

  // Start-up's port search selects the pseudo-terminal: the rig's ports come last.
  // Checks that wait for a reply run the clock slowly enough (3 s ticks of
  // 1.5 s real) that a loaded machine answers before the next resend; checks
  // that only wait for the give-up run it fast.
  void Start(double clockSpeed, const sim::CommandMode::Config& receiver = {}) {
    // The receiver is configured before the updater starts, so the very first request is already
    // answered as the test wants.
    mode_.SetConfig(receiver);
    platform::SetClockSpeed(clockSpeed);
    PrepareUnpackedFiles();
    StartUpdater();
    // Everything below talks to the simulator only if start-up picked the pseudo-terminal's port.
    ASSERT_EQ(FormMain->CommX1->PortNo(), pair_->PortNumber());
  }

  // Calling the exit handler after setting the text makes the updater act on the serial as if the
  // field had lost focus; BlockVersion, for one, is checked right after.
  static void EnterSerial(const char* serial) {
    FormMain->SerialNumberEdit->setText(QString::fromLatin1(serial));
    FormMain->SerialNumberEditExit();
  }

  // A check counts as running while the check button's Tag is nonzero.
  static bool Running() { return Tag(FormMain->ConnectTestBitBtn) != 0; }
  static QColor CheckColour() { return FontColor(FormMain->ConnectTestBitBtn); }

  // The window is back to idle and the port given back.
  static void ExpectIdleAndPortFree() {
    EXPECT_EQ(Tag(FormMain->ConnectTestBitBtn), 0);
    EXPECT_FALSE(FormMain->ConnectTestTimer->Enabled());
    EXPECT_FALSE(FormMain->AbortButton->isEnabled());
    EXPECT_TRUE(FormMain->ConnectTestBitBtn->isEnabled());
    EXPECT_EQ(FormMain->CommX1->Tag, 0);
    EXPECT_FALSE(FormMain->CommX1->IsOpen());
    EXPECT_TRUE(FormTerminal->OpenButton->isEnabled());
    EXPECT_FALSE(FormTerminal->CloseButton->isEnabled());
  }

  // `expected` appears in the general log in this order (other lines between).
  static void ExpectLogInOrder(const QStringList& expected) {
    const QStringList log = GeneralLogTexts();
    qsizetype at = 0;
    for (const QString& line : expected) {
      at = log.indexOf(line, at);
      ASSERT_GE(at, 0) << "missing or out of order: " << line.toStdString() << "\nlog:\n"
                       << log.join(QLatin1Char('\n')).toStdString();
      ++at;
    }
  }

  // Members are destroyed in reverse order of declaration, so mode_, declared first, is destroyed
  // after sim_.
  sim::CommandMode mode_;  // outlives the simulator, which calls it
  std::unique_ptr<PtyPair> pair_;
  std::unique_ptr<sim::SimReceiver> sim_;
};

// A row for a check that completes: the serial and the three versions the receiver reports, then
// the colours each board button should end with, the main board state and label, whether the
// caution label shows, and the BlockVersion and ShortRfu values.
struct CompleteCase {
  const char* name;
  const char* serial;
  const char* mainV;
  const char* decoderV;
  const char* panelV;
  // expected
  QColor (*main)();
  QColor (*decoder)();
  QColor (*panel)();
  QColor (*variVur)();
  int mainState;
  const char* mainLabel;
  bool caution;
  int blockVersion, shortRfu;
};

void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }

class CompleteCheck : public VersionCheckE2E, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(CompleteCheck, ButtonsAndLabelsFollowTheReply) {
  const CompleteCase& c = GetParam();
  // Clock speed 2 waits for a reply, so the slow clock keeps resends from overtaking a loaded
  // machine's answer.
  Start(2, {.mainVersion = c.mainV, .decoderVersion = c.decoderV, .panelVersion = c.panelV});
  EnterSerial(c.serial);
  ASSERT_FALSE(FormMain->MainBoardBitBtn->isEnabled());  // no marker file: they wait for a check

  FormMain->ConnectTestBitBtnClick();
  // Yellow marks a check that has started and not yet ended.
  EXPECT_EQ(CheckColour(), boardcolor::Yellow());
  EXPECT_TRUE(FormMain->AbortButton->isEnabled());
  ASSERT_TRUE(WaitUntil([] { return !Running(); }, kWaitMs));

  EXPECT_EQ(CheckColour(), boardcolor::Green());
  ExpectIdleAndPortFree();
  EXPECT_EQ(FormMain->ReceiverStr, QStringLiteral("ZT9300K"));
  EXPECT_EQ(FormMain->MainVerStr, QString::fromLatin1(c.mainV));
  EXPECT_EQ(FormMain->DecorderVerStr, QString::fromLatin1(c.decoderV));
  EXPECT_EQ(FormMain->PanelVerStr, QString::fromLatin1(c.panelV));
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), c.main());
  EXPECT_EQ(FontColor(FormMain->DecoderBitBtn), c.decoder());
  EXPECT_EQ(FontColor(FormMain->PanelBitBtn), c.panel());
  EXPECT_EQ(FontColor(FormMain->VariVurBitBtn), c.variVur());
  EXPECT_TRUE(FormMain->MainBoardBitBtn->isEnabled());
  EXPECT_TRUE(FormMain->DecoderBitBtn->isEnabled());
  EXPECT_TRUE(FormMain->PanelBitBtn->isEnabled());
  EXPECT_EQ(FormMain->MainVerLabel->text(), QString::fromLatin1(c.mainLabel));
  // The decoder and panel labels show the reported version, then " => " and the version named in
  // the label.
  EXPECT_EQ(FormMain->DecorderVerLabel->text(), QString::fromLatin1(c.decoderV) + QStringLiteral(" => 3N5A"));
  EXPECT_EQ(FormMain->PanelVerLabel->text(), QString::fromLatin1(c.panelV) + QStringLiteral(" => 603A"));
  EXPECT_EQ(FormMain->VariVurCoutionLabel->isVisibleTo(FormMain), c.caution);
  EXPECT_EQ(FormMain->BlockVersion, c.blockVersion);
  EXPECT_EQ(FormMain->ShortRfu, c.shortRfu);

  // Every request on the line is the 11 bytes of CR LF "VR" CR LF "VRP" CR LF.
  EXPECT_GE(mode_.Requests(), 1);
  // Bytes heard equal 11 per counted request, so nothing beyond whole requests went out; one
  // request gives 11.
  EXPECT_EQ(sim_->BytesHeard(), 11u * std::uint64_t(mode_.Requests()));
  const auto commands = mode_.Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "VR");
  EXPECT_EQ(commands[1], "VRP");

  // The VR reply is trimmed because the simulator's reply string carries its line ending, which
  // the logged line does not.
  ExpectLogInOrder({QStringLiteral("[VersionTest](FormMain) clicked"),
                    QStringLiteral("VR res:") + QString::fromLatin1(sim::CommandMode::VrReply(mode_.GetConfig()).c_str()).trimmed(),
                    QStringLiteral("VRP res:VER-P: ") + QString::fromLatin1(c.panelV),
                    QStringLiteral("VersionTest Finish"),
                    QStringLiteral(" MainBoard (%1): ").arg(c.mainState) + QString::fromLatin1(c.mainLabel)});
}

// The three rows cover a receiver that is current, one where every board is old, and a serial the
// updater does not recognise, which leaves the buttons WindowText, VariVur Gray and BlockVersion
// 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, CompleteCheck,
    ::testing::Values(
        CompleteCase{"up_to_date", "09710200", "403A", "3N5A", "603A", boardcolor::Green, boardcolor::Green,
                     boardcolor::Green, boardcolor::WindowText, 2, "403A => 403AB", false, 1, 0},
        CompleteCase{"all_old", "09680100", "402Q", "2N5A", "503A", boardcolor::Fuchsia, boardcolor::Fuchsia,
                     boardcolor::Fuchsia, boardcolor::Fuchsia, 1, "402Q => 403AQ", true, 1, 1},
        CompleteCase{"unknown_serial", "ABC", "404R", "3N6A", "604A", boardcolor::WindowText,
                     boardcolor::WindowText, boardcolor::WindowText, boardcolor::Gray, 3, "404R => 403AR", true, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VersionCheckE2E, WrongModelGreysTheBoardsAndSaysSo) {
  // The only change from a normal receiver is the model in the VR reply.
  Start(2, {.model = "ZT9200K"});
  EnterSerial("09680100");
  FormMain->ConnectTestBitBtnClick();
  ASSERT_TRUE(WaitUntil([] { return !Running(); }, kWaitMs));
  EXPECT_EQ(CheckColour(), boardcolor::Green());
  for (QWidget* b : {static_cast<QWidget*>(FormMain->MainBoardBitBtn), static_cast<QWidget*>(FormMain->DecoderBitBtn),
                     static_cast<QWidget*>(FormMain->PanelBitBtn), static_cast<QWidget*>(FormMain->VariVurBitBtn)})
    EXPECT_EQ(FontColor(b), boardcolor::Gray());
  EXPECT_FALSE(FormMain->MainBoardBitBtn->isEnabled());  // restricted: no marker file
  EXPECT_TRUE(FormMain->MainVerLabel->text().isEmpty());
  EXPECT_EQ(BoxTexts().back(), QStringLiteral("Receiver is NOT ZT-9300K !"));
  ExpectLogInOrder({QStringLiteral("VersionTest Finish"), QStringLiteral(" receiver is not ZT9300K")});
}

TEST_F(VersionCheckE2E, RepliesSplitIntoChunksWithNoiseBetweenLines) {
  // Replies come 3 bytes at a time with 2 ms gaps and junk between lines, including bytes above
  // 0x7F; the check must still read both replies, and the older main version turns that button
  // Fuchsia.
  Start(2, {.mainVersion = "401B", .chunkSize = 3, .chunkGapMs = 2, .noise = "ZT9300K>\r\n\x07\xFE"});
  FormMain->ConnectTestBitBtnClick();
  ASSERT_TRUE(WaitUntil([] { return !Running(); }, kWaitMs));
  EXPECT_EQ(CheckColour(), boardcolor::Green());
  EXPECT_EQ(FormMain->MainVerStr, QStringLiteral("401B"));
  EXPECT_EQ(FormMain->PanelVerStr, QStringLiteral("603A"));
  EXPECT_EQ(FontColor(FormMain->MainBoardBitBtn), boardcolor::Fuchsia());
}

TEST_F(VersionCheckE2E, GivesUpAtTheFourthTickAfterFourRequests) {
  // Speed 25 because this check waits only for the give-up, not for a reply.
  Start(25, {.silent = true});
  EnterSerial("09710001");
  ASSERT_EQ(FormMain->BlockVersion, 1);
  FormMain->Step03LabelClick();  // enabled, so that the give-up visibly disables them
  ASSERT_TRUE(FormMain->MainBoardBitBtn->isEnabled());

  const std::uint32_t start = platform::GetTickCount();
  FormMain->ConnectTestBitBtnClick();
  ASSERT_TRUE(WaitUntil([] { return !Running(); }, kWaitMs));
  // Measured on the platform clock, which runs at the speed Start set.
  const std::uint32_t elapsed = platform::GetTickCount() - start;

  EXPECT_EQ(CheckColour(), boardcolor::Red());
  // 500 + 4 × 3000 = 12500: the half-second after opening, then four ticks of 3 s.
  EXPECT_GE(elapsed, 12500u);  // the 500 ms after opening, then four ticks
  EXPECT_EQ(mode_.Requests(), 4);
  // 4 requests × 11 bytes.
  EXPECT_EQ(sim_->BytesHeard(), 44u);
  EXPECT_EQ(FormMain->BlockVersion, 0);
  EXPECT_EQ(FormMain->ConnectTestTimer->Tag, 0);
  EXPECT_FALSE(FormMain->MainBoardBitBtn->isEnabled());
  EXPECT_FALSE(FormMain->DecoderBitBtn->isEnabled());
  EXPECT_FALSE(FormMain->PanelBitBtn->isEnabled());
  ExpectIdleAndPortFree();
  ExpectLogInOrder({QStringLiteral("[VersionTest](FormMain) clicked"), QStringLiteral("VersionTest Finish")});

  // The timer stays off: nothing more goes out.
  platform::rig::WaitUntil([] { return false; }, int(platform::RealMilliseconds(4000)));
  EXPECT_EQ(mode_.Requests(), 4);
}

TEST_F(VersionCheckE2E, LateReceiverIsAnsweredByAResend) {
  // The first two requests are ignored, so only the third, a resend, is answered.
  Start(2, {.silentRequests = 2});
  FormMain->ConnectTestBitBtnClick();
  ASSERT_TRUE(WaitUntil([] { return !Running(); }, kWaitMs));
  EXPECT_EQ(CheckColour(), boardcolor::Green());
  EXPECT_EQ(mode_.Requests(), 3);
}

TEST_F(VersionCheckE2E, NotReadyReceiverRestartsTheCheckAfterOk) {
  Start(2, {.notReadyRequests = 1});
  // While the box is open the check is over and the port given back.
  struct Seen {
    int checkTag = -1, portTag = -1;
    bool timer = true;
  } seen;
  platform::rig::OnMessageBoxOpened([&seen](const platform::rig::RecordedBox&) {
    seen.checkTag = Tag(FormMain->ConnectTestBitBtn);
    seen.portTag = FormMain->CommX1->Tag;
    seen.timer = FormMain->ConnectTestTimer->Enabled();
  });
  // The not-ready box is answered OK after 200 ms, which starts the second check.
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK, 200);

  FormMain->ConnectTestBitBtnClick();
  ASSERT_TRUE(WaitUntil([] { return CheckColour() == boardcolor::Green() && !Running(); }, kWaitMs));
  EXPECT_EQ(BoxTexts(), std::vector<QString>{QStringLiteral("Receiver not ready yet.  Click [OK] to restart VersionCheck.")});
  EXPECT_EQ(seen.checkTag, 0);
  EXPECT_EQ(seen.portTag, 0);
  EXPECT_FALSE(seen.timer);
  // One request for the not-ready check and one for the restarted check.
  EXPECT_EQ(mode_.Requests(), 2);
  EXPECT_EQ(FormMain->CanNotFindFlag, 0);
  EXPECT_EQ(FormMain->MainVerStr, QStringLiteral("403A"));
  ExpectIdleAndPortFree();
  ExpectLogInOrder({QStringLiteral("[VersionTest](FormMain) clicked"), QStringLiteral("VersionTest:Can not FIND"),
                    QStringLiteral("VersionTest:VER-P: 603A"), QStringLiteral("VRP res:VER-P: 603A"),
                    QStringLiteral("Wait and Retry [VersionCheck]"), QStringLiteral("VersionTest Finish"),
                    QStringLiteral("[VersionTest](FormMain) clicked"), QStringLiteral("VR res:VER-CZT9300K_Main_403A D3N5A OK"),
                    QStringLiteral("VersionTest Finish")});
}

TEST_F(VersionCheckE2E, AbortEndsARunningCheckWithoutColour) {
  Start(4, {.silent = true});
  FormMain->ConnectTestBitBtnClick();
  // Exactly one request heard means the check is waiting on the first reply when Abort comes.
  ASSERT_TRUE(WaitUntil([this] { return sim_->BytesHeard() == 11; }, kWaitMs));
  ASSERT_TRUE(Running());
  FormMain->AbortButtonClick();
  ExpectIdleAndPortFree();
  // An aborted check keeps the yellow it started with; no result colour is set.
  EXPECT_EQ(CheckColour(), boardcolor::Yellow());
  EXPECT_EQ(GeneralLogTexts().back(), QStringLiteral("VersionTest Finish"));
  platform::rig::WaitUntil([] { return false; }, int(platform::RealMilliseconds(4000)));
  EXPECT_EQ(mode_.Requests(), 1);
}

TEST_F(VersionCheckE2E, ChecksEndedByAbortLeaveNoThreadOrDescriptorBehind) {
  Start(4, {.silent = true});
  auto check = [this] {
    const std::uint64_t heard = sim_->BytesHeard();
    FormMain->ConnectTestBitBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return sim_->BytesHeard() == heard + 11; }, kWaitMs));
    FormMain->AbortButtonClick();
    ExpectIdleAndPortFree();
  };
  // Six start-and-abort cycles; the counts taken before the first and after the last must match.
  // Returning false after a fatal failure stops the cycles early.
  const CycleCounts counts = CountAroundCycles(6, [&] {
    check();
    return !HasFatalFailure();
  });
  ASSERT_TRUE(counts.completed);
  EXPECT_EQ(counts.after, counts.before);
}

TEST_F(VersionCheckE2E, PortThatCannotBeOpenedLeavesTheCheckForAbort) {
  Start(10);
  // With no port at that number, opening throws out of the click itself.
  FormMain->CommX1->SetPortNo(pair_->PortNumber() + 500);  // no entry for that number
  EXPECT_THROW(FormMain->ConnectTestBitBtnClick(), ECommError);
  // The throw leaves the check half started: running and yellow with Abort enabled, but with no
  // timer and no port open.
  EXPECT_TRUE(Running());
  EXPECT_EQ(CheckColour(), boardcolor::Yellow());
  EXPECT_TRUE(FormMain->AbortButton->isEnabled());
  EXPECT_FALSE(FormMain->ConnectTestTimer->Enabled());
  EXPECT_FALSE(FormMain->CommX1->IsOpen());
  EXPECT_EQ(sim_->BytesHeard(), 0u);
  // Nothing was saved after the click.
  EXPECT_FALSE(ReadFile(WorkPath(QStringLiteral("ZT9300Updater_Log.txt"))).contains("[VersionTest](FormMain) clicked"));

  // Abort is the way back from that half-started state.
  FormMain->AbortButtonClick();
  ExpectIdleAndPortFree();
}

TEST_F(VersionCheckE2E, RefusedWhileABoardIsBeingWritten) {
  Start(10);
  // A nonzero BootState stands for a board being written; it is put back right after the click, so
  // only the click sees it.
  FormSHBoot->BootState = 40;
  const QStringList before = GeneralLogTexts();
  FormMain->ConnectTestBitBtnClick();
  FormSHBoot->BootState = 0;
  EXPECT_FALSE(Running());
  EXPECT_EQ(BoxTexts().back(), QStringLiteral("VersionCheck cannot start while a board is being written."));
  EXPECT_FALSE(FormMain->CommX1->IsOpen());
  // A refused start adds no log line and sends nothing.
  EXPECT_EQ(GeneralLogTexts(), before);
  EXPECT_EQ(sim_->BytesHeard(), 0u);
}

// A log that cannot be written during a check: the check runs to its end as
// it would have, and the operator is told once after it.
TEST_F(VersionCheckE2E, SaveFailingDuringACheckIsToldAfterIt) {
  Start(2);
  // With a folder in the log's place, every save during the check fails.
  ASSERT_TRUE(GeneralLogBecomesAFolder());
  platform::rig::SetMessageBoxAutoAnswer(platform::IDOK, 1500);
  std::vector<bool> runningAtBox;
  platform::rig::OnMessageBoxOpened([&](const platform::rig::RecordedBox&) { runningAtBox.push_back(Running()); });

  FormMain->ConnectTestBitBtnClick();
  EXPECT_TRUE(platform::rig::MessageBoxes().empty()) << "nothing is shown from inside the check's save";
  ASSERT_TRUE(WaitUntil([] { return !Running(); }, kWaitMs));
  EXPECT_EQ(CheckColour(), boardcolor::Green());
  ExpectIdleAndPortFree();
  ASSERT_TRUE(WaitUntil([] { return !platform::rig::MessageBoxes().empty() && platform::rig::OpenMessageBoxCount() == 0; }, kWaitMs));
  const auto boxes = BoxTexts();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].startsWith("Can not write the log file [ZT9300Updater_Log.txt]"));
  // The one box appears only after the check has ended.
  EXPECT_EQ(runningAtBox, std::vector<bool>{false});
  ExpectLogInOrder({"[VersionTest](FormMain) clicked", "VersionTest Finish"});
}

TEST_F(VersionCheckE2E, HiddenKeyEnablesTheBoardsAndLeavesTheCheckRunning) {
  Start(4, {.silent = true});
  FormMain->ConnectTestBitBtnClick();
  ASSERT_TRUE(Running());
  auto press = [](int key, const char* text) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString::fromLatin1(text));
    QCoreApplication::sendEvent(FormMain->ConnectTestBitBtn, &down);
  };
  // Upper-case J changes nothing: the boards stay disabled and the check stays yellow.
  press(Qt::Key_J, "J");  // the other case does nothing
  EXPECT_FALSE(FormMain->MainBoardBitBtn->isEnabled());
  EXPECT_EQ(CheckColour(), boardcolor::Yellow());

  // A red panel colour, so the reset to WindowText on the hidden key can be seen.
  SetFontColor(FormMain->PanelBitBtn, boardcolor::Red());
  press(Qt::Key_J, "j");
  EXPECT_EQ(CheckColour(), boardcolor::Green());
  EXPECT_TRUE(FormMain->MainBoardBitBtn->isEnabled());
  EXPECT_TRUE(FormMain->DecoderBitBtn->isEnabled());
  EXPECT_TRUE(FormMain->PanelBitBtn->isEnabled());
  EXPECT_TRUE(FormMain->ColorClearButton->isEnabled());
  EXPECT_FALSE(FormMain->VariVurBitBtn->isEnabled());
  EXPECT_EQ(FontColor(FormMain->PanelBitBtn), boardcolor::WindowText());
  EXPECT_EQ(GeneralLogTexts().back(), QStringLiteral("Emagency Return to Write enable."));
  EXPECT_TRUE(Running());
  EXPECT_TRUE(FormMain->ConnectTestTimer->Enabled());
  // The key leaves the check running with its timer on, so Abort ends it before teardown.
  FormMain->AbortButtonClick();
}

}  // namespace
