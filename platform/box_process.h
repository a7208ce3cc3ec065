#pragma once
// Message boxes shown by a new image of the running executable.
//
// SDL's box takes the video state of the process that shows it: it releases
// the mouse, shows the cursor and resets the keyboard through the video
// driver before the box opens and puts them back after, and the X11 box reads
// the parent window's driver data. Shown from a fork() of the runtime, those
// requests go out on the X connection the copy shares with the runtime,
// behind the back of the runtime's Xlib: the server's sequence numbers run
// ahead of the ones Xlib counts, and the runtime dies on its next reply ("X
// connection broken", or xcb's "Unknown sequence number" assertion). A new
// program image has no X or SDL state of the runtime's: it opens a connection
// of its own, shows the box and writes the answer on a pipe. The runtime
// releases and restores its own mouse and keyboard state itself, on its own
// thread.
#include <SDL.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct BoxRequest {
  uint32_t flags = 0;              // SDL's message-box flags
  uint64_t parent_x11_window = 0;  // the X11 window the box belongs to; 0 for none
  std::string title, text;
  std::vector<std::string> buttons;
};

// Shows the box from a box process in a process group of its own, which a
// nonzero answer of `stop` (asked every 50 ms, may be null) ends together
// with any helper SDL started for the box. The title and each caption are cut
// to 4 KiB and the text to 64 KiB, at a character's start, so that the box
// process can be started whatever their length. The pressed button's index;
// -1 when the box was closed without one, could not be shown or was stopped;
// -2 when no box process could be started.
int box_process_show(const BoxRequest& request, int (*stop)());

// The box shown by SDL in this process, over `parent` (may be null): the same
// answers as box_process_show, without the -2. The first button is the one
// Return takes and the last the one Escape takes: every box of the program
// ends with its way out (OK, Cancel, Back or Close). Only the box process
// itself calls it: shown by the runtime, it would break the runtime's X
// connection.
int box_show_here(const BoxRequest& request, SDL_Window* parent);

