// The whole decoder-board road, offscreen: the updater unpacks the real
// writer and its images, the VariVur button opens the window, WRITE START
// runs the writer against the simulated board on ZT9300K_USB_SIM, and the
// window follows its log.txt to a blue or a red button.
#include "LauncherRig.h"

#include "BoardColors.h"
#include "Clock.h"
#include "Controls.h"
#include "DecoderServer.h"
#include "ImageFormat.h"
#include "MessageBox.h"
#include "Timer.h"
#include "UnitMain.h"
#include "UnitVariVur.h"

#include <QProgressBar>

#include <algorithm>

#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace {

constexpr char kAccessCode[] = "3141592653";
constexpr double kSpeed = 20;

// The plain segments of a decoder image, read through its keystream.
std::vector<ImageSegment> PlainSegments(const fs::path& image) {
  std::vector<ImageSegment> segments;
  std::FILE* file = std::fopen(image.c_str(), "rb");
  if (file == nullptr) return segments;
  std::uint32_t state = kImageSeed;
  std::uint8_t version = 0;
  ReadImageBytes(file, &state, &version, 1);
  SegmentHead head;
  while (ReadSegmentHead(file, &state, &head) == HeadResult::kSegment) {
    ImageSegment s;
    s.bank = static_cast<std::uint8_t>(head.bank);
    s.length = head.length;
    s.data.resize(head.length);
    s.data.resize(ReadImageBytes(file, &state, s.data.data(), head.length));
    segments.push_back(std::move(s));
  }
  std::fclose(file);
  return segments;
}

class DecoderRoadTest : public launchertest::LauncherRig {
 protected:
  void SetUp() override {
    LauncherRig::SetUp();
    // The updater unpacks the real writer and images itself.
    fs::remove_all(VariVurDir());
    platform::SetClockSpeed(kSpeed);
    ::setenv("ZT9300_CLOCK_SPEED", "20", 1);
    ::setenv("ZT9300K_FLASH_CODE", kAccessCode, 1);
    socket_ = (Dir() / "usb.sock").string();
    ::setenv("ZT9300K_USB_SIM", socket_.c_str(), 1);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    ::unsetenv("ZT9300_CLOCK_SPEED");
    ::unsetenv("ZT9300K_FLASH_CODE");
    ::unsetenv("ZT9300K_USB_SIM");
    LauncherRig::TearDown();
  }

  void StartBoard(decsim::BoardConfig config) {
    config.accessCode = kAccessCode;
    server_ = std::make_unique<decsim::DecoderServer>(socket_, config);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // The operator's road up to an open decoder-board window.
  void OpenWindow() {
    CreateWindows();
    for (const char* name : {"ZT9300KWriterCmd2507A", "2507A.Z93", "2507A_Cyclone10.Z93"}) {
      ASSERT_TRUE(fs::exists(VariVurDir() / name)) << name;
    }
    FormMain->show();
    FormMain->SerialNumberEdit->setText("09680123");
    FormMain->SerialNumberEditExit();
    ASSERT_TRUE(FormMain->VariVurBitBtn->isEnabled());
    FormMain->VariVurBitBtn->click();
    ASSERT_TRUE(FormVariVur->isVisible());
    CountPolls();
    QObject::connect(FormVariVur->ProgressBar1, &QProgressBar::valueChanged,
                     [this](int v) { bands_.push_back(v); });
  }

  // Presses WRITE START and waits until the run has ended and the writer with it.
  void RunWriter() {
    ASSERT_TRUE(FormVariVur->ExeButton->isEnabled());
    FormVariVur->ExeButton->click();
    EXPECT_EQ(FontColor(FormMain->VariVurBitBtn), boardcolor::Yellow());
    ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }, 120000));
    ASSERT_TRUE(WaitFor([] { return FormVariVur->ExeButton->isEnabled(); }, 120000));
  }

  QStringList Messages() const { return MemoLines(FormVariVur->MessageMemo); }

  void ExpectNoBoardErrors() {
    for (const std::string& e : server_->Errors()) ADD_FAILURE() << "board: " << e;
  }

  void ExpectFlashHolds(const fs::path& image) {
    const auto segments = PlainSegments(image);
    ASSERT_FALSE(segments.empty());
    const decsim::Bytes flash = server_->Flash();
    for (const ImageSegment& s : segments) {
      SCOPED_TRACE("bank " + std::to_string(s.bank));
      const std::size_t start = std::size_t{s.bank} * decsim::kBankSize;
      ASSERT_LE(start + s.data.size(), flash.size());
      EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), flash.begin() + static_cast<long>(start)));
    }
  }

  std::string socket_;
  std::unique_ptr<decsim::DecoderServer> server_;
  std::vector<int> bands_;
};

TEST_F(DecoderRoadTest, BoardWrittenToSuccessWhileBothWindowsStayOpen) {
  // Started elsewhere than in its own folder (from a desktop launcher, a
  // shell in the home folder), from a folder whose name a shell would take
  // apart.
  MoveProgramFolder(launchertest::kAwkwardFolder);
  StartBoard({});
  OpenWindow();
  FormVariVur->ExeButton->click();
  ASSERT_TRUE(FormVariVur->NowCommandExecute);
  EXPECT_FALSE(FormVariVur->ExeButton->isEnabled());

  // Neither window closes while the writer runs. No poll meanwhile: on a
  // loaded machine the start's log save may take as long as the whole run,
  // and a poll inside a refusal's box would then end the run at once.
  FormVariVur->Timer1->SetEnabled(false);
  platform::rig::ClearMessageBoxes();
  EXPECT_FALSE(FormVariVur->close());
  EXPECT_FALSE(FormMain->close());
  EXPECT_TRUE(FormVariVur->isVisible());
  EXPECT_TRUE(FormMain->isVisible());
  EXPECT_EQ(platform::rig::MessageBoxes().size(), 2u);
  EXPECT_TRUE(GeneralLogTexts().contains("FormMain cannot be closed because it is currently running."));
  FormVariVur->Timer1->SetEnabled(true);

  ASSERT_TRUE(WaitFor([] { return !FormVariVur->NowCommandExecute; }, 120000));
  EXPECT_EQ(FontColor(FormMain->VariVurBitBtn), boardcolor::Blue());
  EXPECT_EQ(FormVariVur->ProgressBar2->value(), 100);
  // Three segments, each through its band of 25, then the success.
  EXPECT_EQ(bands_, (std::vector<int>{5, 15, 25, 30, 40, 50, 55, 65, 75, 100}));
  EXPECT_EQ(Messages().last(), "I:Success");
  EXPECT_TRUE(Messages().contains("I:PCB Type:0, protcol:0"));
  EXPECT_TRUE(GeneralLogTexts().contains(" WriterCmd [I:Success]"));
  ExpectFlashHolds(VariVurDir() / "2507A.Z93");
  ExpectNoBoardErrors();
  // The writer's own log is where the window read it, next to the program;
  // the updater's own log stays in the working directory, and the folder's
  // name changed no command.
  EXPECT_NE(ReadFile(VariVurDir() / "log.txt").find(": I:Success\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(Dir() / "varivurw"));
  EXPECT_NE(ReadFile(Dir() / "ZT9300Updater_Log.txt").find(" WriterCmd [I:Success]\r\n"), std::string::npos);
  for (const fs::path& d : {Dir(), VariVurDir().parent_path(), VariVurDir()}) {
    EXPECT_FALSE(fs::exists(d / "injected") || fs::exists(d / "injected2")) << d;
  }

  // The idle count runs out later without turning the button red.
  ASSERT_TRUE(WaitPolls(6));
  EXPECT_EQ(FontColor(FormMain->VariVurBitBtn), boardcolor::Blue());

  ASSERT_TRUE(WaitFor([] { return FormVariVur->ExeButton->isEnabled(); }, 120000));
  EXPECT_TRUE(FormVariVur->close());
  EXPECT_TRUE(FormMain->close());
}

TEST_F(DecoderRoadTest, CycloneBoardTakesTheSecondImage) {
  decsim::BoardConfig config;
  config.boardCode = "02";
  StartBoard(config);
  OpenWindow();
  RunWriter();
  EXPECT_EQ(FontColor(FormMain->VariVurBitBtn), boardcolor::Blue());
  EXPECT_TRUE(Messages().contains("I:PCB Type:1, protcol:1"));
  EXPECT_EQ(bands_.back(), 100);
  ExpectFlashHolds(VariVurDir() / "2507A_Cyclone10.Z93");
  ExpectNoBoardErrors();
}

TEST_F(DecoderRoadTest, CompareErrorRetriedInTheNextBand) {
  decsim::BoardConfig config;
  config.faults.compareErrorAttempts = 1;
  StartBoard(config);
  OpenWindow();
  RunWriter();
  EXPECT_EQ(FontColor(FormMain->VariVurBitBtn), boardcolor::Blue());
  EXPECT_TRUE(Messages().contains("E:parity error"));
  EXPECT_TRUE(Messages().contains("I:Retry 0"));
  // The second attempt's phases go on where the first one stopped.
  ASSERT_GE(bands_.size(), 4u);
  EXPECT_TRUE(std::is_sorted(bands_.begin(), bands_.end()));
  EXPECT_GT(std::count(bands_.begin(), bands_.end(), 5) + std::count(bands_.begin(), bands_.end(), 30), 0);
  EXPECT_EQ(bands_.back(), 100);
  ExpectFlashHolds(VariVurDir() / "2507A.Z93");
}

TEST_F(DecoderRoadTest, FolderWhereTheWriterCannotLogRefusesTheStartAtOnce) {
  // A log.txt that no one can make, root included: a link into a missing
  // folder. The writer would lose every line and write the board unseen.
  // The unpacking fills the folder in around it.
  fs::create_directory(VariVurDir());
  fs::create_symlink(VariVurDir() / "gone" / "log.txt", VariVurDir() / "log.txt");
  StartBoard({});
  OpenWindow();
  platform::rig::ClearMessageBoxes();
  FormVariVur->ExeButton->click();

  // Refused within the click, and no writer alive to hold WRITE START.
  const auto boxes = platform::rig::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "起動に失敗しました");
  EXPECT_FALSE(FormVariVur->NowCommandExecute);
  EXPECT_TRUE(FormVariVur->ExeButton->isEnabled());
  EXPECT_FALSE(FormVariVur->Timer1->Enabled());
  const QStringList logged = GeneralLogTexts();
  EXPECT_TRUE(logged.contains(" ERROR!!  Can not Ececute WriterCmd"));
  EXPECT_TRUE(logged.contains(" WriterCmd not started: " + QString::fromStdString((VariVurDir() / "log.txt").string()) +
                              ": cannot be appended to: a link to a missing file"))
      << logged.join(" | ").toStdString();
  EXPECT_FALSE(logged.contains(" execute WriterCmd"));
  EXPECT_TRUE(server_->Commands().empty());
  EXPECT_FALSE(fs::exists(VariVurDir() / "gone"));

  // Nothing is lost: with the link gone, the same window writes the board.
  fs::remove(VariVurDir() / "log.txt");
  RunWriter();
  EXPECT_EQ(FontColor(FormMain->VariVurBitBtn), boardcolor::Blue());
  EXPECT_EQ(Messages().last(), "I:Success");
  ExpectFlashHolds(VariVurDir() / "2507A.Z93");
  ExpectNoBoardErrors();
}

struct FaultCase {
  const char* name;
  std::function<void(decsim::BoardConfig&)> inject;
  const char* errorLine;  // among the messages
};

TEST_F(DecoderRoadTest, InjectedBoardFaultsEndRed) {
  const FaultCase cases[] = {
      {"privilege refused", [](decsim::BoardConfig& c) { c.faults.refusePrivilegeFrom = 1; },
       "E:conect error. please retry. "},
      {"erase fails for good", [](decsim::BoardConfig& c) { c.faults.eraseFailures = 2; }, "E:Failure"},
      {"compare errors in every attempt", [](decsim::BoardConfig& c) { c.faults.compareErrorAttempts = 3; },
       "E:parity error. retry"},
      {"unknown board", [](decsim::BoardConfig& c) { c.boardCode = "7"; }, "E:Unknown PCB type"},
      // The erase retry connects afresh; refused the privilege there, it fails.
      {"reply never comes",
       [](decsim::BoardConfig& c) {
         c.faults.silentReply = decsim::CommandTrigger{"$FES", 1};
         c.faults.refusePrivilegeFrom = 2;
       },
       "E:Failure"},
      {"link dropped", [](decsim::BoardConfig& c) { c.faults.dropLink = decsim::CommandTrigger{"$FSO", 1}; },
       "E:Failure"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    decsim::BoardConfig config;
    c.inject(config);
    StartBoard(config);
    OpenWindow();
    RunWriter();
    EXPECT_EQ(FontColor(FormMain->VariVurBitBtn), boardcolor::Red());
    EXPECT_TRUE(Messages().contains(c.errorLine)) << Messages().join(" | ").toStdString();
    EXPECT_FALSE(Messages().contains("I:Success"));
    // Closing is allowed again.
    EXPECT_TRUE(FormVariVur->close());

    DestroyWindows();
    server_->Stop();
    fs::remove_all(VariVurDir());
    fs::remove(Dir() / "ZT9300Updater_Log.txt");
    bands_.clear();
  }
}

}  // namespace
