// Start-up of the updater: the windows, the marker file, the first log lines,
// the unpacking of the writer, and the end of the run.
#include "Resources.h"
#include "Startup.h"
#include "UnitMain.h"
#include "UnitSHBoot.h"
#include "UnitTerminal.h"
#include "UnitVariVur.h"
#include "UpdaterRig.h"

#include <QDir>
#include <QFileInfo>

#include <QCoreApplication>

namespace {

const QString kCaption = QStringLiteral("ZT9300Updater  (Mar. 2026)");
const QString kHeading = QStringLiteral("===== ZT9300Updater  (Mar. 2026) =====");

class Startup : public UpdaterRig {};

TEST_F(Startup, WithoutMarkerFileTheSerialBoardsWaitForAVersionCheck) {
  PrepareUnpackedFiles();
  // A marker in the program folder does not count.
  WriteFile(ProgramPath("ZT9300Updater_old.txt"), "");
  StartUpdater();
  ASSERT_NE(FormTerminal, nullptr);
  ASSERT_NE(FormSHBoot, nullptr);
  ASSERT_NE(FormVariVur, nullptr);
  EXPECT_EQ(FormMain->windowTitle(), kCaption);
  EXPECT_EQ(FormMain->RestrictedType, 1);
  for (QWidget* button : {FormMain->MainBoardBitBtn, FormMain->DecoderBitBtn, FormMain->PanelBitBtn,
                          FormMain->VariVurBitBtn}) {
    EXPECT_FALSE(button->isEnabled());
  }
  EXPECT_EQ(FormMain->BlockVersion, 0);
  EXPECT_EQ(FormMain->ShortRfu, 0);
  EXPECT_EQ((QStringList{FormMain->MainNewVerStr, FormMain->DecorderNewVerStr, FormMain->PanelNewVerStr,
                         FormMain->VariVurNewVerStr}),
            (QStringList{"403A", "3N5A", "603A", "507A"}));
  EXPECT_FALSE(updater::QuitRequested());

  // What start-up added reached the disk with the port search's save.
  const QStringList file = LogFileTexts("ZT9300Updater_Log.txt");
  ASSERT_GE(file.size(), 3);
  EXPECT_EQ(file.mid(0, 3), (QStringList{QString(), kHeading, "[COM SEARCH](FormMain) start"}));
  EXPECT_EQ(file, GeneralLogTexts());
}

TEST_F(Startup, MarkerFileInTheWorkingDirectoryEnablesTheSerialBoards) {
  PrepareUnpackedFiles();
  WriteFile(WorkPath("ZT9300Updater_old.txt"), "");
  StartUpdater();
  EXPECT_EQ(FormMain->windowTitle(), kCaption + " .");
  EXPECT_EQ(FormMain->RestrictedType, 0);
  EXPECT_TRUE(FormMain->MainBoardBitBtn->isEnabled());
  EXPECT_TRUE(FormMain->DecoderBitBtn->isEnabled());
  EXPECT_TRUE(FormMain->PanelBitBtn->isEnabled());
  EXPECT_FALSE(FormMain->VariVurBitBtn->isEnabled());
  // The heading names the caption as designed.
  EXPECT_EQ(GeneralLogTexts().mid(0, 2), (QStringList{QString(), kHeading}));
}

TEST_F(Startup, EndOfRunClosesTheLogs) {
  PrepareUnpackedFiles();
  WriteFile(WorkPath("ZT9300Updater_Log.txt"), "2026/01/02 03:04:05.006 earlier\r\n");
  StartUpdater();
  FormMain->SerialNumberEdit->setText(QStringLiteral("09680001"));
  FormMain->SerialNumberEditExit();
  StopUpdater();
  const QStringList general = LogFileTexts("ZT9300Updater_Log.txt");
  EXPECT_EQ(general.mid(0, 3), (QStringList{"earlier", QString(), kHeading}));
  EXPECT_EQ(general.last(), "===== ZT9300Updater.exe Close =====");
  EXPECT_EQ(LogFileTexts("09680001_Log.txt").last(), "===== ZT9300Updater.exe Close =====");
}

// The three unpacked files, in the order in which they are written.
struct Unpacked {
  const char* file;
  const char* resource;
};
const Unpacked kUnpacked[] = {{"ZT9300KWriterCmd2507A", "WRITER_CMD_EXEC"},
                              {"2507A.Z93", "VARIVUR_Z93"},
                              {"2507A_Cyclone10.Z93", "VARIVUR_10_Z93"}};

class Unpacking : public UpdaterRig {
 protected:
  QString Varivurw(const char* file = nullptr) const {
    const QString folder = QDir(program_.path()).absoluteFilePath("varivurw");
    return file == nullptr ? folder : folder + "/" + QLatin1String(file);
  }
  QStringList MakeLines() const {
    QStringList lines;
    for (const QString& text : GeneralLogTexts()) {
      if (text.startsWith(" Make ")) lines.append(text);
    }
    return lines;
  }
  static bool ResourcesCarried() {
    for (const Unpacked& u : kUnpacked) {
      if (!HasResource(u.resource)) return false;
    }
    return true;
  }
};

TEST_F(Unpacking, AllFilesPresentLeavesThemAlone) {
  PrepareUnpackedFiles();
  StartUpdater();
  EXPECT_TRUE(MakeLines().isEmpty());
  for (const Unpacked& u : kUnpacked) EXPECT_EQ(ReadFile(Varivurw(u.file)), "present");
}

TEST_F(Unpacking, OnlyTheMissingFileIsWritten) {
  if (!ResourcesCarried()) GTEST_SKIP() << "the decoder images are not carried by this build yet";
  PrepareUnpackedFiles();
  ASSERT_TRUE(QFile::remove(Varivurw("2507A.Z93")));
  StartUpdater();
  EXPECT_EQ(MakeLines(), QStringList{" Make File " + Varivurw("2507A.Z93")});
  EXPECT_EQ(ReadFile(Varivurw("2507A.Z93")), LoadResource("VARIVUR_Z93"));
  EXPECT_EQ(ReadFile(Varivurw("ZT9300KWriterCmd2507A")), "present");
  EXPECT_EQ(ReadFile(Varivurw("2507A_Cyclone10.Z93")), "present");
}

TEST_F(Unpacking, MissingFolderIsMadeInTheProgramFolderWithAllThreeFiles) {
  if (!ResourcesCarried()) GTEST_SKIP() << "the decoder images are not carried by this build yet";
  StartUpdater();
  QStringList expected{" Make Dir " + Varivurw()};
  for (const Unpacked& u : kUnpacked) expected.append(" Make File " + Varivurw(u.file));
  EXPECT_EQ(MakeLines(), expected);
  // Between the heading and the port search.
  const QStringList general = GeneralLogTexts();
  const QStringList inOrder = QStringList{QString(), kHeading} + expected + QStringList{"[COM SEARCH](FormMain) start"};
  EXPECT_EQ(general.mid(0, 7), inOrder);
  for (const Unpacked& u : kUnpacked) {
    SCOPED_TRACE(u.file);
    EXPECT_EQ(ReadFile(Varivurw(u.file)), LoadResource(u.resource));
  }
  // The writer is the one this build made, and can be run.
  // (Test programs are built next to the programs.)
  const QByteArray built = ReadFile(QCoreApplication::applicationDirPath() + "/ZT9300KWriterCmd");
  ASSERT_FALSE(built.isEmpty());
  EXPECT_EQ(ReadFile(Varivurw("ZT9300KWriterCmd2507A")), built);
  EXPECT_TRUE(QFileInfo(Varivurw("ZT9300KWriterCmd2507A")).permissions() & QFileDevice::ExeOwner);
  // Nothing of it in the working directory, where the logs are.
  EXPECT_FALSE(QFileInfo::exists(WorkPath("varivurw")));
  EXPECT_TRUE(QFileInfo::exists(WorkPath("ZT9300Updater_Log.txt")));
  EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(Unpacking, FolderThatCannotBeMadeEndsTheCreationAndAsksToQuit) {
  // A file where the folder should be.
  WriteFile(ProgramPath("varivurw"), "not a folder");
  StartUpdater();
  const auto boxes = BoxTexts();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], "Can not Make directory [" + Varivurw() + "]");
  // The first file's write fails and ends the creation handler there.
  EXPECT_TRUE(boxes[1].contains(Varivurw("ZT9300KWriterCmd2507A"))) << boxes[1].toStdString();
  EXPECT_TRUE(updater::QuitRequested());
  const QStringList file = LogFileTexts("ZT9300Updater_Log.txt");
  EXPECT_EQ(file, (QStringList{QString(), kHeading, " Make Dir " + Varivurw(), " False! MakeDir"}));
  // The rest of the creation did not run; start-up went on with the other windows.
  EXPECT_FALSE(GeneralLogTexts().contains("[COM SEARCH](FormMain) start"));
  EXPECT_TRUE(FormMain->MainNewVerStr.isEmpty());
  EXPECT_NE(FormTerminal, nullptr);
  EXPECT_NE(FormVariVur, nullptr);
}

}  // namespace
