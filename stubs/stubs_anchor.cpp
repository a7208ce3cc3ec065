// Keeps the stand-in library non-empty when every subsystem is real.
namespace qr_stubs_anchor {
int anchor = 0;
}
