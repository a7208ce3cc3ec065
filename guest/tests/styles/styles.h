/* The styles program: code in the shapes compilers and hand-written assembly
 * produce that the demo does not have, each part computing a result word
 * that main prints over tty, folds into the picture it draws and checks again
 * on every later pass. */
#ifndef GUEST_STYLES_H
#define GUEST_STYLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* C parts (styles_logic.c). */
uint32_t styles_switch(void);    /* switch statements over dense cases: jump tables */
uint32_t styles_pointers(void);  /* tables of function pointers, comparator and visitor callbacks */
uint32_t styles_recursion(void); /* direct, mutual and tree recursion */
uint32_t styles_unwind(void);    /* setjmp/longjmp out of nested calls */

/* C++ part (styles_shapes.cpp): virtual calls through a class hierarchy. */
uint32_t styles_virtual(void);

/* Assembly (styles_asm.S). */
uint32_t asm_sum_words(const uint32_t* words, uint32_t count); /* count > 0 */
uint32_t asm_call_chain(uint32_t x);
uint32_t asm_store_result(uint32_t* dst, uint32_t value);
uint32_t asm_apply(uint32_t (*fn)(uint32_t), uint32_t x);
uint32_t asm_sign_call(int32_t x);
uint32_t asm_mul_div(uint32_t a, uint32_t b);
/* A routine that needs nothing of where it runs; copied into RAM by main. */
uint32_t asm_reloc_mix(uint32_t x, uint32_t n);
extern const uint32_t asm_reloc_mix_end[];
/* A routine whose first word main rewrites in place (its own code page). */
uint32_t asm_patch_site(uint32_t x);

#ifdef __cplusplus
}
#endif

#endif
