#pragma once
// Netplay front: the netplay library is absent from this build.

bool netplay_active();
