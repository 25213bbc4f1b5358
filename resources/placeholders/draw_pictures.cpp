// Draws the placeholder pictures of the boot writer window: the receiver's
// underside with its DIP-switch area, and the DIP switches in the four settings
// the window shows (switch 1 on, switch 2 on, switches 2 and 3 on, all off).
// Switches to set are red; the rest stay grey. Build and run it by hand (see
// README.md here); its JPEG output is committed in resources/.
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>

#include <cstdio>
#include <initializer_list>
#include <set>

namespace {

void DrawSwitches(const QString& path, int width, int height, std::set<int> on) {
  QImage img(width, height, QImage::Format_RGB32);
  img.fill(QColor(245, 245, 240));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QFont small("DejaVu Sans");
  small.setPixelSize(10);
  small.setBold(true);
  p.setFont(small);
  // The switch block: four sliders, "ON" at the top edge, numbers below.
  const int blockX = 22, blockY = 10, blockW = width - 44, blockH = height - 26;
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(QColor(40, 60, 140));
  p.drawRect(blockX, blockY, blockW, blockH);
  p.setPen(Qt::black);
  p.drawText(QRect(0, 0, blockX - 2, 20), Qt::AlignRight | Qt::AlignVCenter, "ON");
  const int switchCount = 4;
  const int slotW = blockW / switchCount;
  for (int i = 0; i < switchCount; ++i) {
    int n = i + 1;
    int x = blockX + i * slotW + slotW / 2 - 6;
    QRect track(x, blockY + 4, 12, blockH - 8);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 230, 230));
    p.drawRect(track);
    bool isOn = on.count(n) != 0;
    QRect knob(x + 1, isOn ? track.top() + 1 : track.bottom() - track.height() / 2 + 1, 10, track.height() / 2 - 1);
    p.setBrush(isOn ? QColor(220, 0, 0) : QColor(120, 120, 120));
    p.drawRect(knob);
    p.setPen(isOn ? QColor(220, 0, 0) : Qt::black);
    p.drawText(QRect(blockX + i * slotW, blockY + blockH, slotW, 14), Qt::AlignCenter, QString::number(n));
  }
  p.end();
  if (!img.save(path, "JPG", 92)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

void DrawBottom(const QString& path) {
  const int w = 139, h = 105;
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(QColor(250, 250, 250));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The receiver seen from below: case, feet, front edge, and the screwed metal
  // plate over the DIP switches, marked in red.
  p.setPen(QPen(Qt::black, 1.5));
  p.setBrush(QColor(70, 70, 75));
  p.drawRoundedRect(6, 8, w - 12, h - 26, 4, 4);
  p.setBrush(QColor(30, 30, 30));
  for (QPoint c : {QPoint(16, 18), QPoint(w - 16, 18), QPoint(16, h - 28), QPoint(w - 16, h - 28)})
    p.drawEllipse(c, 5, 5);
  p.setPen(QPen(QColor(220, 0, 0), 2));
  p.setBrush(QColor(190, 190, 190));
  QRect plate(w / 2 - 22, h / 2 - 20, 44, 22);
  p.drawRect(plate);
  p.setBrush(QColor(60, 60, 60));
  p.setPen(Qt::NoPen);
  p.drawEllipse(plate.center() + QPoint(0, 1), 3, 3);
  QFont f("DejaVu Sans");
  f.setPixelSize(9);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(6, h / 2 + 4, w - 12, 12), Qt::AlignCenter, "DIP SW");
  p.setPen(Qt::black);
  p.drawText(QRect(0, h - 16, w, 14), Qt::AlignCenter, "FRONT");
  p.end();
  if (!img.save(path, "JPG", 92)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  DrawBottom(dir + "/JPG_BOTTOM.jpg");
  DrawSwitches(dir + "/JPG_DIP_1ON.jpg", 129, 58, {1});
  DrawSwitches(dir + "/JPG_DIP_2ON.jpg", 129, 58, {2});
  DrawSwitches(dir + "/JPG_DIP_23ON.jpg", 129, 58, {2, 3});
  DrawSwitches(dir + "/JPG_DIP_ALLOFF.jpg", 129, 59, {});
  return 0;
}
