// The server's parts that the tests and tools reach: its configuration, the listener, the
// connection loop and the result codes.
#pragma once

#include "config.h"
#include "connection.h"
#include "listener.h"
#include "results.h"
