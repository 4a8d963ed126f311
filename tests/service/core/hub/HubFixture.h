#pragma once
// Moved to the shared test support.
#include "test_support/HubFixture.h"
