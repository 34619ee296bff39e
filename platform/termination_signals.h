#pragma once

// The requests to end the program that the session sends (SIGTERM at logout or from the
// service manager, SIGINT from a terminal, SIGHUP when the terminal goes), turned into a
// descriptor that the GUI thread's event loop watches, so that they take the same way out as
// the user's own exit. On Windows the same comes from the session-end messages.
//
// Contract: one instance per process, made and read on the GUI thread. The signal handler only
// writes the signal's number to a pipe; everything else happens on the reader's thread.

#include <QString>

namespace km::platform {

class TerminationSignals final
{
public:
    // Installs the handlers; the previous dispositions come back with the destructor.
    TerminationSignals();
    ~TerminationSignals();
    Q_DISABLE_COPY_MOVE(TerminationSignals)

    // Readable once a signal has come.
    int handle() const;
    // The name of the next signal that came ("SIGTERM", ...), or an empty text when none is
    // waiting. Does not block.
    QString take();
};

} // namespace km::platform
