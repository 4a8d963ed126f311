/*
 * Defines the single process-wide ServerContext that the header declares extern.
 */
#include "common/ServerContext.h"

ServerContext serverContext;
