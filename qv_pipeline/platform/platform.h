#pragma once

// Everything the engine's code asks of the operating system, for the files
// that use several topics; each topic's header states who may call what and
// who owns what. The OS-independent helpers are in system.h, the store's file
// calls in files.h, the OPC UA program's sockets and long-lived children in
// os.h. Only files of this folder include an operating-system header.

#include "platform/env.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "platform/system.h"
#include "platform/threads.h"
