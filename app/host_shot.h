#pragma once
// TEMPORARY: replaced by the pacer branch at merge.
#include <cstdint>
int present_shot_request(const char* path);
int present_shot_take(char* buffer, int32_t length);
void present_shot_done(int ok);
uint32_t present_shot_seq_get();
int present_shot_result_get();
