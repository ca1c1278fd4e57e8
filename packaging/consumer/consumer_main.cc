/*
 * Makes the result of run_library_checks the exit status of the program.
 */
#include "library_uses.h"

int main() { return run_library_checks(); }
