// The end of the output helper when its display server goes away (the X server ends or drops the
// connection).
//
// Xlib reports a lost connection through its process-wide I/O error handler, which must not
// return: the default one writes "X connection ... broken" to standard error and exits with status
// 1. SDL installs a handler only for protocol errors, so the default one would run. The handler
// installed here ends the helper the way every other termination does instead: it runs the
// application's termination (the delegate's termination steps: display link and timers
// invalidated, both decks stopped and released; no event), then ends the process with status 0,
// writing nothing to standard output or standard error.
//
// The handler runs on the thread whose Xlib call found the connection gone, which is the main
// thread (only the main thread talks to SDL video). Should it ever be another thread, or should
// the termination steps themselves hit the dead connection again, the process ends at once with
// status 0 without (further) steps.
#pragma once

namespace kavlo::output::sdl {

class SdlApplication;

// Installs the handler for the X connection SDL video uses. Main thread, once SDL video runs on
// the X11 driver; application must live until the process ends. Does nothing on other drivers.
void endOnDisplayServerLoss(SdlApplication& application);

}  // namespace kavlo::output::sdl
