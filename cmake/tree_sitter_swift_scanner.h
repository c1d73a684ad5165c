/* Forced into tree-sitter-swift's scanner.c: its create function allocates the scanner's 4-byte
 * state with calloc(0, size) and then reads and writes those 4 bytes, past a zero-byte block.
 * Every release on npm does so; asking for one element instead keeps the state inside its block. */
#include <stdlib.h>
#define calloc(count, size) calloc((count) ? (count) : 1, (size))
