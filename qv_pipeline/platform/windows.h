#pragma once

// <windows.h> as every Win32 side of this tree includes it: without the
// rarely used parts, and without the min and max macros that break
// std::min and std::max. Only Win32 sources include this.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
