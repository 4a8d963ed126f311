#pragma once
// Every local client holds a descriptor (idle WebSocket clients included), so
// the service runs with as many as the system lets it have.

// Raises the soft limit of open files to the hard one and logs the outcome.
// Returns the soft limit in force afterwards (0 when it cannot be read).
unsigned long raiseOpenFileLimit();
