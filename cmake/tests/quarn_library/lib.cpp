// Gives the library one function, which always returns zero.
int quarn_library_check() { return 0; }
