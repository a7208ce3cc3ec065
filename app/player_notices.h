#pragma once
// What the player is told on the notice line about things they did: the
// screenshot key, a memory card that was written (or could not be), the
// volume keys. Main thread only.
#include <cstdint>
#include <filesystem>
#include <string>

// Where the screenshot key writes its pictures: the memory cards' folder.
void screenshot_folder_set(const std::filesystem::path& folder);
// The screenshot key: queues a PNG of the next presented picture, at the size
// it is shown, as "screenshot-<date>-<time>.png" in the folder (a number is
// added when that name is taken). Says so when no present path can take one.
void screenshot_key();
// The first free "screenshot-<stamp>[-N].png" in folder.
std::filesystem::path screenshot_file_name(const std::filesystem::path& folder, const std::string& stamp);
// The volume keys: the step, then the level as a notice ("Volume 85%").
void volume_step(int32_t step);
// Once per frame: the notices of a finished screenshot and of card writes.
void player_notices_poll();
