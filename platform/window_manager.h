#pragma once
// What the desktop does with a window that asks for full screen.

// True when a request for (desktop) full screen reaches something that acts
// on it: under X11 a running window manager that lists
// _NET_WM_STATE_FULLSCREEN among what it supports; the other video drivers
// handle the request themselves. A bare X server has no one to ask, and SDL's
// request then leaves the window as it was.
bool window_manager_fullscreen();
