// Does nothing: the floor for a program's start and end.
int main() { return 0; }
