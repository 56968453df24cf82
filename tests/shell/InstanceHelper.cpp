// A running copy for the instance-channel tests: listens for an identifier and says on its
// output what it was asked. "polite" quits when asked; "stubborn" never does.
#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include "shared/shell/InstanceChannel.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) return 2;
  const bool polite = std::strcmp(argv[2], "polite") == 0;
  olvani::InstanceChannel channel(argv[1]);
  if (!channel.listen()) {
    std::printf("busy\n");
    return 3;
  }
  QObject::connect(&channel, &olvani::InstanceChannel::reopenRequested, [] {
    std::printf("reopen\n");
    std::fflush(stdout);
  });
  QObject::connect(&channel, &olvani::InstanceChannel::quitRequested, [&] {
    std::printf("quit\n");
    std::fflush(stdout);
    if (polite) app.quit();
  });
  std::printf("listening\n");
  std::fflush(stdout);
  return app.exec();
}
