/* The C styles: switches that gcc compiles to jump tables, tables of function
 * pointers and callbacks, recursion, and setjmp/longjmp. */
#include <qr_setjmp.h>
#include <qrlib.h>

#include "styles.h"

/* ---- jump tables ---- */

enum { OP_PUSH, OP_ADD, OP_SUB, OP_MUL, OP_DUP, OP_SWAP, OP_DROP, OP_XOR, OP_SHL, OP_DEC, OP_JNZ, OP_ROT, OP_HALT };

/* A small stack machine: the dispatch is one dense switch. */
static uint32_t __attribute__((noinline)) vm_run(const uint8_t* code) {
  uint32_t stack[16], sp = 0, pc = 0, steps = 0;
  for (;;) {
    ++steps;
    switch (code[pc++]) {
      case OP_PUSH:
        stack[sp++] = code[pc++];
        break;
      case OP_ADD:
        --sp;
        stack[sp - 1] += stack[sp];
        break;
      case OP_SUB:
        --sp;
        stack[sp - 1] -= stack[sp];
        break;
      case OP_MUL:
        --sp;
        stack[sp - 1] *= stack[sp];
        break;
      case OP_DUP:
        stack[sp] = stack[sp - 1];
        ++sp;
        break;
      case OP_SWAP: {
        const uint32_t t = stack[sp - 1];
        stack[sp - 1] = stack[sp - 2];
        stack[sp - 2] = t;
        break;
      }
      case OP_DROP:
        --sp;
        break;
      case OP_XOR:
        --sp;
        stack[sp - 1] ^= stack[sp];
        break;
      case OP_SHL:
        stack[sp - 1] <<= code[pc++];
        break;
      case OP_DEC:
        stack[sp - 1] -= 1;
        break;
      case OP_JNZ: {
        const uint8_t to = code[pc++];
        if (stack[--sp] != 0) pc = to;
        break;
      }
      case OP_ROT: {
        const uint32_t t = stack[sp - 3];
        stack[sp - 3] = stack[sp - 2];
        stack[sp - 2] = stack[sp - 1];
        stack[sp - 1] = t;
        break;
      }
      case OP_HALT:
        return stack[sp - 1] ^ steps << 20;
      default:
        return 0xBAD00000u | pc;
    }
  }
}

/* acc = 1; n = 9; do { acc = acc * 3 ^ n << 1; } while (--n); */
static const uint8_t kProgram[] = {OP_PUSH,          1,                           /* acc */
                                   OP_PUSH,          9,                           /* n */
                                   /* 4: */ OP_SWAP, OP_PUSH, 3,      OP_MUL,     /* n acc*3 */
                                   OP_SWAP,          OP_DUP,  OP_ROT, OP_SWAP,    /* n acc*3 n */
                                   OP_SHL,           1,       OP_XOR,             /* n acc' */
                                   OP_SWAP,          OP_DEC,  OP_DUP, OP_JNZ,  4, /* acc' n-1 */
                                   OP_DROP,          OP_PUSH, 7,      OP_ADD,  OP_HALT};

/* Cases that start far from zero: the table is indexed after a subtraction. */
static uint32_t __attribute__((noinline)) classify(uint32_t key, uint32_t x) {
  switch (key) {
    case 100:
      return x + 11;
    case 101:
      return x * 7;
    case 102:
      return x ^ 0x5A5A;
    case 103:
      return x << 3;
    case 104:
      return x >> 2;
    case 105:
      return ~x;
    case 106:
      return x - 1000;
    case 107:
      return x * x;
    case 109:
      return x | 0x8000;
    case 110:
      return x & 0xF0F0;
    default:
      return x + key;
  }
}

uint32_t styles_switch(void) {
  uint32_t h = vm_run(kProgram);
  for (uint32_t key = 98; key < 113; ++key) h = h * 31 + classify(key, h & 0xFFFF);
  return h;
}

/* ---- function pointers and callbacks ---- */

typedef uint32_t (*binop_fn)(uint32_t, uint32_t);
static uint32_t op_add(uint32_t a, uint32_t b) {
  return a + b;
}
static uint32_t op_mul(uint32_t a, uint32_t b) {
  return a * b + 1;
}
static uint32_t op_rotl(uint32_t a, uint32_t b) {
  return a << (b & 31) | a >> ((32 - b) & 31);
}
static uint32_t op_mix(uint32_t a, uint32_t b) {
  return (a ^ b) * 0x9E37u;
}
/* In .rodata: only the data says where these functions are. */
static const binop_fn kOps[] = {op_add, op_mul, op_rotl, op_mix};

typedef int (*compare_fn)(const void*, const void*);
static int by_value(const void* a, const void* b) {
  const uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}
static int by_low_byte_desc(const void* a, const void* b) {
  return (int)(*(const uint32_t*)b & 0xFF) - (int)(*(const uint32_t*)a & 0xFF);
}

/* An insertion sort that knows its order only through the callback. */
static void __attribute__((noinline)) sort_words(uint32_t* v, uint32_t n, compare_fn cmp) {
  for (uint32_t i = 1; i < n; ++i) {
    const uint32_t x = v[i];
    uint32_t j = i;
    while (j > 0 && cmp(&v[j - 1], &x) > 0) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

struct visitor {
  void (*visit)(struct visitor* self, uint32_t value);
  uint32_t acc;
};
static void visit_sum(struct visitor* self, uint32_t value) {
  self->acc += value;
}
static void visit_hash(struct visitor* self, uint32_t value) {
  self->acc = (self->acc ^ value) * 16777619u;
}

static void __attribute__((noinline)) for_each(const uint32_t* v, uint32_t n, struct visitor* w) {
  for (uint32_t i = 0; i < n; ++i) w->visit(w, v[i]);
}

/* Writable: the table is filled at run time, as engines register handlers. */
static compare_fn g_orders[2];
static struct visitor g_visitors[2];

uint32_t styles_pointers(void) {
  uint32_t v[12];
  uint32_t seed = 12345;
  for (uint32_t i = 0; i < 12; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = seed >> 8;
  }
  uint32_t h = 0;
  for (uint32_t i = 0; i < 32; ++i) h = kOps[i & 3](h, v[i % 12]);
  g_orders[0] = by_value;
  g_orders[1] = by_low_byte_desc;
  g_visitors[0].visit = visit_sum;
  g_visitors[0].acc = 0;
  g_visitors[1].visit = visit_hash;
  g_visitors[1].acc = 2166136261u;
  for (uint32_t k = 0; k < 2; ++k) {
    sort_words(v, 12, g_orders[k]);
    for (uint32_t w = 0; w < 2; ++w) for_each(v, 12, &g_visitors[w]);
    h = h * 33 + v[0] + v[11];
  }
  return h ^ g_visitors[0].acc ^ g_visitors[1].acc;
}

/* ---- recursion ---- */

static uint32_t __attribute__((noinline)) ackermann(uint32_t m, uint32_t n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

static uint32_t __attribute__((noinline)) fib(uint32_t n) {
  return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

static int is_odd(uint32_t n);
static int __attribute__((noinline)) is_even(uint32_t n) {
  return n == 0 ? 1 : is_odd(n - 1);
}
static int __attribute__((noinline)) is_odd(uint32_t n) {
  return n == 0 ? 0 : is_even(n - 1);
}

struct node {
  struct node* left;
  struct node* right;
  uint32_t value;
};
static struct node g_nodes[63];
static uint32_t g_node_count;

static struct node* __attribute__((noinline)) build(uint32_t depth, uint32_t value) {
  struct node* n = &g_nodes[g_node_count++];
  n->value = value;
  n->left = depth ? build(depth - 1, value * 2) : 0;
  n->right = depth ? build(depth - 1, value * 2 + 1) : 0;
  return n;
}
static uint32_t __attribute__((noinline)) weigh(const struct node* n, uint32_t depth) {
  if (!n) return depth;
  return n->value * depth + weigh(n->left, depth + 1) + (weigh(n->right, depth + 1) << 1);
}

uint32_t styles_recursion(void) {
  g_node_count = 0;
  const struct node* root = build(5, 1);
  uint32_t h = ackermann(2, 3);
  h = h * 1000 + fib(16);
  h = h * 3 + (uint32_t)is_even(37) * 2 + (uint32_t)is_odd(37);
  return h ^ weigh(root, 0) << 8 ^ g_node_count;
}

/* ---- setjmp/longjmp ---- */

/* The buffer lives on the stack: it holds a return address, whose form (KSEG0
 * interpreted, the physical alias compiled) is no result of this program. */
static qr_jmp_buf* g_bail;
static uint32_t g_depth_reached;

/* Digits of a number, read recursively; a character that is no digit leaves
 * every level at once with its position. */
static uint32_t __attribute__((noinline)) parse(const char* s, uint32_t at, uint32_t acc) {
  g_depth_reached = at;
  if (s[at] == 0) return acc;
  if (s[at] < '0' || s[at] > '9') qr_longjmp(*g_bail, (int)(at + 1) * 16 + (s[at] & 15));
  return parse(s, at + 1, acc * 10 + (uint32_t)(s[at] - '0'));
}

static uint32_t __attribute__((noinline)) guarded_parse(const char* s) {
  /* Kept in a callee-saved register across the setjmp; longjmp gives back the
     value it had there. */
  volatile uint32_t tries = 0;
  qr_jmp_buf bail;
  g_bail = &bail;
  const int why = qr_setjmp(bail);
  ++tries;
  if (why != 0) return 0x80000000u | (uint32_t)why << 8 | g_depth_reached << 4 | tries;
  return parse(s, 0, 0);
}

/* A longjmp of 0 arrives as 1. */
static uint32_t __attribute__((noinline)) jump_zero(void) {
  qr_jmp_buf env;
  volatile int round = 0;
  const int got = qr_setjmp(env);
  if (round++ == 0) qr_longjmp(env, 0);
  return (uint32_t)got << 28 ^ (uint32_t)round;
}

uint32_t styles_unwind(void) {
  static const char* const kInputs[] = {"90210", "12x45", "7", "", "31337?"};
  uint32_t h = 0;
  for (uint32_t i = 0; i < sizeof kInputs / sizeof kInputs[0]; ++i) h = h * 131 + guarded_parse(kInputs[i]);
  return h ^ jump_zero();
}
