// The smallest program that carries the executable resources, so that they are checked on their
// own, whichever programs link them.
int wmain() {
    return 0;
}
