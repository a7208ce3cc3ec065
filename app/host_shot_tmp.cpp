// TEMPORARY: replaced by the pacer branch at merge.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include "app/host_shot.h"
#include "gl/png_writer.h"
// The mutex guards the path and its pending flag, which must change together.
static std::mutex m; static std::string p; static bool pending=false; static std::atomic<uint32_t> seq{0}; static int res=0;
int present_shot_request(const char* path){ if(!path||!*path) return 0; std::lock_guard<std::mutex> l(m); p=path; pending=true; return 1;}
// Clearing the flag under the lock lets one caller take each request; snprintf cuts the path to n
// - 1 characters and terminates it.
int present_shot_take(char* b, int32_t n){ if(!b||n<=0) return 0; std::lock_guard<std::mutex> l(m); if(!pending) return 0; pending=false; std::snprintf(b,n,"%s",p.c_str()); return 1;}
void present_shot_done(int ok){ res=ok!=0; seq.fetch_add(1);}
uint32_t present_shot_seq_get(){return seq.load();}
int present_shot_result_get(){return res;}
int png_save_file(const char*, const uint8_t*, int, int){ return 0; }
