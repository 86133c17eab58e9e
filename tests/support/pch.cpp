// The program the test programs' precompiled header is built with
// (compiled as they are, as a program).
int main() { return 0; }
