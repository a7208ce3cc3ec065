// The netplay session as the machine asks about it: all "off" while no
// session runs.
#pragma once

#include <cstdint>

bool netplay_active();
int netplay_resimulating();
