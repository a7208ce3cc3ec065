/* The shell: the console's start-up screen would play here. It returns 0,
 * which tells the boot code to go on to the disc. */
__attribute__((section(".shell_entry"))) int shell_main(void) {
  return 0;
}
