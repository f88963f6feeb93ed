// Ending the process at once, from any thread.
//
// exit() runs the static destructors and atexit handlers on the calling thread while every other
// thread goes on: they then meet half-destroyed objects (a store whose destructor waits on a
// condition variable they also wait on, a logger's buffers, the configuration's tables). A process
// that has to end after its threads are running ends here instead.
#pragma once

namespace platform {

// Flushes the C streams (standard output, standard error) and ends the process with `code` through
// _exit: no static destructor, no atexit handler, no other thread runs another instruction of the
// program's. Safe from any thread; never returns.
[[noreturn]] void exitNow(int code);

}  // namespace platform
