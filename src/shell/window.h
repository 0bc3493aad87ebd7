// The desktop window: port box, Start button and a short description of the
// HTTP interface. Closing it ends the process gracefully.
#pragma once

namespace qs {

class App;

// Connects to the display. False, with the reason on stderr, when there is
// none. Called before the data directory is opened, so that a run without a
// display touches nothing.
bool OpenWindowDisplay();

// Runs the window on the calling (main) thread until the user closes it
// (or SIGINT or SIGTERM arrives, which close it the same way), then shuts
// the app down with App::Shutdown. The app must be open
// (App::Open done); the Start button calls App::StartServer on "0.0.0.0"
// and the typed port. Returns 0 after a normal close, or 1 without showing
// anything when no display can be opened (the reason goes to stderr).
int RunWindow(App& app);

}  // namespace qs
