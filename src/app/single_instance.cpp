#include "app/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "platform/posix.hpp"
#include "platform/xdg_dirs.hpp"

namespace kestrune {

namespace {

constexpr QByteArrayView kRaiseMessage = "raise\n";
// How long a later launch keeps trying to reach a first instance that is still starting.
constexpr int kReachAttempts = 20;
constexpr int kReachIntervalMs = 100;

QString qPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

std::filesystem::path SingleInstance::defaultFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime);
  }
  // The data folder is made the XDG way first, so that a new account's ~/.local is private.
  XdgDirs::makeFolder(XdgDirs::dataHome());
  return XdgDirs::applicationDataFolder();
}

SingleInstance::SingleInstance(std::filesystem::path folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
}

SingleInstance::Outcome SingleInstance::acquire(std::chrono::milliseconds waitForRelease) {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  const int fd =
      posix::retryEINTR([&] { return ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0) return Outcome::unguarded;
  UniqueFd lock(fd);
  QElapsedTimer waited;
  waited.start();
  int locked = posix::retryEINTR([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); });
  while (locked != 0 && errno == EWOULDBLOCK && waited.elapsed() < waitForRelease.count()) {
    QThread::msleep(kReachIntervalMs);
    locked = posix::retryEINTR([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); });
  }
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return Outcome::unguarded;
    askOtherToRaise();
    return Outcome::another;
  }
  lock_ = std::move(lock);
  listen();
  return Outcome::first;
}

void SingleInstance::listen() {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket left by a process that ended without closing it; the lock proves none listens.
  QLocalServer::removeServer(qPath(socketPath()));
  if (!server_->listen(qPath(socketPath()))) return;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // One short message; anything longer or else is not ours.
        const QByteArray message = peer->read(64);
        if (message == kRaiseMessage) emit raiseRequested();
        peer->disconnectFromServer();
      });
    }
  });
}

bool SingleInstance::askOtherToRaise() {
  // Runs only in a launch that is about to end, before any window exists.
  for (int attempt = 0; attempt < kReachAttempts; ++attempt) {
    QLocalSocket socket;
    socket.connectToServer(qPath(socketPath()));
    if (socket.waitForConnected(kReachIntervalMs)) {
      socket.write(kRaiseMessage.data(), kRaiseMessage.size());
      const bool written = socket.waitForBytesWritten(1000);
      socket.disconnectFromServer();
      return written;
    }
    QThread::msleep(kReachIntervalMs);
  }
  return false;
}

}  // namespace kestrune
