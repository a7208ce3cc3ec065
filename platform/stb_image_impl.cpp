// The one definition of the stb_image decoder the program links (window icon,
// bezel artwork); its header is included wherever images are decoded.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
