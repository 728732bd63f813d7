#pragma once

#include <QString>
#include <QtGlobal>
#include <vector>

// The machine's processes, from /proc.
namespace dz::proc {

struct ProcessEntry {
    qint64 pid = 0;
    qint64 ppid = 0;
    QString exeName;  // the executable's file name (the kernel's short name when hidden)
};

// Every process visible now, by ascending process id.
std::vector<ProcessEntry> snapshot();
// The process's arguments joined by blanks; empty when the process is gone,
// is a zombie, or cannot be read.
QString commandLine(qint64 pid);
// Ends the process at once (SIGKILL); false when it cannot be signalled. The
// exit code a terminated process reports is that of the signal.
bool terminate(qint64 pid);

}  // namespace dz::proc
