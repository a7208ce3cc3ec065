#pragma once
// Recording fake of texture-pack tracking and translation: tests switch
// tracking and dumping on and read the calls the GPU made.
#include <string>
#include <vector>

void fake_texpack_reset(bool tracking, bool dumping);
const std::vector<std::string>& fake_texpack_calls();
