// Decimal numbers (decimal_number.cpp): the one reading of the key length
// given with -l and of the numbers the kernel writes in /proc.
#ifndef DECIMAL_NUMBER_H
#define DECIMAL_NUMBER_H

// Reads the decimal digits at *text, with no sign or space before them,
// into *value and moves *text past them all; false when no digit stands
// there. A number past the largest value reads as the largest.
bool read_decimal(const char **text, unsigned long long *value);

#endif
