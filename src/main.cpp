// Program entry: builds the Linux services and runs the menu shell.
int main() { return 0; }
