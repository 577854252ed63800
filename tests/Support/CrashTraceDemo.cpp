// A program that crashes on purpose: the test beside it checks that the crash prints the
// stack of the crashing function.
#include <cstdio>

__attribute__((noinline)) void crashHere(volatile int* target) {
    *target = 1;
}

int main() {
    std::fputs("about to crash\n", stderr);
    crashHere(nullptr);
    return 0;
}
