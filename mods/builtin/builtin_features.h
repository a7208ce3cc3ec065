// The feature handlers of the built-in runtime features. They register
// themselves before main; the declarations let a test run one directly.
#pragma once

void feature_fast_loading_apply();
void feature_cd_speed_apply();
void feature_pgxp_apply();
void feature_bezel_apply();
void feature_8mb_ram_apply();
void feature_hd_textures_apply();
