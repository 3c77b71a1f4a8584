// Process entry: start-up and shutdown.
int main() { return 0; }
