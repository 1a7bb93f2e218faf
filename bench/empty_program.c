/* The least a program costs to start and end, linked as qel is: what
 * `qel home` is held against. */
int main(void) { return 0; }
