// olvani-screenshot OUT.png: saves the X server's first screen ($DISPLAY) as a PNG file.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: olvani-screenshot OUT.png\n");
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "olvani-screenshot: no DISPLAY to take a picture of\n");
    return 1;
  }
  // The screen of the X server, whatever platform the environment names for Qt.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QGuiApplication application(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPixmap picture = screen ? screen->grabWindow(0) : QPixmap();
  if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "olvani-screenshot: could not save the screen to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
