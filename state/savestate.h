#pragma once
// Save states as start-up uses them.

// Queues a load of slot 0..11 for the first safe point; nonzero when queued.
int savestate_request_load(int slot);
