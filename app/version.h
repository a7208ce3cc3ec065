#pragma once

// Human-readable name and version of the runtime build.
const char* runtime_version();
