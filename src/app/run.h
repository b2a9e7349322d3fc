#pragma once
// The program: start-up on the main thread, then the window until it closes.
//
// Exit codes: 1 when start-up refuses (data directory, free space, catalogue); 101 when the shell
// cannot be built or run (configuration thread, no display); 0 when the main window closes.
namespace kolvanet {

int run();

}  // namespace kolvanet
