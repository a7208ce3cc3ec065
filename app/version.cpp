/*
 * Returns a string literal, so the pointer stays valid throughout the run.
 */
#include "app/version.h"

const char* runtime_version() { return "quillrune 0.1"; }
