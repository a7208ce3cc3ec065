#pragma once
// OpenGL as the renderer loads it (entry-point table plus the system 1.1 set).
#include "gl/gl_internal.h"
