// A small class hierarchy called through its virtual functions: two levels of
// derivation, an override of an override, a base-class method that calls a
// virtual one, and objects both set up at build time (their vtable pointers
// in the image's data) and constructed at run time on the stack.
#include <stddef.h>
#include <stdint.h>

#include "styles.h"

namespace {

class Shape {
 public:
  constexpr explicit Shape(uint32_t id) : id_(id) {}
  virtual uint32_t area() const = 0;
  virtual uint32_t edges() const { return 0; }
  virtual uint32_t scaled(uint32_t k) const { return area() * k; }
  // Not virtual: the call to area() inside goes through the vtable.
  uint32_t describe() const { return id_ << 24 ^ area() << 4 ^ edges(); }

 protected:
  uint32_t id_;
};

class Rect : public Shape {
 public:
  constexpr Rect(uint32_t id, uint32_t w, uint32_t h) : Shape(id), w_(w), h_(h) {}
  uint32_t area() const override { return w_ * h_; }
  uint32_t edges() const override { return 4; }

 protected:
  uint32_t w_, h_;
};

class Square : public Rect {
 public:
  constexpr Square(uint32_t id, uint32_t side) : Rect(id, side, side) {}
  uint32_t scaled(uint32_t k) const override { return w_ * k * w_ * k; }
};

class Tri : public Shape {
 public:
  constexpr Tri(uint32_t id, uint32_t base, uint32_t height) : Shape(id), b_(base), h_(height) {}
  uint32_t area() const override { return b_ * h_ / 2; }
  uint32_t edges() const override { return 3; }

 private:
  uint32_t b_, h_;
};

class Disc : public Shape {
 public:
  constexpr Disc(uint32_t id, uint32_t r) : Shape(id), r_(r) {}
  uint32_t area() const override { return r_ * r_ * 355 / 113; }

 private:
  uint32_t r_;
};

// Constant-initialised: no constructor runs, the vtable pointers are data.
Rect g_rect(1, 7, 3);
Square g_square(2, 5);
Tri g_tri(3, 9, 4);
Disc g_disc(4, 6);

// Which shapes to weigh; volatile so that the calls stay virtual.
volatile uint8_t g_order[] = {0, 3, 1, 2, 2, 0, 3, 1};

__attribute__((noinline)) uint32_t weigh(const Shape* const* shapes, size_t n) {
  uint32_t h = 0;
  for (size_t i = 0; i < n; ++i) h = h * 17 + shapes[i]->describe() + shapes[i]->scaled(uint32_t(i) + 2);
  return h;
}

}  // namespace

// The compiler asks for this when a pure virtual function could be called.
extern "C" void __cxa_pure_virtual() {
  for (;;) {
  }
}

extern "C" uint32_t styles_virtual(void) {
  const Shape* const fixed[] = {&g_rect, &g_square, &g_tri, &g_disc};
  const Shape* picked[8];
  for (size_t i = 0; i < 8; ++i) picked[i] = fixed[g_order[i] & 3];
  uint32_t h = weigh(picked, 8);
  // Constructed here: the constructors store the vtable pointers.
  const Square local_square(5, g_order[1] + 2u);
  const Tri local_tri(6, g_order[2] + 8u, 6);
  const Shape* const built[] = {&local_square, &local_tri, &g_disc};
  return h ^ weigh(built, 3) << 1;
}
