#pragma once

// What the owner and its session worker keep of the environment that started
// them. The owner lives on after the engine that started it, for whoever
// reads next; it must not carry that engine's secrets (QV_OPCUA_PASSWORD and
// whatever else an orchestrator put there). Passwords travel per request.

#include "platform/os.h"

namespace qv::opcua {

// The variables programs need to run (PATH, HOME, locale, temporary
// directories, and on Windows the system's own), plus this program's
// settings; nothing else. Names compare without case where the system does so.
os::Environment child_environment(const os::Environment& from, bool ignore_case);

}  // namespace qv::opcua
