// Names the calling thread for the system's tools (top -H, ps -L, /proc/<pid>/task/*/comm, a
// debugger): up to 15 characters are kept. A name the system refuses is simply not set.
#pragma once

namespace platform {

void nameThisThread(const char* name);

}  // namespace platform
