#pragma once
// Moved to tests/test_support/HubFixture.h, beside the process-wide hub fixture.
#include "test_support/HubFixture.h"
