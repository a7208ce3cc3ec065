// Stand-in for the widescreen part of the game configuration, which is not
// built yet: the loader reads no [widescreen] or [draw_distance] values.
#include "config/game_config.h"

void cfg_read_widescreen_tables(GameConfig&, const toml::value&, const std::string&) {}
void cfg_read_draw_distance(GameConfig&, const toml::value&, const std::string&) {}
