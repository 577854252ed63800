// The owner of the test programs' precompiled header: a test program itself, so that the
// header is built with the test programs' flags.
int main() { return 0; }
