#pragma once
// Runs the program with --smoke, which shows its window, proves that the disk utility and the
// decode service answer from where the program finds them, and quits; and reads what it said.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>

namespace kestrune::testing {

struct SmokeRun {
  int exitCode = -1;
  bool exitedNormally = false;
  QString errors;
};

// `inChild` runs in the started process between fork and exec (system calls only).
inline SmokeRun runSmoke(const std::filesystem::path& program, const QProcessEnvironment& environment,
                         const std::function<void()>& inChild = {}) {
  QProcess process;
  process.setProcessEnvironment(environment);
  if (inChild) process.setChildProcessModifier(inChild);
  process.start(QString::fromStdString(program.string()), {QStringLiteral("--smoke")});
  SmokeRun run;
  if (!process.waitForStarted(-1) || !process.waitForFinished(-1)) return run;
  run.exitedNormally = process.exitStatus() == QProcess::NormalExit;
  run.exitCode = process.exitCode();
  run.errors = QString::fromLocal8Bit(process.readAllStandardError());
  return run;
}

// The lines of the program's error output that report a failed smoke start.
inline QStringList smokeFailures(const QString& errors) {
  QStringList lines;
  for (const QString& line : errors.split(QLatin1Char('\n'))) {
    if (line.contains(QLatin1String("the smoke start failed"))) lines << line;
  }
  return lines;
}

}  // namespace kestrune::testing
