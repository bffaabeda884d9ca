#include "ui/base/desktop_opener.hpp"

#include <QMimeDatabase>
#include <QProcess>
#include <QStringList>

#include "platform/dispatch.hpp"

namespace kestrune {

namespace {

// Generous guards against a desktop tool that hangs; neither is a time the answer depends on.
constexpr int kLookupGuardMs = 15'000;
constexpr int kOpenerGuardMs = 30'000;

enum class DefaultApplication { some, none, unknown };

QString typeOf(const QUrl& url) {
  if (url.isLocalFile()) return QMimeDatabase().mimeTypeForFile(url.toLocalFile()).name();
  return QStringLiteral("x-scheme-handler/") + url.scheme().toLower();
}

QString argumentOf(const QUrl& url) { return url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded); }

DefaultApplication defaultApplicationFor(const QString& type) {
  QProcess query;
  query.setStandardInputFile(QProcess::nullDevice());
  query.setStandardErrorFile(QProcess::nullDevice());
  query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), type});
  if (!query.waitForStarted(kLookupGuardMs)) return DefaultApplication::unknown;
  if (!query.waitForFinished(kLookupGuardMs)) return DefaultApplication::unknown;  // killed when it goes
  if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) return DefaultApplication::unknown;
  return query.readAllStandardOutput().trimmed().isEmpty() ? DefaultApplication::none : DefaultApplication::some;
}

// The last resort: the opener's own exit status. Some openers wait for the application they
// started; one still running at the guard has handed the file over, and ending it leaves the
// application running (it writes nowhere the opener's end could break).
bool openAndWait(const QString& argument) {
  QProcess opener;
  opener.setStandardInputFile(QProcess::nullDevice());
  opener.setStandardOutputFile(QProcess::nullDevice());
  opener.setStandardErrorFile(QProcess::nullDevice());
  opener.start(QStringLiteral("xdg-open"), {argument});
  if (!opener.waitForStarted(kLookupGuardMs)) return false;
  if (!opener.waitForFinished(kOpenerGuardMs)) return true;
  return opener.exitStatus() == QProcess::NormalExit && opener.exitCode() == 0;
}

bool open(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString argument = argumentOf(url);
  switch (defaultApplicationFor(typeOf(url))) {
    case DefaultApplication::none:
      return false;
    case DefaultApplication::some:
      // As the desktop's own launchers do: the opener is left to run on its own.
      return QProcess::startDetached(QStringLiteral("xdg-open"), {argument});
    case DefaultApplication::unknown:
      break;
  }
  return openAndWait(argument);
}

// One thread for every request, kept to the end of the process: quitting never waits for a
// desktop tool that is slow to answer.
SerialQueue& openerQueue() {
  static SerialQueue* const queue = new SerialQueue("desktop-opener", QualityOfService::userInitiated);
  return *queue;
}

}  // namespace

void openWithDesktop(const QUrl& url, DesktopOpenAnswer answered) {
  openerQueue().async([url, answered = std::move(answered)] { answered(open(url)); });
}

void openFileWithDesktop(const std::filesystem::path& file, DesktopOpenAnswer answered) {
  openWithDesktop(QUrl::fromLocalFile(QString::fromStdString(file.string())), std::move(answered));
}

}  // namespace kestrune
