// Unpacking of the decoder-board writer and its two images into the folder
// varivurw next to the program.
#include "Errors.h"
#include "Files.h"
#include "MessageBox.h"
#include "Resources.h"
#include "Startup.h"
#include "UnitMain.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>

namespace {

struct UnpackedFile {
  const char* fileName;
  const char* resource;
  bool executable;
};

// The launcher's command line names these files.
constexpr UnpackedFile kUnpackedFiles[] = {
    {"ZT9300KWriterCmd2507A", "WRITER_CMD_EXEC", true},
    {"2507A.Z93", "VARIVUR_Z93", false},
    {"2507A_Cyclone10.Z93", "VARIVUR_10_Z93", false},
};

// Writes `bytes` to `path`. The file appears under its name only once it is
// complete, so a failed write never leaves a damaged file that later runs
// would take as present; a link in its place is replaced, never followed.
void WriteWholeFile(const QString& path, const QByteArray& bytes, bool executable) {
  platform::WriteOptions options;
  options.executable = executable;
  const platform::FileWrite written =
      platform::WriteWholeFile(QFile::encodeName(path).toStdString(), bytes.toStdString(), options);
  if (written.ok()) return;
  const std::string what = written.failed == platform::FileWrite::Create ? "Cannot create file " : "Cannot write file ";
  throw platform::FileError(what + QDir::toNativeSeparators(path).toStdString() + ". " + written.error);
}

}  // namespace

void TFormMain::MakeExeAndZ93() {
  const QString folder = updater::WriterFolder();
  if (!QFileInfo(folder).isDir()) {
    LogFileAdd(QStringLiteral(" Make Dir ") + folder);
    if (!QDir().mkpath(folder)) {
      LogFileAdd(QStringLiteral(" False! MakeDir"));
      LogFileSave(3);
      platform::ShowMessage(QStringLiteral("Can not Make directory [") + folder + QStringLiteral("]"));
      updater::RequestQuit();
    }
  }
  for (const UnpackedFile& entry : kUnpackedFiles) {
    const QString path = folder + QLatin1Char('/') + QLatin1String(entry.fileName);
    if (!QFileInfo::exists(path)) {
      LogFileAdd(QStringLiteral(" Make File ") + path);
      try {
        WriteWholeFile(path, LoadResource(QLatin1String(entry.resource)), entry.executable);
      } catch (...) {
        // Without the writer and its images the run cannot go on: the error
        // is shown, and the program ends as it does when the folder cannot
        // be made.
        updater::RequestQuit();
        throw;
      }
    }
    if (!QFileInfo::exists(path)) {
      LogFileAdd(QStringLiteral("Can nor Make file [") + path + QStringLiteral("]"));
      LogFileSave(3);
      updater::RequestQuit();
    }
  }
}
