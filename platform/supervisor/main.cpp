// The local supervisor of a registered service, where systemd does not run.
#include "platform/ServiceSupervisor.h"

int main(int argc, char** argv) { return platform::supervisorMain(argc, argv); }
