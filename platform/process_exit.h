// Ending the process at once, from any thread.
//
// exit() runs the static destructors and atexit handlers on the calling thread while every other
// thread goes on: they then meet half-destroyed objects (a store whose destructor waits on a
// condition variable they also wait on, a logger's buffers, the configuration's tables). A process
// that has to end after its threads are running ends here instead.
#pragma once

namespace platform {

// Ends the process with `code` (_Exit): no static destructor, no atexit handler, no other thread
// runs another instruction of the program's. Safe from any thread; never returns.
//
// The C streams are not flushed: a flush waits for the stream's lock, and a thread stuck writing to
// standard output (a full pipe nobody reads) holds it for good, so the end would never come. What
// must get out is written before: the logger writes each line straight to descriptor 2 with one
// write call (platform/standard_error.h), and the commands that print to standard output flush each
// line they print.
[[noreturn]] void exitNow(int code);

}  // namespace platform
